#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks it with lintian and
# the modes of its files, unpacks it into a scratch directory (nothing is
# installed on the machine), checks the hardening of the unpacked
# crau-unpack and runs it on the sample archive.
#
# usage: packaging_test.sh CPACK BUILD_DIR DEBIAN_VERSION SAMPLE
#                          BUILT_EXECUTABLE [HARDENING_FEATURE...]
#   HARDENING_FEATURE: what tests/hardening_check.sh is to find in the
#   package's executable
set -euo pipefail

cpack=$1 build=$2 version=$3 sample=$4 built=$5
shift 5
hardening=("$@")
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in dpkg-deb dpkg-shlibdeps lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh packaging)"
    exit 77
  fi
done

# The package goes to the scratch directory, not the build tree. A umask
# that leaves files group-writable: the package's modes must come from the
# install rules alone.
umask 0002
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "crau-unpack_${version}_${arch}.deb" ] ||
  fail "unexpected package file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = crau-unpack ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
# A project address, not a person's nor a placeholder.
maintainer_form='^crau-unpack .* <[^@ ]+@[^@ ]+>$'
[[ "$(field Maintainer)" =~ $maintainer_form ]] ||
  fail "Maintainer: $(field Maintainer)"
[[ "$(field Maintainer)" != *example.* ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] ||
  fail "Description has no long text: $description"

# Errors and warnings fail; overrides are shipped in the package, each with
# the reason beside it. Info tags are shown but do not count.
lintian --fail-on error,warning --display-info --tag-display-limit 0 \
  "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian"
}
cat "$work/lintian.log"
# Of the hardening tags, some are only information (hardening-no-bindnow,
# hardening-no-fortify-functions): none may appear.
! grep -q 'hardening-' "$work/lintian.log" || fail "lintian: hardening tags"

# Modes: 0755 for directories and the executable, 0644 for every other file,
# owned by root, whatever the modes of the source tree and the umask.
dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner >"$work/contents"
while read -r mode owner _ _ _ path _; do
  case "$mode" in
    d*) want=drwxr-xr-x ;;
    *) [ "$path" = ./usr/bin/crau-unpack ] && want=-rwxr-xr-x || want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
  [ "$owner" = 0/0 ] || fail "$path is owned by $owner, not root"
done <"$work/contents"

dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/crau-unpack
# The copyright file in Debian's machine-readable format, for the licence.
head -n 1 "$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "copyright: no Apache-2.0"
# The changelog's latest entry is this version.
gzip -dc "$doc/changelog.Debian.gz" | head -n 1 |
  grep -q "^crau-unpack ($version) " || fail "changelog.Debian does not start at $version"
exe=$work/root/usr/bin/crau-unpack
[ -x "$exe" ] || fail "no executable usr/bin/crau-unpack in the package"
if [ ${#hardening[@]} -gt 0 ]; then
  bash "$here/hardening_check.sh" "$exe" "${hardening[@]}" >/dev/null
fi
for page in usr/share/man/man1/crau-unpack.1.gz \
  usr/share/man/zh_CN/man1/crau-unpack.1.gz; do
  [ -f "$work/root/$page" ] || fail "no $page in the package"
done

# Depends must name the package of every shared library that the executable
# loads, as dpkg-shlibdeps works it out.
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends line"
declare -A needed=()
while read -r library; do
  # Under merged /usr, dpkg may know the file by either of its two paths.
  owner=$({ dpkg -S "$library" || dpkg -S "$(readlink -f "$library")"; } \
    2>/dev/null | head -n 1)
  [ -n "$owner" ] || fail "no package owns $library"
  owner=${owner%%: *}
  needed[${owner%%:*}]=1
done < <(ldd "$exe" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p')
[ ${#needed[@]} -gt 0 ] || fail "ldd found no shared libraries"
for package in "${!needed[@]}"; do
  # Each entry of Depends is "name" or "name (relation version)".
  printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' |
    grep -qx "$package" || fail "Depends lacks $package: $depends"
done

# The unpacked executable must behave as the one in the build tree.
mkdir "$work/run" "$work/expected"
(cd "$work/run" && "$exe" "$sample" >"$work/stdout" 2>"$work/stderr") ||
  fail "unpacked crau-unpack exited with $?: $(cat "$work/stderr")"
[ ! -s "$work/stderr" ] || fail "unexpected standard error: $(cat "$work/stderr")"
printf '开始解析%s文件……\n\n正在提取boot……\n正在提取vendor……\n正在提取system……\n\n解析%s文件完成。\n' \
  "$sample" "$sample" >"$work/want"
cmp -s "$work/stdout" "$work/want" || {
  diff "$work/want" "$work/stdout" >&2 || true
  fail "standard output differs"
}
[ "$(cd "$work/run" && ls -A | tr '\n' ' ')" = "boot.img system.img vendor.img " ] ||
  fail "unexpected files: $(ls -A "$work/run")"
(cd "$work/expected" && "$built" "$sample" >/dev/null) ||
  fail "the built crau-unpack failed on the sample"
for image in boot.img vendor.img system.img; do
  cmp -s "$work/run/$image" "$work/expected/$image" || fail "$image differs"
done
echo "ok: $(basename "$deb") depends on ${!needed[*]}"
