#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite under
# CTest: once in a normal build (warnings as errors), once with AddressSanitizer
# and UndefinedBehaviorSanitizer; then runs each fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCRAU_SANITIZE=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# The libFuzzer targets, built with clang and run for about a minute each (the
# targets at the same time); any crash, leak, sanitizer report, timeout or
# running out of memory fails the run.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRAU_FUZZ=ON -DCRAU_TESTS=OFF \
  -DCRAU_BENCH=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_archive fuzz_extract
CRAU_FUZZ_BUILD=build-fuzz fuzz/run.sh 60
