#!/usr/bin/env bash
# Builds crau-unpack, its tests and its benchmark tools with each compiler
# that it supports on Debian 12 (g++ 11 and 12, clang 14 and 16), in a
# Release and in a RelWithDebInfo build, warnings as errors, each in a tree
# of its own (build-compilers/COMPILER-BUILDTYPE), and runs the unit tests
# there: the optimiser's warnings differ between the two. Installs the
# compilers first, where they are missing.
#
#   scripts/build-all-compilers.sh [COMPILER...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

compilers=("$@")
[ ${#compilers[@]} -eq 0 ] && compilers=(g++-11 g++-12 clang++-14 clang++-16)

scripts/install-deps.sh build tests compilers

for cxx in "${compilers[@]}"; do
  for type in Release RelWithDebInfo; do
    echo "== $cxx $type"
    dir="build-compilers/$cxx-$type"
    CXX="$cxx" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" \
      -DBUILD_TESTING=ON -DCRAU_BENCH=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
      >/dev/null
    cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || {
      cat "$dir/build.log" >&2
      echo "$cxx $type: the build failed" >&2
      exit 1
    }
    if grep -q 'warning:' "$dir/build.log"; then
      grep 'warning:' "$dir/build.log" >&2
      echo "$cxx $type: the build gave warnings" >&2
      exit 1
    fi
    "$dir/crau_unit_tests" --gtest_brief=1
  done
done
echo "built warning-free in Release and RelWithDebInfo with: ${compilers[*]}"
