# Install rules and the Debian package.
#
#   cmake --install build [--prefix DIR]   bin/crau-unpack and the man pages
#   cd build && cpack -G DEB                 crau-unpack_<version>_<arch>.deb
#
# The version everywhere (package, man page footers) is PROJECT_VERSION.

include(GNUInstallDirs)

install(TARGETS crau-unpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages: the hand-written roff sources get the version filled in, then are
# compressed the way Debian ships them (gzip -n, so the bytes do not depend on
# the time of the build).
find_program(CRAU_GZIP gzip REQUIRED)
set(crau_man_pages
  "man/crau-unpack.1|${CMAKE_INSTALL_MANDIR}/man1"
  "man/zh_CN/crau-unpack.1|${CMAKE_INSTALL_MANDIR}/zh_CN/man1"
)
set(crau_man_outputs "")
foreach(entry IN LISTS crau_man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 source)
  list(GET entry 1 destination)
  set(page "${CMAKE_CURRENT_BINARY_DIR}/${source}")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${source}" "${page}" @ONLY)
  add_custom_command(
    OUTPUT "${page}.gz"
    COMMAND "${CRAU_GZIP}" -9 -n -k -f "${page}"
    DEPENDS "${page}"
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND crau_man_outputs "${page}.gz")
  install(FILES "${page}.gz" DESTINATION "${destination}")
endforeach()
add_custom_target(crau_man_pages ALL DEPENDS ${crau_man_outputs})

# Values are written to CPackConfig.cmake as they stand (quotes, regexes).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME crau-unpack)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "extract partition images from an update archive")
set(CPACK_PACKAGE_DESCRIPTION
    "crau-unpack reads an update archive (a file that begins with \"CrAU\" and
carries a manifest of partitions) and writes the full image of each
partition as a raw NAME.img file in the current directory, or lists the
partition names, or extracts one partition by name.

It rebuilds images from data stored in the archive, either as it is or
compressed with bzip2 or xz, and verifies the SHA-256 digest of every piece of stored data and
of every finished image against the manifest. Its console messages are in
Simplified Chinese.")
set(CPACK_PACKAGE_CONTACT "crau-unpack developers <crau-unpack@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from the libraries that the executable links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/sample-out/"
    "/fuzz/corpus-work/")

include(CPack)

if(CRAU_TESTS)
  add_test(NAME man_pages
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/man_test.sh"
            "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}"
            "${CMAKE_CURRENT_SOURCE_DIR}/examples/sample-update.bin")
  set_tests_properties(man_pages PROPERTIES TIMEOUT 120)

  # cpack first brings the whole build up to date (its preinstall step), which
  # would relink executables under tests running beside it if the tree is
  # stale: run it alone. The package itself goes to a scratch directory.
  add_test(NAME debian_package
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging_test.sh"
            "${CMAKE_CPACK_COMMAND}" "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}"
            "${CMAKE_CURRENT_SOURCE_DIR}/examples/sample-update.bin"
            "$<TARGET_FILE:crau-unpack>")
  set_tests_properties(debian_package PROPERTIES
    TIMEOUT 900 RUN_SERIAL TRUE)
endif()
