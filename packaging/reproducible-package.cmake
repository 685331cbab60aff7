# Run by cpack once it has written the packages (CPACK_POST_BUILD_SCRIPTS,
# cmake/packaging.cmake): writes each package again, in place, the way
# Debian makes its own reproducible, so that two builds of the same source
# give the same bytes. cpack's archives take the modes of some members from
# the umask and carry the time of the build; these do not:
#   - the .deb by dpkg-deb --build --root-owner-group, which sorts the
#     members, gives every file root:root and the ar members the time
#     SOURCE_DATE_EPOCH, and clamps the files' mtimes to it;
#   - the .tar.gz by tar --sort=name, owner and group 0, mtimes clamped to
#     SOURCE_DATE_EPOCH, GNU format (no pax headers of access times), then
#     gzip -9n (no name, no time in its header).
# Every step runs under umask 022. Files keep the modes that cpack gave
# them, from the install rules; directories get 0755, the install rules'
# mode for them, which cpack's staging lets the umask of the build narrow
# (umask 077 left them at 0700).
#
# cpack gives CPACK_PACKAGE_FILES; SOURCE_DATE_EPOCH is in its environment
# (cmake/cpack_options.cmake.in).

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "reproducible-package.cmake: SOURCE_DATE_EPOCH unset")
endif()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")

find_program(CRAU_SH sh)
if(NOT CRAU_SH)
  message(FATAL_ERROR "reproducible-package.cmake: sh not found")
endif()
# Runs `script` with sh under umask 022; fails cpack if it fails.
function(run_sh script)
  execute_process(COMMAND "${CRAU_SH}" -ec "umask 022; ${script}" ${ARGN}
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "reproducible-package.cmake: ${script}: ${error}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(work "${package}.reproducible")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  if(package MATCHES "[.]deb$")
    # $0 the package, $1 the scratch directory, $2 SOURCE_DATE_EPOCH.
    run_sh([[dpkg-deb --raw-extract "$0" "$1/root"
find "$1/root" -path "$1/root/DEBIAN" -prune -o -type d -exec chmod 0755 {} +
SOURCE_DATE_EPOCH=$2 dpkg-deb --root-owner-group -Zxz --build "$1/root" \
  "$1/package" >/dev/null
mv "$1/package" "$0"]] "${package}" "${work}" "${epoch}")
  elseif(package MATCHES "[.]tar[.]gz$")
    # Extracted with the time of now (-m), which the clamp then brings back
    # to SOURCE_DATE_EPOCH, whatever times cpack gave.
    run_sh([[export LC_ALL=C
mkdir "$1/root"
tar -x -m --no-same-owner -f "$0" -C "$1/root"
find "$1/root" -type d -exec chmod 0755 {} +
cd "$1/root"
tar -c --sort=name --format=gnu --owner=0 --group=0 \
  --numeric-owner --mtime="@$2" --clamp-mtime -f - -- * |
  gzip -9 -n >"$1/package"
mv "$1/package" "$0"]] "${package}" "${work}" "${epoch}")
  else()
    message(FATAL_ERROR "reproducible-package.cmake: ${package}: "
                        "a kind of package it does not know")
  endif()
  file(REMOVE_RECURSE "${work}")
endforeach()
