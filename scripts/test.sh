#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite under
# CTest: once in a normal build (warnings as errors; with g++, Debian 12's
# default compiler, unless CXX says otherwise), once with AddressSanitizer
# and UndefinedBehaviorSanitizer, the extraction's tests once more under
# ThreadSanitizer, once in a static build (-DCRAU_STATIC=ON,
# which also tests its tarball against the normal build's executable); then
# runs each fuzz target for a minute. scripts/build-all-compilers.sh builds
# with each supported compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/install-deps.sh build tests packaging fuzz

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCRAU_SANITIZE=ON \
  -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# The code that runs on several threads, under ThreadSanitizer: the
# extraction's unit tests and the replay of the fuzz seeds. Built with clang,
# which also checks the code's locking annotations (-Wthread-safety).
CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRAU_THREAD_SANITIZE=ON -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-tsan -j "$jobs" --target crau_unit_tests fuzz_extract_replay
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure \
  -j "$jobs" -R '^(Engine|DumpPart|DataForOp)\.|^fuzz_replay_fuzz_extract$'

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
