# Toolchain file of a cross build with Debian's multiarch cross toolchains
# (scripts/cross-build.sh): the compiler of crossbuild-essential-ARCH, the
# libraries of a sysroot where Debian's ARCH packages are unpacked (what
# cross-build.sh gives), or else of the -dev:ARCH packages installed under
# /usr/lib/TRIPLET, the build machine's protoc, and qemu-user-static to run
# what the build made.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DCRAU_CROSS_ARCH=arm64
#         [-DCRAU_CROSS_SYSROOT=DIR]
#
# CRAU_CROSS_ARCH is a Debian architecture: arm64, i386 or s390x.
# CRAU_CROSS_SYSROOT, an absolute path, is a directory with the ARCH
# packages of the libraries, GoogleTest and the C and C++ run-time unpacked
# (dpkg-deb -x), so that the machine needs no package of ARCH; the build's
# executables then run with QEMU_LD_PREFIX=DIR.

set(CRAU_CROSS_ARCH "" CACHE STRING "Debian architecture to build for")
set(CRAU_CROSS_SYSROOT "" CACHE PATH
    "Unpacked ARCH packages to build against (empty: the installed ones)")
# try_compile projects read the toolchain file too, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CRAU_CROSS_ARCH
     CRAU_CROSS_SYSROOT)

# Debian architecture: CMAKE_SYSTEM_PROCESSOR (what uname -m says there),
# the GNU type that prefixes the compiler, the multiarch triplet of the
# library directories, and qemu's name for the processor.
set(crau_cross_arm64 aarch64 aarch64-linux-gnu aarch64-linux-gnu aarch64)
set(crau_cross_i386 i686 i686-linux-gnu i386-linux-gnu i386)
set(crau_cross_s390x s390x s390x-linux-gnu s390x-linux-gnu s390x)
if(NOT DEFINED crau_cross_${CRAU_CROSS_ARCH})
  message(FATAL_ERROR "CRAU_CROSS_ARCH: '${CRAU_CROSS_ARCH}' is none of "
                      "arm64, i386, s390x")
endif()
list(GET crau_cross_${CRAU_CROSS_ARCH} 0 crau_processor)
list(GET crau_cross_${CRAU_CROSS_ARCH} 1 crau_gnu_type)
list(GET crau_cross_${CRAU_CROSS_ARCH} 2 crau_triplet)
list(GET crau_cross_${CRAU_CROSS_ARCH} 3 crau_qemu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${crau_processor})
set(CMAKE_C_COMPILER ${crau_gnu_type}-gcc)
set(CMAKE_CXX_COMPILER ${crau_gnu_type}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${crau_triplet})
set(PKG_CONFIG_EXECUTABLE ${crau_gnu_type}-pkg-config CACHE FILEPATH "")

# Programs run at build time (protoc) are the build machine's; libraries and
# CMake packages are the target's, from /usr/lib/TRIPLET.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "")

# From a sysroot: libraries, headers and CMake packages (GoogleTest's) there
# alone, under its usr/lib/TRIPLET and usr/include. The compiler keeps its
# own C library (/usr/TRIPLET, libc6-dev-ARCH-cross); OpenSSL's
# configuration.h is in the multiarch usr/include/TRIPLET, which the
# compiler searches only under its own root.
if(CRAU_CROSS_SYSROOT)
  if(NOT IS_ABSOLUTE "${CRAU_CROSS_SYSROOT}"
     OR NOT IS_DIRECTORY "${CRAU_CROSS_SYSROOT}/usr/lib/${crau_triplet}")
    message(FATAL_ERROR "CRAU_CROSS_SYSROOT: '${CRAU_CROSS_SYSROOT}' is no "
                        "absolute path of a directory with usr/lib/"
                        "${crau_triplet} (scripts/cross-build.sh makes one)")
  endif()
  set(CMAKE_FIND_ROOT_PATH "${CRAU_CROSS_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  foreach(lang C CXX)
    set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
        "${CRAU_CROSS_SYSROOT}/usr/include/${crau_triplet}")
  endforeach()
endif()

# Executables of the build (the tests, their discovery by gtest_discover_tests,
# the tool that the tests run) go through the emulator. It finds the target's
# dynamic loader and libraries where multiarch puts them, or, with a
# sysroot, under QEMU_LD_PREFIX from the environment, which the tests pass
# on to the tool's runs (the emulator stays a program without options: the
# tests take it as one word, CRAU_TARGET_EMULATOR). No binfmt either way.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${crau_qemu}-static)
if(NOT EXISTS "${CMAKE_CROSSCOMPILING_EMULATOR}")
  message(FATAL_ERROR "${CMAKE_CROSSCOMPILING_EMULATOR} not found "
                      "(scripts/install-deps.sh cross)")
endif()
