# Cross-compiling for macOS on Apple silicon from Linux: zig's clang with the macOS
# SDK headers and libc++ that zig carries. scripts/cross-macos sets up the stage
# this file points at (TARNWICK_MACOS_STAGE):
#   bin/        cc, c++, ar and ranlib: zig for aarch64-macos
#   sdk/        what the macOS SDK adds to zig's headers (curl, libcurl and libz stubs)
#   opt/homebrew/  what Homebrew installs: headers, library stubs, .pc files, CMake packages
# CMake then runs the same lookups as on a Mac, rooted in the stage.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_SYSTEM_VERSION 22.1)  # Darwin 22: macOS 13, the newest SDK zig 0.11 carries

if(NOT TARNWICK_MACOS_STAGE)
  set(TARNWICK_MACOS_STAGE "$ENV{TARNWICK_MACOS_STAGE}")
endif()
if(NOT IS_DIRECTORY "${TARNWICK_MACOS_STAGE}/bin")
  message(FATAL_ERROR "TARNWICK_MACOS_STAGE must name the stage that scripts/cross-macos makes")
endif()
set(TARNWICK_MACOS_STAGE "${TARNWICK_MACOS_STAGE}" CACHE PATH "The cross build's stand-in for a Mac")
# try_compile projects read this file again and need the stage too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_MACOS_STAGE)

set(CMAKE_C_COMPILER "${TARNWICK_MACOS_STAGE}/bin/cc")
set(CMAKE_CXX_COMPILER "${TARNWICK_MACOS_STAGE}/bin/c++")
set(CMAKE_AR "${TARNWICK_MACOS_STAGE}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${TARNWICK_MACOS_STAGE}/bin/ranlib" CACHE FILEPATH "")
# No Xcode here: zig's target triple chooses the SDK and the deployment target.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
# llvm-ranlib knows none of Apple ranlib's options.
set(CMAKE_C_ARCHIVE_FINISH "<CMAKE_RANLIB> <TARGET>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> <TARGET>")

# Headers, libraries and packages only from the stage, where the SDK sits at / and
# Homebrew at /opt/homebrew as on a Mac (brew shellenv puts /opt/homebrew/bin on PATH,
# which makes CMake search that prefix; here the prefix path says it).
set(CMAKE_FIND_ROOT_PATH "${TARNWICK_MACOS_STAGE}/sdk" "${TARNWICK_MACOS_STAGE}")
set(CMAKE_PREFIX_PATH /opt/homebrew)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads Homebrew's .pc files only, and puts the stage in front of their paths.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${TARNWICK_MACOS_STAGE}/opt/homebrew/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARNWICK_MACOS_STAGE}")
