#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds, the targets at the same time,
# each in libFuzzer's fork mode with a share of the cores. Each target keeps
# a working corpus outside git in fuzz/corpus-work/TARGET/, started from the
# committed seeds in fuzz/seeds/. Fails when any target reports a crash, a
# leak, a sanitizer finding, a timeout or running out of memory; the inputs
# are left in fuzz/corpus-work/artifacts-<time>/TARGET/.
#
#   fuzz/run.sh SECONDS [TARGET...]
#
# Environment: CRAU_FUZZ_BUILD, the build directory (default build-fuzz,
# configured here if it is not yet, with CRAU_FUZZ_CXX, default clang++-14);
# CRAU_FUZZ_WORKERS, the worker processes per target (default a third of
# the cores, at least 1); CRAU_FUZZ_WORK, the working directory for corpora,
# logs and findings (default fuzz/corpus-work).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -eq 0 ]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds="$1"
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_archive fuzz_extract)

build="${CRAU_FUZZ_BUILD:-build-fuzz}"
workers="${CRAU_FUZZ_WORKERS:-$(($(nproc) / 3))}"
[ "$workers" -lt 1 ] && workers=1

if [ ! -f "$build/CMakeCache.txt" ]; then
  cxx="${CRAU_FUZZ_CXX:-clang++-14}"
  CC="${cxx/clang++/clang}" CXX="$cxx" cmake -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRAU_FUZZ=ON -DBUILD_TESTING=OFF
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

work="${CRAU_FUZZ_WORK:-$root/fuzz/corpus-work}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
stamp="$(date +%Y%m%d-%H%M%S)"
artifacts="$work/artifacts-$stamp"

# Limits per input. Inputs stay small so that a run covers many; 10 s is far
# beyond any input's honest cost, as the extraction target caps what it
# writes. A legacy lzma header may declare a 4 GiB dictionary, which
# liblzma allocates whole (the decoders set no memory limit): that one
# malloc is allowed, while the resident memory stays capped.
common=(-max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=4400
  -print_final_stats=1)

# Symbolized reports; ThreadSanitizer builds need the symbols for their
# suppressions too.
if symbolizer="$(command -v llvm-symbolizer)"; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
  export TSAN_OPTIONS="external_symbolizer_path=$symbolizer${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
fi
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target" "$artifacts/$target" "$work/tmp/$target"
  echo "fuzzing $target for ${seconds}s with $workers workers"
  TMPDIR="$work/tmp/$target" "$build/fuzz/$target" "${common[@]}" \
    -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -artifact_prefix="$artifacts/$target/" \
    "$work/$target" "$root/fuzz/seeds" >"$work/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if ! wait "${pids[$i]}"; then
    echo "$target: libFuzzer exited with a failure" >&2
    status=1
  fi
  rm -rf "$work/tmp/$target"
  # The fork-mode summary: "#EXECS: cov: C ft: F corp: N exec/s: R
  # oom/timeout/crash: O/T/C time: Ss job: J dft_time: D".
  summary="$(grep -E '^#[0-9]+: cov:' "$work/$target.log" | tail -n 1 || true)"
  echo "$target: ${summary:-no summary, see $work/$target.log}"
  execs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$summary")"
  corpus_files="$(find "$work/$target" -type f | wc -l)"
  corpus_bytes="$(du -sb "$work/$target" | cut -f1)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$stamp" "$target" "$seconds" \
    "$workers" "${execs:-0}" "$corpus_files" "$corpus_bytes" \
    >>"$work/stats.tsv"
  found="$(find "$artifacts/$target" -type f | sort)"
  if [ -n "$found" ]; then
    echo "$target: $(wc -l <<<"$found") findings in $artifacts/$target/, first:" >&2
    head -n 5 <<<"$found" >&2
    # The report for the first one, replayed.
    "$build/fuzz/$target" "${common[@]}" "$(head -n 1 <<<"$found")" 2>&1 |
      grep -v '^INFO:' | head -n 60 >&2 || true
    status=1
  fi
done
find "$artifacts" -depth -type d -empty -delete
[ "$status" -eq 0 ] && echo "fuzzing: no findings"
exit "$status"
