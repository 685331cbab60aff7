# Install rules, the Debian package and the tarball of the static build.
#
#   cmake --install build [--prefix DIR]   bin/crau-unpack and the man pages
#   cd build && cpack -G DEB                 crau-unpack_<version>-1_<arch>.deb
#   cd build-static && cpack -G TGZ          (a -DCRAU_STATIC=ON tree)
#                           crau-unpack-<version>-linux-<arch>.tar.gz
#
# The version everywhere (packages, man page footers) is PROJECT_VERSION, the
# date in the man pages and the Debian changelog CRAU_VERSION_DATE.

include(GNUInstallDirs)

# Where the project is reached: the package's maintainer and the upstream
# contact of its copyright file.
set(CRAU_CONTACT "crau-unpack developers <devel@lists.crau-unpack.org>")
# Revision of the Debian packaging of this version.
set(CRAU_DEBIAN_RELEASE 1)
set(CRAU_DEBIAN_VERSION "${PROJECT_VERSION}-${CRAU_DEBIAN_RELEASE}")

# Every installed file and directory gets its mode from these rules, never
# from the source tree nor from the umask of whoever builds: 0755 for the
# executable and the directories, 0644 (install(FILES)'s default) for the
# rest. A tree that `git archive` wrote has its files at 0664.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

install(TARGETS crau-unpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Files are compressed the way Debian ships them (gzip -9n: the bytes do not
# depend on the time of the build). Without gzip they are installed as they
# are, which man reads just as well.
find_program(CRAU_GZIP gzip)
if(NOT CRAU_GZIP)
  message(STATUS "gzip not found: man pages are installed uncompressed")
endif()
set(crau_compressed_files "")
# Sets `out_var` to what to install for `file`: file.gz, or the file itself.
function(crau_compress file out_var)
  if(CRAU_GZIP)
    add_custom_command(
      OUTPUT "${file}.gz"
      COMMAND "${CRAU_GZIP}" -9 -n -k -f "${file}"
      DEPENDS "${file}"
      VERBATIM)
    set(crau_compressed_files ${crau_compressed_files} "${file}.gz"
        PARENT_SCOPE)
    set(${out_var} "${file}.gz" PARENT_SCOPE)
  else()
    set(${out_var} "${file}" PARENT_SCOPE)
  endif()
endfunction()

# Man pages: the hand-written roff sources get the version and its date
# filled in.
set(crau_man_pages
  "man/crau-unpack.1|${CMAKE_INSTALL_MANDIR}/man1"
  "man/zh_CN/crau-unpack.1|${CMAKE_INSTALL_MANDIR}/zh_CN/man1"
)
foreach(entry IN LISTS crau_man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 source)
  list(GET entry 1 destination)
  set(page "${CMAKE_CURRENT_BINARY_DIR}/${source}")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${source}" "${page}" @ONLY)
  crau_compress("${page}" installed)
  install(FILES "${installed}" DESTINATION "${destination}")
endforeach()

# The Debian changelog's date: CRAU_VERSION_DATE (YYYY-MM-DD) in the form
# of RFC 5322, its weekday by Sakamoto's method.
string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$"
       crau_date_ok "${CRAU_VERSION_DATE}")
if(NOT crau_date_ok)
  message(FATAL_ERROR "CRAU_VERSION_DATE is not YYYY-MM-DD: ${CRAU_VERSION_DATE}")
endif()
math(EXPR crau_year "${CMAKE_MATCH_1}")
math(EXPR crau_month "${CMAKE_MATCH_2}")
math(EXPR crau_day "${CMAKE_MATCH_3}")
set(crau_month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
math(EXPR crau_index "${crau_month} - 1")
list(GET crau_month_offsets ${crau_index} crau_offset)
set(crau_y ${crau_year})
if(crau_month LESS 3)
  math(EXPR crau_y "${crau_y} - 1")
endif()
math(EXPR crau_weekday "(${crau_y} + ${crau_y} / 4 - ${crau_y} / 100 + \
${crau_y} / 400 + ${crau_offset} + ${crau_day}) % 7")
set(crau_weekdays Sun Mon Tue Wed Thu Fri Sat)
set(crau_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET crau_weekdays ${crau_weekday} crau_weekday_name)
list(GET crau_months ${crau_index} crau_month_name)
set(CRAU_DEBIAN_DATE
    "${crau_weekday_name}, ${crau_day} ${crau_month_name} ${crau_year} 12:00:00 +0000")

# What only the Debian package carries: in /usr/share/doc/crau-unpack the
# machine-readable copyright file and the packaging changelog, and lintian's
# overrides. What only the tarball carries at its top level, beside bin/ and
# share/: the licence, the README with the documents under docs/ that it links
# to and, in the static build, the notices of the libraries linked in. Each
# is a component that `cmake --install` leaves out (EXCLUDE_FROM_ALL) and
# that cpack installs for its kind of package (cmake/cpack_options.cmake.in).
set(crau_debian_doc "${CMAKE_CURRENT_BINARY_DIR}/debian-doc")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright.in"
               "${crau_debian_doc}/copyright" @ONLY)
set(crau_debian_docs "${crau_debian_doc}/copyright")
set(crau_changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.Debian.in"
               "${crau_changelog}" @ONLY)
if(CRAU_GZIP)
  add_custom_command(
    OUTPUT "${crau_debian_doc}/changelog.Debian.gz"
    COMMAND "${CRAU_GZIP}" -9 -n -c "${crau_changelog}"
            > "${crau_debian_doc}/changelog.Debian.gz"
    DEPENDS "${crau_changelog}"
    VERBATIM)
  list(APPEND crau_compressed_files "${crau_debian_doc}/changelog.Debian.gz")
  list(APPEND crau_debian_docs "${crau_debian_doc}/changelog.Debian.gz")
endif()
add_custom_target(crau_compressed_files ALL DEPENDS ${crau_compressed_files})
install(FILES ${crau_debian_docs} DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME crau-unpack COMPONENT debian EXCLUDE_FROM_ALL)

if(CRAU_STATIC)
  set(CRAU_STATIC_NOTICES "${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES")
  crau_static_notices(crau-unpack "${CRAU_STATIC_NOTICES}" "${CRAU_CONTACT}")
endif()
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE"
              "${CMAKE_CURRENT_SOURCE_DIR}/README.md" ${CRAU_STATIC_NOTICES}
        DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/docs/architecture.md"
              "${CMAKE_CURRENT_SOURCE_DIR}/docs/performance.md"
              "${CMAKE_CURRENT_SOURCE_DIR}/docs/safety.md"
        DESTINATION docs COMPONENT tarball EXCLUDE_FROM_ALL)

# Values are written to CPackConfig.cmake as they stand (quotes, regexes).
set(CPACK_VERBATIM_VARIABLES ON)
if(CRAU_STATIC)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME crau-unpack)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "extract partition images from an update archive")
set(CPACK_PACKAGE_DESCRIPTION
    "crau-unpack reads an update archive (a file that begins with \"CrAU\"
and carries a manifest of partitions) and writes the full image of each
partition as a raw NAME.img file in the current directory, or lists the
partition names, or extracts one partition by name.

It rebuilds images from data stored in the archive, either as it is or
compressed with bzip2 or xz, and verifies the SHA-256 digest of every
piece of stored data and of every finished image against the manifest.
Its console messages are in Simplified Chinese.")
set(CPACK_PACKAGE_CONTACT "${CRAU_CONTACT}")
set(crau_tarball_name
    "crau-unpack-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_FILE_NAME "${crau_tarball_name}")
set(CPACK_STRIP_FILES ON)
# Each package written again the way Debian makes its own reproducible.
set(CPACK_POST_BUILD_SCRIPTS
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/reproducible-package.cmake")
set(CPACK_PROJECT_CONFIG_FILE
    "${CMAKE_CURRENT_BINARY_DIR}/cpack_options.cmake")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_options.cmake.in"
               "${CPACK_PROJECT_CONFIG_FILE}" @ONLY)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CRAU_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CRAU_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from the libraries that the executable links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "crau-unpack-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/sample-out/"
    "/fuzz/corpus-work/")

include(CPack)

# The man-page and package tests install and package the tree: run in the
# normal build only, not under the sanitizers nor in the static build.
if(BUILD_TESTING AND NOT CRAU_SANITIZE AND NOT CRAU_STATIC)
  add_test(NAME man_pages
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/man_test.sh"
            "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}"
            "${CRAU_VERSION_DATE}"
            "${CMAKE_CURRENT_SOURCE_DIR}/examples/sample-update.bin")
  set_tests_properties(man_pages PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

  # cpack first brings the whole build up to date (its preinstall step), which
  # would relink executables under tests running beside it if the tree is
  # stale: run it alone. The package itself goes to a scratch directory.
  add_test(NAME debian_package
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging_test.sh"
            "${CMAKE_CPACK_COMMAND}" "${CMAKE_BINARY_DIR}"
            "${CRAU_DEBIAN_VERSION}"
            "${CMAKE_CURRENT_SOURCE_DIR}/examples/sample-update.bin"
            "$<TARGET_FILE:crau-unpack>" ${CRAU_HARDENING_CHECKS})
  set_tests_properties(debian_package PROPERTIES
    TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endif()

# The tarball of the static build, unpacked and run with an empty
# environment, against the images and output that the sample must give. Its
# executable is stripped: of the hardening, what the ELF headers show.
if(BUILD_TESTING AND CRAU_STATIC)
  set(crau_static_checks ${CRAU_HARDENING_CHECKS})
  list(FILTER crau_static_checks INCLUDE REGEX "^(relro|now)$")
  if(CRAU_LD_HAS_STATIC_PIE)
    list(APPEND crau_static_checks pie)
  endif()
  # A cross build's sysroot: the emulator loads the reference's libraries
  # from there (-L, as the test empties the environment), and the test looks
  # its packages up in the sysroot's dpkg database.
  set(crau_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  if(CRAU_CROSS_SYSROOT)
    string(APPEND crau_emulator " -L ${CRAU_CROSS_SYSROOT}")
  endif()
  add_test(NAME static_tarball
    COMMAND "${CMAKE_COMMAND}" -E env
            "CRAU_EMULATOR=${crau_emulator}"
            "CRAU_SYSROOT=${CRAU_CROSS_SYSROOT}"
            bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/static_tarball_test.sh"
            "${CMAKE_CPACK_COMMAND}" "${CMAKE_BINARY_DIR}"
            "${crau_tarball_name}"
            "${CMAKE_CURRENT_SOURCE_DIR}/examples/sample-update.bin"
            "${crau_reference_unpack}" ${crau_static_checks})
  set_tests_properties(static_tarball PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
endif()
