#!/usr/bin/env bash
# Builds the tarball of a static build tree, unpacks it into a scratch
# directory, checks what it holds and that its executable is static, then
# runs that executable with an empty environment in empty directories and
# compares everything it does with what the reference crau-unpack does.
#
# usage: static_tarball_test.sh CPACK BUILD_DIR PACKAGE_NAME SAMPLE REFERENCE
#   PACKAGE_NAME: the tarball's name without .tar.gz
#   REFERENCE: a crau-unpack linked the usual way
set -euo pipefail

cpack=$1 build=$2 name=$3 sample=$4 reference=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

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
want="./$name/LICENSE ./$name/README.md ./$name/bin/crau-unpack"
want+=" ./$name/share/man/man1/crau-unpack.1.gz"
want+=" ./$name/share/man/zh_CN/man1/crau-unpack.1.gz "
[ "$files" = "$want" ] || fail "the tarball holds: $files"
exe=$work/unpacked/$name/bin/crau-unpack
[ -x "$exe" ] || fail "bin/crau-unpack is not executable"

# Static: no program interpreter (the dynamic loader) and no dynamic section.
readelf -lW "$exe" >"$work/segments" || fail "readelf -l failed"
! grep -q 'INTERP' "$work/segments" || fail "the executable has a PT_INTERP"
! grep -q 'DYNAMIC' "$work/segments" || fail "the executable has a PT_DYNAMIC"
readelf -d "$exe" | grep -q 'There is no dynamic section' ||
  fail "the executable has a dynamic section"

# Each run in an empty directory of its own, with an empty environment; the
# archive by its absolute path, the same for both executables.
run() {
  local dir=$1
  shift
  mkdir "$dir"
  local status=0
  (cd "$dir" && env -i "$@" >"$dir.out" 2>"$dir.err") || status=$?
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
