# Per-generator CPack settings: the Debian package installs under /usr, the
# tarball is unpacked over / and installs under /usr/local.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_INSTALL_PREFIX "/usr")
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr/local")
  set(CPACK_INSTALL_PREFIX "/usr/local")
endif()
# The source tarball (CPackSourceConfig.cmake, which installs directories, not the
# project) unpacks into tarnwick-agent-VERSION/, as a release's tarball does.
if(CPACK_INSTALLED_DIRECTORIES AND NOT CPACK_INSTALL_CMAKE_PROJECTS)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
