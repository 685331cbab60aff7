#!/usr/bin/env bash
# Builds the tarball of a static build tree, unpacks it into a scratch
# directory, checks what it holds, the modes of its files, that its
# executable is static and hardened, and that its notices name every library
# that the link took; then runs that executable with an empty environment in
# empty directories and compares everything it does with what the reference
# crau-unpack does.
#
# usage: static_tarball_test.sh CPACK BUILD_DIR PACKAGE_NAME SAMPLE REFERENCE
#                               [HARDENING_FEATURE...]
#   CRAU_EMULATOR (environment): in a cross build, what runs both
#   executables (qemu-user-static), itself under the empty environment
#   CRAU_SYSROOT (environment): in a cross build, its sysroot of unpacked
#   packages, whose own dpkg database (var/lib/dpkg there) knows the files
#   under it
#   PACKAGE_NAME: the tarball's name without .tar.gz
#   REFERENCE: a crau-unpack linked the usual way
#   HARDENING_FEATURE: what tests/hardening_check.sh is to find in the
#   tarball's executable
set -euo pipefail

cpack=$1 build=$2 name=$3 sample=$4 reference=$5
shift 5
hardening=("$@")
read -ra emulator <<<"${CRAU_EMULATOR:-}"
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A umask that leaves files group-writable: the modes must come from the
# install rules alone.
umask 0002
if ! "$cpack" -G TGZ --config "$build/CPackConfig.cmake" -B "$work/out" \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G TGZ failed"
fi
shopt -s nullglob
tarballs=("$work"/out/*.tar.gz)
[ "${tarballs[*]}" = "$work/out/$name.tar.gz" ] ||
  fail "expected $name.tar.gz, found: ${tarballs[*]}"

mkdir "$work/unpacked"
tar -xzf "$work/out/$name.tar.gz" -C "$work/unpacked"
files=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
want="./$name/LICENSE ./$name/README.md ./$name/THIRD-PARTY-NOTICES"
want+=" ./$name/bin/crau-unpack"
want+=" ./$name/docs/architecture.md ./$name/docs/performance.md"
want+=" ./$name/docs/safety.md"
want+=" ./$name/share/man/man1/crau-unpack.1.gz"
want+=" ./$name/share/man/zh_CN/man1/crau-unpack.1.gz "
[ "$files" = "$want" ] || fail "the tarball holds: $files"
# Every document that the README links to is in the tarball beside it.
while read -r link; do
  [ -f "$work/unpacked/$name/$link" ] || fail "README.md links to $link, not in the tarball"
done < <(grep -o '](docs/[^)#]*' "$work/unpacked/$name/README.md" | cut -c3- | sort -u)
exe=$work/unpacked/$name/bin/crau-unpack
[ -x "$exe" ] || fail "bin/crau-unpack is not executable"
tar -tvzf "$work/out/$name.tar.gz" >"$work/contents"
while read -r mode _ _ _ _ path _; do
  case "$mode" in
    d*) want=drwxr-xr-x ;;
    *) [ "$path" = "$name/bin/crau-unpack" ] && want=-rwxr-xr-x || want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
done <"$work/contents"

# Static: no program interpreter (the dynamic loader) and no shared library
# needed. A static PIE has a dynamic section, for the relocations that it
# applies to itself at start-up.
readelf -lW "$exe" >"$work/segments" || fail "readelf -l failed"
! grep -q 'INTERP' "$work/segments" || fail "the executable has a PT_INTERP"
readelf -dW "$exe" >"$work/dynamic" || fail "readelf -d failed"
! grep -q '(NEEDED)' "$work/dynamic" || fail "the executable needs shared libraries"
if [ ${#hardening[@]} -gt 0 ]; then
  bash "$here/hardening_check.sh" "$exe" "${hardening[@]}" >/dev/null
fi

# The notices name, with the version installed, the Debian package of each
# library of which the link took code (by its link map), and hold that
# package's copyright file and the licence texts that the file refers to.
notices=$(cat "$work/unpacked/$name/THIRD-PARTY-NOTICES")
contains() { [[ "$notices" == *"$1"* ]]; }
map="$build/crau-unpack.map"
[ -f "$map" ] || fail "no link map $map"
# root_of PATH: the root whose dpkg database knows PATH: the sysroot for a
# file under it, else none (the machine's).
sysroot=${CRAU_SYSROOT:-}
root_of() {
  if [ -n "$sysroot" ] && [[ "$1" == "$sysroot"/* ]]; then echo "$sysroot"; fi
}
# archives_linked: the archives of which the link took members, by their
# real paths: those outside the build tree (absolute in the map) and those
# of the sysroot, which the map names relative to the tree.
archives_linked() {
  local archive
  sed -n 's/^\([^ (]*\.a\)(.*/\1/p' "$map" | sort -u | while read -r archive; do
    case "$archive" in
      /*) readlink -f "$archive" ;;
      *)
        archive=$(cd "$build" && readlink -f "$archive")
        [ -z "$sysroot" ] || [[ "$archive" != "$sysroot"/* ]] || echo "$archive"
        ;;
    esac
  done | sort -u
}
declare -A packages=()
while read -r library; do
  root=$(root_of "$library")
  library=${library#"$root"}
  admin=(--admindir="${root:-}/var/lib/dpkg")
  owner=$({ dpkg-query "${admin[@]}" -S "$library" ||
    dpkg-query "${admin[@]}" -S "${library#/usr}"; } 2>/dev/null | head -n 1)
  [ -n "$owner" ] || fail "no package owns $root$library"
  packages[${owner%%: *}]=$root
done < <(archives_linked)
sources=""
for package in "${!packages[@]}"; do
  root=${packages[$package]}
  IFS='|' read -r pkg version source <<<"$(dpkg-query \
    --admindir="$root/var/lib/dpkg" \
    -f='${Package}|${Version}|${source:Package}' -W "$package")"
  contains "$pkg $version" || fail "the notices do not name $pkg $version"
  copyright=$(cat "$root/usr/share/doc/$pkg/copyright")
  contains "$copyright" || fail "the notices lack $root/usr/share/doc/$pkg/copyright"
  for licence in $(grep -Eo '/usr/share/common-licenses/[A-Za-z0-9+-]+(\.[0-9]+)*' \
    "$root/usr/share/doc/$pkg/copyright" | sort -u); do
    contains "$(cat "$licence")" || fail "the notices lack the text of $licence"
  done
  sources+=" $source"
done
# Whatever the map says, these are linked: the C and C++ libraries, the
# compiler's run-time, and the four libraries that the tool links itself.
# A cross build takes the C library and the compiler's from Debian's cross
# toolchain packages, built from glibc's and GCC's sources.
for source in '(glibc|cross-toolchain-base)' 'gcc-[0-9]+(-cross)?' openssl \
  xz-utils bzip2 protobuf; do
  [[ " $sources " =~ \ $source\  ]] || fail "the link map names no library of $source"
done
# The means to relink with a modified glibc, that its licence asks for.
contains "cmake -S . -B build-static -DCMAKE_BUILD_TYPE=Release -DCRAU_STATIC=ON" ||
  contains "scripts/cross-build.sh " ||
  fail "the notices give no build command for relinking"

# Each run in an empty directory of its own, with an empty environment; the
# archive by its absolute path, the same for both executables.
run() {
  local dir=$1
  shift
  mkdir "$dir"
  local status=0
  (cd "$dir" && env -i "${emulator[@]}" "$@" >"$dir.out" 2>"$dir.err") ||
    status=$?
  echo "$status" >"$dir.status"
}

modes=("$sample" "-l $sample" "-d vendor $sample" "-h $sample"
  "$work/missing.bin")
for i in "${!modes[@]}"; do
  read -ra args <<<"${modes[$i]}"
  run "$work/static-$i" "$exe" "${args[@]}"
  run "$work/reference-$i" "$reference" "${args[@]}"
  for part in out err status; do
    cmp -s "$work/static-$i.$part" "$work/reference-$i.$part" || {
      diff "$work/reference-$i.$part" "$work/static-$i.$part" >&2 || true
      fail "crau-unpack ${modes[$i]}: standard $part differs"
    }
  done
  diff -r "$work/static-$i" "$work/reference-$i" >&2 ||
    fail "crau-unpack ${modes[$i]}: the files written differ"
done

# What the sample must give, whatever the two executables agree on.
printf '开始解析%s文件……\n\n正在提取boot……\n正在提取vendor……\n正在提取system……\n\n解析%s文件完成。\n' \
  "$sample" "$sample" | cmp -s - "$work/static-0.out" ||
  fail "unexpected output: $(cat "$work/static-0.out")"
[ "$(cat "$work/static-0.status")" = 0 ] || fail "the sample failed"
[ "$(ls "$work/static-0" | tr '\n' ' ')" = "boot.img system.img vendor.img " ] ||
  fail "unexpected files: $(ls "$work/static-0")"
[ "$(cat "$work/static-4.status")" = 1 ] || fail "a missing archive did not fail"
echo "ok: $name.tar.gz, a static executable that matches $reference"
