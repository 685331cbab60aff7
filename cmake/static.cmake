# -DCRAU_STATIC=ON: crau-unpack as one self-contained executable, for users
# of other distributions. Every library comes from its static archive (.a,
# which Debian ships in the -dev packages), and glibc and libstdc++ are
# linked in too.
#
# glibc warns at link time about each function linked in that needs its
# shared libraries at run time (dlopen, the name service); the link takes
# those warnings as errors. libcrypto calls such functions for modules,
# engines and host names, none of which crau-unpack uses: they are
# redirected to failing stand-ins (src/base/static_build.cc). What remains of
# glibc's loader serves charset conversions of locales other than C, which
# the tool never selects. OpenSSL's default provider, which holds SHA-256,
# is part of libcrypto itself.

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Protobuf_USE_STATIC_LIBS ON)

set(crau_static_stand_ins dlopen dlsym dlclose dlerror dladdr getaddrinfo
    freeaddrinfo gai_strerror getnameinfo gethostbyname)

# A hardened build (cmake/hardening.cmake) links a static PIE, which glibc
# relocates at start-up like the dynamic loader would, wherever the kernel
# puts it; where the toolchain cannot, an executable at a fixed address.
function(crau_static_link_mode out_var)
  set(mode -static)
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -static-pie CRAU_LD_HAS_STATIC_PIE)
    if(CRAU_LD_HAS_STATIC_PIE)
      set(mode -static-pie)
    else()
      message(STATUS "Hardening: PIE left out of the static link: "
                     "the toolchain does not link a static PIE")
    endif()
  endif()
  set(${out_var} ${mode} PARENT_SCOPE)
endfunction()

function(crau_link_statically target)
  target_sources(${target} PRIVATE
    "${PROJECT_SOURCE_DIR}/src/base/static_build.cc")
  set(wraps "")
  foreach(name IN LISTS crau_static_stand_ins)
    list(APPEND wraps "-Wl,--wrap=${name}")
  endforeach()
  crau_static_link_mode(mode)
  # The link map (TARGET.map beside it) says which libraries' code went in,
  # for crau_static_notices.
  target_link_options(${target} PRIVATE ${mode} -Wl,--fatal-warnings ${wraps}
                      "-Wl,-Map=$<TARGET_FILE:${target}>.map")
endfunction()

# Writes `output` after each link of `target` (packaging/static_notices.cmake):
# the notices of the libraries that the link took, from their Debian
# packages. `contact` is where the project's source is had.
find_program(CRAU_DPKG_QUERY dpkg-query)
if(NOT CRAU_DPKG_QUERY)
  message(FATAL_ERROR "The static build names the libraries that it links "
                      "from their Debian packages: dpkg-query not found")
endif()
function(crau_static_notices target output contact)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DMAP=$<TARGET_FILE:${target}>.map"
            "-DOUTPUT=${output}" "-DVERSION=${PROJECT_VERSION}"
            "-DCONTACT=${contact}"
            "-DSYSTEM=linux-${CMAKE_SYSTEM_PROCESSOR}"
            "-DDPKG_QUERY=${CRAU_DPKG_QUERY}"
            "-DCROSS_ARCH=${CRAU_CROSS_ARCH}"
            "-DSYSROOT=${CRAU_CROSS_SYSROOT}"
            -P "${PROJECT_SOURCE_DIR}/packaging/static_notices.cmake"
    DEPENDS ${target} "${PROJECT_SOURCE_DIR}/packaging/static_notices.cmake"
    COMMENT "Notices of the libraries linked into ${target}"
    VERBATIM)
  add_custom_target(${target}_notices ALL DEPENDS "${output}")
endfunction()
