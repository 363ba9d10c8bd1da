# cpp-httplib, for the tests' local HTTP(S) servers and the dev backend, as the target
# tarnwick_httplib: through pkg-config where the library ships a .pc file (Debian: a
# compiled library with HTTPS), else through its CMake package (Homebrew: header-only,
# httplibConfig.cmake), with OpenSSL added for the tests when the package lacks it.
include_guard(GLOBAL)

add_library(tarnwick_httplib INTERFACE)
pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
if(HTTPLIB_FOUND)
  message(STATUS "cpp-httplib ${HTTPLIB_VERSION}: pkg-config")
  target_link_libraries(tarnwick_httplib INTERFACE PkgConfig::HTTPLIB)
  return()
endif()

find_package(httplib CONFIG QUIET)
if(NOT TARGET httplib::httplib)
  message(FATAL_ERROR "cpp-httplib not found, neither by pkg-config (cpp-httplib.pc) nor as a CMake package "
                      "(httplibConfig.cmake): install libcpp-httplib-dev (Debian) or cpp-httplib (Homebrew)")
endif()
message(STATUS "cpp-httplib ${HTTPLIB_VERSION}: CMake package in ${httplib_DIR}")
target_link_libraries(tarnwick_httplib INTERFACE httplib::httplib)
# The tests' HTTPS servers need cpp-httplib's OpenSSL part (Homebrew: openssl@3, keg-only).
# It changes cpp-httplib's classes, so every part of the build gets it or none does.
if(NOT HTTPLIB_IS_USING_OPENSSL AND TARNWICK_BUILD_TESTS)
  if(APPLE AND NOT OPENSSL_ROOT_DIR AND DEFINED ENV{HOMEBREW_PREFIX})
    set(OPENSSL_ROOT_DIR "$ENV{HOMEBREW_PREFIX}/opt/openssl@3")
  endif()
  find_package(OpenSSL 3 REQUIRED COMPONENTS SSL Crypto)
  target_compile_definitions(tarnwick_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(tarnwick_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()
