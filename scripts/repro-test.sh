#!/usr/bin/env bash
# Builds the Debian package and the static tarball twice from the same
# source and checks that the two builds give the same bytes. The builds
# differ in everything that must not matter: the source and build
# directories, the time of day (faketime, where installed, moves the second
# build 13 hours on; the builds run at different times anyway), the umask,
# the locale and the time zone. SOURCE_DATE_EPOCH comes from the last commit
# in both: the first build takes it from git itself (it runs in the
# checkout, with SOURCE_DATE_EPOCH unset), the second, from a copy of the
# tree without its history, takes it from the environment. Where a package
# differs, diffoscope shows where, or cmp where diffoscope is not installed.
#
#   scripts/repro-test.sh [-h] [WORK_DIR]
#
#   WORK_DIR    where the builds go (default: build-repro); removed first
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
[ "${1:-}" = -h ] || [ "${1:-}" = --help ] && { usage; exit 0; }
cd "$(dirname "$0")/.."
source_dir=$PWD
work=${1:-build-repro}
case "$work" in /*) ;; *) work=$PWD/$work ;; esac
jobs=${CRAU_JOBS:-$(nproc)}

scripts/install-deps.sh build packaging repro

git rev-parse --verify -q HEAD >/dev/null || {
  echo "repro-test.sh: not a git checkout: no commit to take SOURCE_DATE_EPOCH from" >&2
  exit 2
}
epoch=$(git log -1 --format=%ct)

rm -rf "$work"
mkdir -p "$work"
# The second source: the files of the checkout (with any changes not yet
# committed, as the first build sees them) at another path, without .git.
copy=$work/elsewhere/crau-unpack-source
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -c -f - 2>/dev/null | tar -x -f - -C "$copy"

# build NAME SOURCE: configures, builds and packages SOURCE into $work/NAME
# twice over, as a normal tree (the .deb) and a static one (the tarball);
# the packages go to $work/NAME/out.
build() {
  local name=$1 source=$2 kind
  mkdir -p "$work/$name/out"
  for kind in deb static; do
    local tree=$work/$name/$kind options=()
    [ "$kind" = static ] && options=(-DCRAU_STATIC=ON)
    cmake -S "$source" -B "$tree" -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF "${options[@]}" >"$tree.log" 2>&1 &&
      cmake --build "$tree" -j "$jobs" >>"$tree.log" 2>&1 &&
      (cd "$tree" && cpack -B "$work/$name/cpack-$kind" >>"$tree.log" 2>&1) || {
      cat "$tree.log" >&2
      echo "repro-test.sh: the $kind build $name failed" >&2
      return 1
    }
    cp "$work/$name/cpack-$kind"/*.deb "$work/$name/cpack-$kind"/*.tar.gz \
      "$work/$name/out/" 2>/dev/null || true
  done
}

start=$SECONDS
(
  umask 0022
  unset SOURCE_DATE_EPOCH
  export LC_ALL=C.UTF-8 TZ=UTC
  build first "$source_dir"
)
echo "reproducible: first build done ($((SECONDS - start)) s)"
later=()
if command -v faketime >/dev/null; then
  later=(faketime -f +13h)
fi
(
  umask 0077
  export SOURCE_DATE_EPOCH=$epoch
  unset LC_ALL
  export LANG=zh_CN.UTF-8 TZ=Pacific/Chatham
  "${later[@]}" bash -c "$(declare -f build); work='$work' jobs='$jobs'; build second '$copy'"
)
echo "reproducible: second build done ($((SECONDS - start)) s)${later:+, 13 hours later by faketime}"

status=0
shopt -s nullglob
first=("$work"/first/out/*)
[ ${#first[@]} -eq 2 ] || {
  echo "repro-test.sh: expected a .deb and a .tar.gz, found: ${first[*]##*/}" >&2
  exit 1
}
for package in "${first[@]}"; do
  name=${package##*/}
  other=$work/second/out/$name
  if [ ! -f "$other" ]; then
    echo "FAIL: the second build made no $name" >&2
    status=1
  elif cmp -s "$package" "$other"; then
    echo "reproducible: $name ($(sha256sum <"$package" | cut -d ' ' -f 1))"
  else
    echo "FAIL: $name differs between the two builds:" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope --no-progress "$package" "$other" >&2 || true
    else
      cmp -l "$package" "$other" | head -n 20 >&2 || true
    fi
    status=1
  fi
done
exit "$status"
