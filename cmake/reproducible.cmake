# Reproducible builds: two builds of the same source give the same bytes,
# wherever they are built, when, by whom (umask, locale, time zone).
#
# - SOURCE_DATE_EPOCH, the time that the packages give every file, is taken
#   from the environment; where it is unset, from the last commit of the
#   source's git checkout, or else from CRAU_VERSION_DATE at 12:00 UTC (a
#   tree without its history, as `git archive` writes it). cpack gets it
#   through cmake/cpack_options.cmake.in; packaging/reproducible-package.cmake
#   writes the packages with it.
# - The compiler writes no path of the source or build tree into what it
#   makes (-ffile-prefix-map: __FILE__, debug information, and through them
#   the build ID): the source tree becomes ".", the build tree "build".

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(crau_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(crau_epoch_from "the environment")
else()
  set(crau_epoch "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1
              --format=%ct
      OUTPUT_VARIABLE crau_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    set(crau_epoch_from "the last commit")
  endif()
  if(NOT crau_epoch MATCHES "^[0-9]+$")
    # Days from 1970-01-01 to the version date (the proleptic Gregorian
    # calendar, years from March), then noon.
    string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" crau_date_ok
           "${CRAU_VERSION_DATE}")
    math(EXPR crau_y "${CMAKE_MATCH_1}")
    math(EXPR crau_m "${CMAKE_MATCH_2}")
    math(EXPR crau_d "${CMAKE_MATCH_3}")
    if(crau_m LESS_EQUAL 2)
      math(EXPR crau_y "${crau_y} - 1")
      math(EXPR crau_m "${crau_m} + 9")
    else()
      math(EXPR crau_m "${crau_m} - 3")
    endif()
    math(EXPR crau_epoch "(365 * ${crau_y} + ${crau_y} / 4 - ${crau_y} / 100 \
+ ${crau_y} / 400 + (153 * ${crau_m} + 2) / 5 + ${crau_d} - 1 - 719468) \
* 86400 + 43200")
    set(crau_epoch_from "CRAU_VERSION_DATE")
  endif()
endif()
if(NOT crau_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number: ${crau_epoch}")
endif()
set(CRAU_SOURCE_DATE_EPOCH "${crau_epoch}")
message(STATUS "SOURCE_DATE_EPOCH: ${CRAU_SOURCE_DATE_EPOCH} "
               "(from ${crau_epoch_from})")

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-ffile-prefix-map=a=b" CRAU_CXX_HAS_FILE_PREFIX_MAP)
if(CRAU_CXX_HAS_FILE_PREFIX_MAP)
  # The later map is tried first: the build tree may lie in the source tree.
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
else()
  message(STATUS "Reproducible: the compiler takes no -ffile-prefix-map: "
                 "paths of the build stay in what it makes")
endif()
