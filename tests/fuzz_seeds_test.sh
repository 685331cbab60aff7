#!/bin/sh
# Usage: fuzz_seeds_test.sh MAKE_SEEDS SEEDS_DIR
# Fails unless SEEDS_DIR holds exactly the files that MAKE_SEEDS writes, byte
# for byte: a seed that no longer matches what it is named for, a seed no
# longer made, or a new one not committed. To bring them up to date, run
# MAKE_SEEDS on an empty directory and commit what it writes.
set -eu
made="$(mktemp -d)"
trap 'rm -rf "$made"' EXIT
"$1" "$made"
if ! diff -r "$2" "$made"; then
  echo "fuzz/seeds differ from what make_seeds writes (above)" >&2
  exit 1
fi
echo "ok: $(ls "$made" | wc -l) seeds"
