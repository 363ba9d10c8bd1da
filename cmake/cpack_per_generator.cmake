# Per-generator CPack settings: the Debian package installs under /usr, the
# tarball is unpacked over / and installs under /usr/local.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_INSTALL_PREFIX "/usr")
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr/local")
  set(CPACK_INSTALL_PREFIX "/usr/local")
endif()
