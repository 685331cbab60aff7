# Toolchain file of a cross build with Debian's multiarch cross toolchains
# (scripts/cross-build.sh): the compiler of crossbuild-essential-ARCH, the
# libraries of the -dev:ARCH packages under /usr/lib/TRIPLET, the build
# machine's protoc, and qemu-user-static to run what the build made.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DCRAU_CROSS_ARCH=arm64
#
# CRAU_CROSS_ARCH is a Debian architecture: arm64, i386 or s390x.

set(CRAU_CROSS_ARCH "" CACHE STRING "Debian architecture to build for")
# try_compile projects read the toolchain file too, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CRAU_CROSS_ARCH)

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

# Executables of the build (the tests, their discovery by gtest_discover_tests,
# the tool that the tests run) go through the emulator. It finds the target's
# dynamic loader and libraries where multiarch puts them: no binfmt, no -L.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${crau_qemu}-static)
if(NOT EXISTS "${CMAKE_CROSSCOMPILING_EMULATOR}")
  message(FATAL_ERROR "${CMAKE_CROSSCOMPILING_EMULATOR} not found "
                      "(scripts/install-deps.sh cross)")
endif()
