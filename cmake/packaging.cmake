# Installation beside the binary (manual page, service files, udev rule) and
# the packages: a Debian package and a tarball.
include(GNUInstallDirs)

set(TARNWICK_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Where the systemd user unit goes, relative to the prefix")
set(TARNWICK_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the prefix (udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d)")
set(TARNWICK_LAUNCHD_DIR "${CMAKE_INSTALL_DATADIR}/tarnwick-agent" CACHE STRING
    "Where the launchd agent's plist goes, relative to the prefix")

# The unit, the plist and the manual page name installed paths, so they are
# written at install time, when the prefix is final (cmake --install --prefix, CPack).
if(APPLE)
  set(_tarnwick_platform macos)
else()
  set(_tarnwick_platform linux)
endif()
install(CODE "
  set(TARNWICK_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TARNWICK_STAGE_DIR \"${PROJECT_BINARY_DIR}/install-files\")
  set(TARNWICK_PLATFORM ${_tarnwick_platform})
  set(TARNWICK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TARNWICK_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(TARNWICK_SYSTEMD_USER_UNIT_DIR \"${TARNWICK_SYSTEMD_USER_UNIT_DIR}\")
  set(TARNWICK_UDEV_RULES_DIR \"${TARNWICK_UDEV_RULES_DIR}\")
  set(TARNWICK_LAUNCHD_DIR \"${TARNWICK_LAUNCHD_DIR}\")
  set(TARNWICK_DEFAULT_BACKEND \"${TARNWICK_DEFAULT_BACKEND}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_files.cmake\")
")

set(CPACK_PACKAGE_NAME tarnwick-agent)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <dev@tarnwick.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Print station agent of the Tarnwick service")
set(CPACK_PACKAGE_DESCRIPTION
    "Pairs with the Tarnwick backend, polls it for receipt print jobs and prints their ESC/POS bytes on a USB receipt printer or a CUPS queue.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
# The release's source tarball (cpack --config build/CPackSourceConfig.cmake), which
# the Homebrew formula builds: the tree without the build directories and Git's files.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "tarnwick-agent-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "^${PROJECT_SOURCE_DIR}/build[^/]*/" "/\\\\.git(/|$)")
if(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()
# The files name their installed paths: install under one real prefix, with DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack_per_generator.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnwick.app")
# lp and lpstat come from cups-client; the libraries from dpkg-shlibdeps when present.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client")
find_program(TARNWICK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARNWICK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libcurl4 | libcurl4t64, libusb-1.0-0, libutf8proc2 | libutf8proc3, libstdc++6, libc6")
endif()

include(CPack)
