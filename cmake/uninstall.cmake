# Removes the installed files of the agent.
#   cmake -P cmake/uninstall.cmake BUILD_DIR   the files in BUILD_DIR/install_manifest.txt,
#                                              which `cmake --install BUILD_DIR` wrote
#   cmake -P cmake/uninstall.cmake TARBALL     the files of the tarball that CPack made,
#                                              as unpacked under /
# Directories stay, as other programs may share them.
if(NOT CMAKE_ARGC EQUAL 4)
  message(FATAL_ERROR "usage: cmake -P cmake/uninstall.cmake BUILD_DIR|TARBALL")
endif()
set(from "${CMAKE_ARGV3}")

if(IS_DIRECTORY "${from}")
  if(NOT EXISTS "${from}/install_manifest.txt")
    message(FATAL_ERROR "${from}/install_manifest.txt: no such file (nothing was installed from ${from})")
  endif()
  file(STRINGS "${from}/install_manifest.txt" files)
elseif(EXISTS "${from}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tzf "${from}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${from}: cannot list the tarball")
  endif()
  string(REPLACE "\n" ";" entries "${listing}")
  set(files "")
  foreach(entry IN LISTS entries)
    if(entry AND NOT entry MATCHES "/$")
      string(REGEX REPLACE "^\\./" "" path "${entry}")
      list(APPEND files "/${path}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "${from}: no such build directory or tarball")
endif()

foreach(f IN LISTS files)
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    file(REMOVE "${f}")
    if(EXISTS "${f}")
      message(FATAL_ERROR "cannot remove ${f}")
    endif()
    message(STATUS "removed ${f}")
  endif()
endforeach()
