#!/usr/bin/env bash
# Installs what is missing, builds crau-unpack in Release mode into
# build-release/, and extracts the sample archive into a fresh sample-out/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build-release -j "$(nproc)"
rm -rf sample-out
mkdir sample-out
cd sample-out
../build-release/crau-unpack ../examples/sample-update.bin
ls -l
