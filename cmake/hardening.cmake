# Hardening of everything that the tree compiles and links: the flags that a
# Debian package gets from dpkg-buildflags with hardening=+all.
#
#   -fstack-protector-strong    a canary in every function with a local array
#                               or a local whose address is taken
#   -fstack-clash-protection    stack growth probed page by page
#   -fcf-protection             indirect branch targets marked (x86-64)
#   -D_FORTIFY_SOURCE=3         glibc's checked copies of string and memory
#                               functions (2 where the compiler has no
#                               __builtin_dynamic_object_size); not in Debug
#                               builds, which glibc cannot fortify at -O0
#   -Wformat -Werror=format-security
#   PIE, -Wl,-z,relro -Wl,-z,now
#                               the executable anywhere in memory, and its
#                               relocated data read-only once every symbol is
#                               bound, at start-up
#
# On by default; -DCRAU_HARDEN=OFF leaves all of it to whoever builds (a
# distribution that injects flags of its own). The packager's CXXFLAGS and
# LDFLAGS (CMAKE_CXX_FLAGS, CMAKE_EXE_LINKER_FLAGS) come on top of these:
# where they already make a choice of their own for one of them (say
# -fno-stack-protector, -D_FORTIFY_SOURCE=2 or -Wl,-z,lazy), that choice is
# kept and ours is left out. A flag that the compiler or the linker does not
# take is left out too. Each one left out is named at configure time.
#
# The sanitizer and fuzz trees get no _FORTIFY_SOURCE: the checked functions
# would hide the calls from the sanitizers' own, stricter checks.
#
# The static build (cmake/static.cmake) links a static PIE where the C
# library supports one.

option(CRAU_HARDEN "Compile and link with hardening flags" ON)
if(NOT CRAU_HARDEN)
  message(STATUS "Hardening: off (CRAU_HARDEN)")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# What tests/hardening_check.sh is to find in the executables, as each of
# its features is given to them here.
set(CRAU_HARDENING_CHECKS "")

# What the packager gave.
set(crau_given_flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
if(CMAKE_BUILD_TYPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" crau_build_type)
  string(APPEND crau_given_flags " ${CMAKE_CXX_FLAGS_${crau_build_type}}"
         " ${CMAKE_EXE_LINKER_FLAGS_${crau_build_type}}")
endif()

# True when the packager's flags already set what `pattern` matches.
function(crau_hardening_given name pattern out_var)
  if(crau_given_flags MATCHES "${pattern}")
    message(STATUS "Hardening: ${name} left as CXXFLAGS/LDFLAGS set it")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Adds compile option `flag` unless the packager's flags set what `pattern`
# matches or the compiler does not take it; then the executables are to show
# `check` (optional), a feature of tests/hardening_check.sh.
function(crau_harden_compile flag pattern)
  crau_hardening_given("${flag}" "(^| )${pattern}" given)
  if(given)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "CRAU_CXX_HAS${flag}" has_flag)
  # -Wformat-security without -Wformat is ignored, with a warning.
  set(CMAKE_REQUIRED_FLAGS -Wformat)
  check_cxx_compiler_flag("${flag}" ${has_flag})
  if(${has_flag})
    add_compile_options("${flag}")
    set(CRAU_HARDENING_CHECKS ${CRAU_HARDENING_CHECKS} ${ARGN} PARENT_SCOPE)
  else()
    message(STATUS "Hardening: ${flag} left out: the compiler does not take it")
  endif()
endfunction()

# The same for link option `flag`.
function(crau_harden_link flag pattern)
  crau_hardening_given("${flag}" "${pattern}" given)
  if(given)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "CRAU_LD_HAS${flag}" has_flag)
  check_linker_flag(CXX "${flag}" ${has_flag})
  if(${has_flag})
    add_link_options("${flag}")
    set(CRAU_HARDENING_CHECKS ${CRAU_HARDENING_CHECKS} ${ARGN} PARENT_SCOPE)
  else()
    message(STATUS "Hardening: ${flag} left out: the linker does not take it")
  endif()
endfunction()

crau_harden_compile(-fstack-protector-strong "-f(no-)?stack-protector"
                    stack-protector)
crau_harden_compile(-fstack-clash-protection "-f(no-)?stack-clash-protection")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  crau_harden_compile(-fcf-protection "-f(no-)?cf-protection")
endif()
crau_harden_compile(-Wformat "-W(no-)?format(=[0-9])?( |$)")
crau_harden_compile(-Werror=format-security "-W(no-)?error=format-security")

# _FORTIFY_SOURCE at the highest level that the compiler and the C library
# give together (glibc lowers the level it is asked for to what it can do).
# `crau_fortified` is the condition under which the build is fortified.
set(crau_fortified "")
crau_hardening_given(_FORTIFY_SOURCE "_FORTIFY_SOURCE" given)
if(given)
  set(crau_fortified 1)
elseif(CRAU_SANITIZE OR CRAU_THREAD_SANITIZE OR CRAU_FUZZ)
  message(STATUS "Hardening: _FORTIFY_SOURCE left out under the sanitizers")
else()
  foreach(level 3 2)
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}")
    check_cxx_source_compiles("#include <cstring>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < ${level}
#error not fortified at this level
#endif
int main() { return 0; }
" CRAU_HAS_FORTIFY_${level})
    unset(CMAKE_REQUIRED_FLAGS)
    if(CRAU_HAS_FORTIFY_${level})
      set(crau_fortify_level ${level})
      break()
    endif()
  endforeach()
  if(crau_fortify_level)
    set(crau_fortified "$<NOT:$<CONFIG:Debug>>")
    add_compile_options(
      "$<${crau_fortified}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${crau_fortify_level}>")
    # What the executable shows of it: the checked functions called where
    # the size of the destination is known but the call is not proven safe.
    # Of this code's calls, clang fortifies none (glibc cannot fortify the
    # variadic functions for clang's C++, nor a copy into memory of unknown
    # size), so only GCC's executables are to show it.
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug"
       AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      list(APPEND CRAU_HARDENING_CHECKS fortify)
    endif()
  else()
    message(STATUS "Hardening: _FORTIFY_SOURCE left out: the C library "
                   "does not fortify")
  endif()
endif()

crau_harden_link(-Wl,-z,relro "z,?(no)?relro" relro)
crau_harden_link(-Wl,-z,now "z,?(now|lazy)" now)

# Position-independent code everywhere, and executables linked as PIE (CMake
# adds -fPIE and -pie where the toolchain takes them). The static build makes
# its own choice.
crau_hardening_given(PIE "(^| )-(no-pie|pie|fno-pie|fPIE|fpie)( |$)" given)
if(NOT given)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  if(NOT CRAU_STATIC)
    check_pie_supported(OUTPUT_VARIABLE crau_pie_output LANGUAGES CXX)
    if(CMAKE_CXX_LINK_PIE_SUPPORTED)
      list(APPEND CRAU_HARDENING_CHECKS pie)
    else()
      message(STATUS "Hardening: PIE left out: the toolchain does not link it")
    endif()
  endif()
endif()

message(STATUS "Hardening: the executables are to show: ${CRAU_HARDENING_CHECKS}")

# The executable as the build tree has it; the Debian package's and the
# static tarball's are checked by their own tests (cmake/packaging.cmake).
if(BUILD_TESTING AND CRAU_HARDENING_CHECKS AND NOT CRAU_STATIC)
  add_test(NAME hardening
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/hardening_check.sh"
            "$<TARGET_FILE:crau-unpack>" ${CRAU_HARDENING_CHECKS})
endif()
