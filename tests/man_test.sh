#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, renders both installed man pages
# with warnings on, and checks that the texts they quote are the ones that the
# installed crau-unpack prints.
#
# usage: man_test.sh CMAKE BUILD_DIR VERSION DATE SAMPLE
set -euo pipefail

cmake=$1 build=$2 version=$3 date=$4 sample=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! command -v man >/dev/null; then
  echo "SKIP: man is not installed (scripts/install-deps.sh tests)"
  exit 77
fi

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}
exe=$prefix/bin/crau-unpack
[ -x "$exe" ] || fail "no bin/crau-unpack under the prefix"

# Lines that the installed executable prints, with `placeholder` where the
# page writes a path: the help text, and the page's example session, which
# runs on an archive with the sample's partitions.
program_lines() {
  local placeholder=$1 dir=$work/session
  rm -rf "$dir"
  mkdir -p "$dir/images"
  cp "$sample" "$dir/update.bin"
  {
    "$exe" -h "$placeholder"
    (cd "$dir" && "$exe" -l update.bin)
    (cd "$dir/images" && "$exe" ../update.bin)
  } >"$work/program" || fail "the installed crau-unpack failed"
  grep -v '^$' "$work/program" >"$work/lines"
}

# page, placeholder for a path in the help text
pages=(
  "share/man/man1/crau-unpack.1.gz|archive"
  "share/man/zh_CN/man1/crau-unpack.1.gz|更新包"
)
for entry in "${pages[@]}"; do
  page=$prefix/${entry%|*} placeholder=${entry#*|}
  [ -f "$page" ] || fail "not installed: ${entry%|*}"
  # A narrow terminal as well: the Chinese text must still find line breaks.
  for width in 80 50; do
    MANWIDTH=$width man --warnings -E UTF-8 -l "$page" >"$work/page" \
      2>"$work/warnings" || fail "man -l $page exited with $?"
    [ ! -s "$work/warnings" ] ||
      fail "$page at width $width: $(cat "$work/warnings")"
  done
  MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | sed 's/^ *//' >"$work/page"
  grep -q "^crau-unpack $version  *$date  *CRAU-UNPACK(1)\$" "$work/page" ||
    fail "$page: footer does not carry version $version of $date"
  program_lines "$placeholder"
  while IFS= read -r line; do
    grep -qxF -- "$line" "$work/page" || fail "$page does not show: $line"
  done <"$work/lines"
done
echo ok
