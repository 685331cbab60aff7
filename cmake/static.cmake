# -DCRAU_STATIC=ON: crau-unpack as one self-contained executable, for users
# of other distributions. Every library comes from its static archive (.a,
# which Debian ships in the -dev packages), and glibc and libstdc++ are
# linked in too.
#
# glibc warns at link time about each function linked in that needs its
# shared libraries at run time (dlopen, the name service); the link takes
# those warnings as errors. libcrypto calls such functions for modules,
# engines and host names, none of which crau-unpack uses: they are
# redirected to failing stand-ins (src/cli/static_build.cc). What remains of
# glibc's loader serves charset conversions of locales other than C, which
# the tool never selects. OpenSSL's default provider, which holds SHA-256,
# is part of libcrypto itself.

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Protobuf_USE_STATIC_LIBS ON)

set(crau_static_stand_ins dlopen dlsym dlclose dlerror dladdr getaddrinfo
    freeaddrinfo gai_strerror getnameinfo gethostbyname)

function(crau_link_statically target)
  target_sources(${target} PRIVATE
    "${PROJECT_SOURCE_DIR}/src/cli/static_build.cc")
  set(wraps "")
  foreach(name IN LISTS crau_static_stand_ins)
    list(APPEND wraps "-Wl,--wrap=${name}")
  endforeach()
  target_link_options(${target} PRIVATE -static -Wl,--fatal-warnings ${wraps})
endfunction()
