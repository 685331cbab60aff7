#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite under
# CTest: once in a normal build (warnings as errors; with g++, Debian 12's
# default compiler, unless CXX says otherwise; its end-to-end tests and those
# labelled "threaded" again on one CPU and on two, and with hour-long
# progress ticks), once with AddressSanitizer and UndefinedBehaviorSanitizer,
# the tests labelled "threaded" once more under ThreadSanitizer, once in a
# static build (-DCRAU_STATIC=ON, which also tests its tarball against the
# normal build's executable); the hardening and the Debian package of a
# Release build of the tree that `git archive HEAD` gives; then runs each
# fuzz target for a minute; then the cross builds, tested under qemu; then
# the reproducible-build check. Last, it checks that the machine's dpkg
# architectures, apt sources and lists and installed packages are as they
# were but for the packages that scripts/install-deps.sh installs (or
# upgrades, as they need) for it.
# scripts/build-all-compilers.sh builds with each supported compiler.
#
#   scripts/test.sh [--quick]
#
#   --quick     the everyday loop: the normal build and its CTest suite alone
#               (what is missing of install-deps.sh's build and tests groups
#               installed first)
set -euo pipefail
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
[ "$*" != -h ] && [ "$*" != --help ] || { usage; exit 0; }
case "$*" in "" | --quick) ;; *) usage >&2; exit 2 ;; esac
cd "$(dirname "$0")/.."
. scripts/lib.sh
jobs="$(nproc)"

if [ "$*" = --quick ]; then
  scripts/install-deps.sh build tests
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build build -j "$jobs"
  exec ctest --test-dir build --output-on-failure -j "$jobs"
fi

# The packages that the command may install: the groups below (the cross
# compilers among them, which cross-build.sh installs where missing).
groups=(build tests packaging fuzz cross repro)
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
bash tests/machine_state_check.sh record "$state/before"
# The installed packages that the installs below upgrade, as they need.
export CRAU_APT_UPGRADES=$state/upgrades
: >"$CRAU_APT_UPGRADES"

scripts/install-deps.sh "${groups[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# threaded_binaries BUILD_DIR: the GoogleTest binaries of BUILD_DIR whose
# tests carry the label "threaded", one per line.
threaded_binaries() {
  ctest --test-dir "$1" -N -L threaded --show-only=json-v1 | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
print("\n".join(sorted({t["command"][0] for t in tests
                        if any(a.startswith("--gtest_filter")
                               for a in t["command"][1:])})))'
}
# The end-to-end tests and those labelled "threaded" once more on one CPU,
# where everything runs on the main thread, and on two, where two workers
# run beside the writers: what a small machine or a taskset gives the tool.
mapfile -t threaded < <(threaded_binaries build)
((${#threaded[@]} > 0)) || { echo "no tests labelled threaded" >&2; exit 1; }
for width in 1 2; do
  for binary in build/crau_e2e_tests "${threaded[@]}"; do
    shards "$width" "build/pinned-$width-${binary##*/}" "$binary"
  done
  echo "end-to-end and threaded tests on $width CPU(s) each: passed"
done
# The same tests with the engine's progress shown once an hour, so that a
# wait that ended by a timeout rather than a notification would hold them
# up: they take the time they take otherwise.
start="$(date +%s)"
for binary in "${threaded[@]}"; do
  CRAU_TEST_LONG_WAITS=1 timeout 900 "$binary" >build/long-waits.log 2>&1 ||
    { cat build/long-waits.log; exit 1; }
done
echo "threaded tests with hour-long progress ticks: passed in $(($(date +%s) - start)) s"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCRAU_SANITIZE=ON \
  -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# The code that runs on several threads, under ThreadSanitizer: the tests
# labelled "threaded" (the extraction's, and the replay of its fuzz seeds).
# Built with clang, which also checks the code's locking annotations
# (-Wthread-safety), in the library and the tests that it builds: those two
# programs alone, the rest of the tree being what the other builds test.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRAU_THREAD_SANITIZE=ON -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-tsan -j "$jobs" --target crau_threaded_tests fuzz_extract_replay
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure \
  -j "$jobs" -L threaded --no-tests=error

# A release's tree, as `git archive HEAD` writes it: files group-writable
# (0664), which the Debian package must not carry over. Its Release build's
# executable and Debian package are checked for their hardening, the
# package's modes and lintian (the hardening and debian_package tests).
if git rev-parse --verify -q HEAD >/dev/null; then
  rm -rf build-archive
  mkdir -p build-archive/src
  git archive HEAD | tar -x -p -C build-archive/src
  chmod -R g+w build-archive/src
  cmake -S build-archive/src -B build-archive/build -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build build-archive/build -j "$jobs"
  ctest --test-dir build-archive/build --output-on-failure --no-tests=error \
    -R '^(hardening|debian_package)$'
else
  echo "not a git checkout: no release tree of git archive to test"
fi

cmake -S . -B build-static -DCMAKE_BUILD_TYPE=Release -DCRAU_STATIC=ON \
  -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCRAU_REFERENCE_UNPACK="$PWD/build/crau-unpack"
cmake --build build-static -j "$jobs"
ctest --test-dir build-static --output-on-failure -j "$jobs"

# The libFuzzer targets, built with clang and run for about a minute each (the
# targets at the same time); any crash, leak, sanitizer report, timeout or
# running out of memory fails the run.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRAU_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_archive fuzz_extract
CRAU_FUZZ_BUILD=build-fuzz fuzz/run.sh 60

# Cross builds with Debian's cross compilers, against sysroots of Debian's
# packages of each architecture that cross-build.sh unpacks into the tree,
# tested under qemu-user-static: arm64, i386 for 32 bits (an image past
# 4 GiB among the end-to-end tests) and s390x, big-endian. The arm64 tree is
# a static build: its tests are built as in the others (only the tool is
# linked statically, and the end-to-end tests run that executable), and its
# tarball is run under qemu with an empty environment against the tool
# linked the usual way; i386 and s390x test the tool linked to the
# sysroot's shared libraries.
scripts/cross-build.sh arm64 build-cross-arm64 -DCRAU_STATIC=ON
scripts/cross-test.sh arm64 build-cross-arm64
ctest --test-dir build-cross-arm64 --output-on-failure --no-tests=error \
  -R '^static_tarball$'
for arch in i386 s390x; do
  scripts/cross-build.sh "$arch" "build-cross-$arch"
  scripts/cross-test.sh "$arch" "build-cross-$arch"
done

# The Debian package and the static tarball, built twice in different
# directories, times of day, umasks, locales and time zones: the same bytes.
scripts/repro-test.sh build-repro

bash tests/machine_state_check.sh compare "$state/before" \
  --upgrades "$CRAU_APT_UPGRADES" $(scripts/install-deps.sh --list "${groups[@]}")
