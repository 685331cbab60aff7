#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a scratch
# directory (nothing is installed on the machine), and runs the unpacked
# crau-unpack on the sample archive.
#
# usage: packaging_test.sh CPACK BUILD_DIR VERSION SAMPLE BUILT_EXECUTABLE
set -euo pipefail

cpack=$1 build=$2 version=$3 sample=$4 built=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The package goes to the scratch directory, not the build tree.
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
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] ||
  fail "Description has no long text: $description"

dpkg-deb -x "$deb" "$work/root"
exe=$work/root/usr/bin/crau-unpack
[ -x "$exe" ] || fail "no executable usr/bin/crau-unpack in the package"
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
