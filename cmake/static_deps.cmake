# The macOS tarball must start on a Mac without Homebrew: there the agent links
# libusb and utf8proc from their static archives (Homebrew installs them beside the
# shared libraries), and what those need of the system. The Homebrew formula turns
# this off and links the shared libraries it depends on. A cross build leaves it
# off unless asked (-DTARNWICK_STATIC_DEPS=ON).
if(APPLE AND NOT CMAKE_CROSSCOMPILING)
  option(TARNWICK_STATIC_DEPS "Link libusb and utf8proc statically into the agent" ON)
else()
  option(TARNWICK_STATIC_DEPS "Link libusb and utf8proc statically into the agent" OFF)
endif()
if(NOT TARNWICK_STATIC_DEPS)
  return()
endif()

foreach(_dep LIBUSB UTF8PROC)
  # pkg-config names the library (usb-1.0, utf8proc) and its directory.
  list(GET ${_dep}_LIBRARIES 0 _name)
  find_library(TARNWICK_${_dep}_ARCHIVE NAMES lib${_name}.a HINTS ${${_dep}_LIBRARY_DIRS} NO_DEFAULT_PATH)
  if(NOT TARNWICK_${_dep}_ARCHIVE)
    message(FATAL_ERROR "lib${_name}.a not found in ${${_dep}_LIBRARY_DIRS}: the agent links it statically "
                        "(-DTARNWICK_STATIC_DEPS=OFF links the shared library, which users then need too)")
  endif()
  # What the archive needs besides (pkg-config --static): system libraries and frameworks.
  set(_others ${${_dep}_STATIC_LIBRARIES})
  list(REMOVE_ITEM _others ${_name})
  set_property(TARGET PkgConfig::${_dep} PROPERTY INTERFACE_LINK_LIBRARIES ${TARNWICK_${_dep}_ARCHIVE} ${_others})
  set_property(TARGET PkgConfig::${_dep} PROPERTY INTERFACE_LINK_OPTIONS ${${_dep}_STATIC_LDFLAGS_OTHER})
  message(STATUS "Linking ${TARNWICK_${_dep}_ARCHIVE} statically")
endforeach()
