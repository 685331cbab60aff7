#!/usr/bin/env bash
# Times crau-unpack on archives of several shapes against the machine's floor
# and against a shell's way of doing the same work, and prints one table row
# per shape, SHA setting, CPU count and rested or unrested run:
#
#   tool   crau-unpack ARCHIVE in a fresh empty directory: wall time, CPU
#          time (user+sys) and peak RSS (GNU time)
#   floor  what crau-bounds --no-writes reports as (b'), all the CPU work of
#          the extraction, the image digests with it, on all the usable CPUs
#          at once, or as (a), the largest image's digest on one core, where
#          that is longer
#   xargs  the same binary once per partition, as a shell script would run
#          it: crau-unpack -l ARCHIVE, the names on its lines, then
#          xargs -P N -I{} crau-unpack -d {} ARCHIVE with N the row's CPUs,
#          in a fresh empty directory, the listing included in the time
#   unord  with BENCH_UNORDERED=1, crau-unordered ARCHIVE
#          (bench/unordered_extract.cc): an extraction with no order, no
#          budget and no engine, one thread per CPU each taking the next
#          partition whole; what many small partitions cost beyond the
#          floor when nothing holds their order (slow on a few large ones)
#
# The shapes are those of make-realistic-archive (few-large: five partitions,
# one of more than half; many-mid: 200 of 2-8 MiB; phone: a phone's 30 in
# name order, four file systems of 0.36-1.2 GiB; tiny: 1,000 of 4-200 KiB;
# many-ops: 100,000 operations of 4-16 KiB), and phone and many-mid again
# with their partitions large-first and large-last. The SHA settings: sha
# (OpenSSL's SHA extensions in use where the CPU has them) and masked
# (OPENSSL_ia32cap=":~0x20000000"). The CPU counts: all, or K for
# `taskset -c 0-(K-1)` (2: taskset -c 0,1; 1: taskset -c 0). crau-bounds and
# every run of a row go under the row's setting and taskset.
#
# A virtual machine may hand a run that follows another the pages the last
# one freed, which are much faster to write into than the fresh pages a run
# on a quiet machine gets; so each row's series takes BENCH_RUNS rounds of:
# the tool rested (after BENCH_REST s of sleep), the tool unrested (straight
# after), the floor, xargs rested, xargs unrested, unord rested and
# unrested. Wall and CPU figures are
# medians, peak RSS the highest; the floor is the same for both rows. Every
# run must end with status 0 and leave one image per partition, or the bench
# stops with its standard error shown.
#
# Builds a Release tree of its own, writes the archives (unless
# BENCH_ARCHIVE_DIR) and the images into a scratch directory and removes it
# at the end. Not part of the test suite.
#
# Environment:
#   BENCH_SHAPES="few-large many-mid phone tiny many-ops"
#   BENCH_ORDERS="large-first large-last"   the orders phone and many-mid
#                        (where in BENCH_SHAPES) get besides the natural one;
#                        "" skips them
#   BENCH_SETTINGS="sha masked"
#   BENCH_CPUS="all 2 1" counts above nproc are skipped
#   BENCH_RUNS=3         rounds of each row's series
#   BENCH_FLOOR_RUNS=$BENCH_RUNS   the first rounds that run the floor too
#   BENCH_REST=15        seconds of sleep before each rested run; 0 makes
#                        only unrested runs
#   BENCH_XARGS=1        0 skips the xargs runs; they are skipped anyway for
#                        archives of more than BENCH_XARGS_MAX_PARTS=5000
#                        partitions
#   BENCH_UNORDERED=0    1 times crau-unordered too
#   BENCH_SCALE=1        sizes of the archives, as a fraction of the full
#                        ones: few-large gets 4 x SCALE GiB, phone 3.85 x
#                        SCALE GiB, many-mid, tiny and many-ops SCALE times
#                        their partitions or operations (0.05 for a quick run)
#   BENCH_XZ_PRESET=6    xz preset of the generated archives
#   BENCH_UNPACK=        a crau-unpack executable to time (tool and xargs)
#                        instead of the tree's own; the floor still comes
#                        from the tree
#   BENCH_ARCHIVE_DIR=   a directory to keep the archives in, SHAPE.bin or
#                        SHAPE-ORDER.bin, each with the generator's arguments
#                        beside it (.args): a later run with the same ones
#                        uses them instead of generating them again
#   BENCH_KEEP=0         1 keeps the scratch directory (its path is printed)
#   BENCH_BUILD_DIR=<repo>/build-shapes-bench   BENCH_TMP=${TMPDIR:-/tmp}
set -euo pipefail

if [[ $# -gt 0 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
build="${BENCH_BUILD_DIR:-$root/build-shapes-bench}"
shapes="${BENCH_SHAPES:-few-large many-mid phone tiny many-ops}"
orders="${BENCH_ORDERS-large-first large-last}"
settings="${BENCH_SETTINGS:-sha masked}"
cpu_counts="${BENCH_CPUS:-all 2 1}"
runs="${BENCH_RUNS:-3}"
floor_runs="${BENCH_FLOOR_RUNS:-$runs}"
rest="${BENCH_REST:-15}"
use_xargs="${BENCH_XARGS:-1}"
xargs_max_parts="${BENCH_XARGS_MAX_PARTS:-5000}"
use_unordered="${BENCH_UNORDERED:-0}"
scale="${BENCH_SCALE:-1}"
preset="${BENCH_XZ_PRESET:-6}"
archive_dir="${BENCH_ARCHIVE_DIR:-}"
keep="${BENCH_KEEP:-0}"
jobs="$(nproc)"

fail() {
  echo "shapes_bench.sh: $*" >&2
  exit 1
}

if [[ ! -x /usr/bin/time ]]; then
  fail "needs /usr/bin/time (GNU time)"
fi
for setting in $settings; do
  [[ "$setting" == sha || "$setting" == masked ]] ||
    fail "unknown setting $setting in BENCH_SETTINGS"
done
for count in $cpu_counts; do
  [[ "$count" == all || "$count" =~ ^[1-9][0-9]*$ ]] ||
    fail "unknown CPU count $count in BENCH_CPUS"
done
for order in $orders; do
  [[ "$order" == large-first || "$order" == large-last ]] ||
    fail "unknown order $order in BENCH_ORDERS"
done
awk -v s="$scale" 'BEGIN { exit !(s > 0) }' || fail "BENCH_SCALE must be above 0"
[[ "$runs" =~ ^[1-9][0-9]*$ && "$floor_runs" =~ ^[1-9][0-9]*$ ]] ||
  fail "BENCH_RUNS and BENCH_FLOOR_RUNS must be 1 or more"

# The archives, as SHAPE or SHAPE/ORDER.
entries=()
for shape in $shapes; do
  case "$shape" in
  few-large | tiny | many-ops) entries+=("$shape") ;;
  many-mid | phone)
    entries+=("$shape")
    for order in $orders; do entries+=("$shape/$order"); done
    ;;
  *) fail "unknown shape $shape in BENCH_SHAPES" ;;
  esac
done
((${#entries[@]} > 0)) || fail "no shapes in BENCH_SHAPES"

# count_of FULL MIN: FULL x the scale, rounded, at least MIN.
count_of() {
  awk -v f="$1" -v s="$scale" -v m="$2" 'BEGIN {
    n = int(f * s + 0.5); if (n < m) n = m; print n }'
}

# generator_args ENTRY: make-realistic-archive's arguments for ENTRY, but
# the output.
generator_args() {
  local shape="${1%/*}" order="natural"
  [[ "$1" == */* ]] && order="${1#*/}"
  local args="--shape $shape --order $order --xz-preset $preset"
  case "$shape" in
  few-large) args+=" --gib $(awk -v s="$scale" 'BEGIN { print 4 * s }')" ;;
  phone)
    if [[ "$scale" != 1 ]]; then
      args+=" --gib $(awk -v s="$scale" 'BEGIN { print 3.8487 * s }')"
    fi
    ;;
  many-mid) args+=" --count $(count_of 200 1)" ;;
  tiny) args+=" --count $(count_of 1000 1)" ;;
  many-ops) args+=" --count $(count_of 100000 3)" ;;
  esac
  echo "$args"
}

# image_mib ENTRY: about the MiB of images of ENTRY's archive.
image_mib() {
  local full
  case "${1%/*}" in
  few-large) full=4096 ;;
  phone) full=3941 ;;
  many-mid) full=1000 ;;
  tiny) full=55 ;;
  many-ops) full=977 ;;
  esac
  awk -v f="$full" -v s="$scale" 'BEGIN { printf "%d", f * s + 1 }'
}

# archive_name ENTRY: the archive's file name.
archive_name() { echo "${1//\//-}.bin"; }

scratch="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/crau-shapes-bench.XXXXXX")"
cleanup() {
  cd /
  if [[ "$keep" == 1 ]]; then
    echo "shapes_bench.sh: scratch kept in $scratch" >&2
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
[[ -n "$archive_dir" ]] || archive_dir="$scratch/archives"
mkdir -p "$archive_dir"
archive_dir="$(realpath "$archive_dir")"

# Both spellings of "no tests", so that the tree builds whichever the
# project's CMakeLists reads.
if ! {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCRAU_BENCH=ON \
    -DCRAU_TESTS=OFF -DBUILD_TESTING=OFF --no-warn-unused-cli &&
    cmake --build "$build" -j "$jobs" \
      --target crau-unpack make-realistic-archive crau-bounds crau-unordered
} >"$scratch/build.txt" 2>&1; then
  tail -n 40 "$scratch/build.txt" >&2
  fail "the build in $build failed"
fi
unpack="${BENCH_UNPACK:-$build/crau-unpack}"
[[ -x "$unpack" ]] || fail "$unpack is not an executable"
unpack="$(realpath "$unpack")"
bounds="$build/bench/crau-bounds"
unordered="$build/bench/crau-unordered"
make_archive="$build/bench/make-realistic-archive"

# The archives still to generate store some 55% of their images; a run's
# images take the largest archive's size; 1 GiB to spare. Where the archives
# go to another file system, each gets its own check.
archive_kib=0
largest_kib=0
for entry in "${entries[@]}"; do
  kib=$(($(image_mib "$entry") * 1024))
  if ((kib > largest_kib)); then largest_kib=$kib; fi
  path="$archive_dir/$(archive_name "$entry")"
  if [[ ! -f "$path" || "$(cat "$path.args" 2>/dev/null)" != "$(generator_args "$entry")" ]]; then
    archive_kib=$((archive_kib + kib * 55 / 100))
  fi
done
out_kib=$((largest_kib + 1048576))
free_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
if [[ "$(stat -c %d "$scratch")" == "$(stat -c %d "$archive_dir")" ]]; then
  checks=("$scratch $((out_kib + archive_kib))")
else
  checks=("$scratch $out_kib" "$archive_dir $archive_kib")
fi
for check in "${checks[@]}"; do
  read -r dir need_kib <<<"$check"
  have_kib="$(free_kib "$dir")"
  if ((have_kib < need_kib)); then
    fail "$dir has $((have_kib / 1024)) MiB free, needs about" \
      "$((need_kib / 1024)) MiB (set BENCH_TMP, BENCH_ARCHIVE_DIR or BENCH_SCALE)"
  fi
done

echo "crau-unpack shapes benchmark, commit $(bench_commit "$root")"
if [[ -n "${BENCH_UNPACK:-}" ]]; then
  echo "timing $unpack (the floor comes from the tree's commit)"
fi
bench_machine
echo "scratch: $scratch ($(df -Ph "$scratch" | awk 'NR == 2 { print $1 ", " $4 " free" }'))"
echo "medians of $runs runs, $floor_runs of the floor; rest $rest s; scale $scale;"
echo "the archives are read from the page cache"
echo

# The names of the partitions from the lines of crau-unpack -l: all but the
# start message (the first line), the end message (the last) and the empty
# lines.
names_filter='NR == 1 && /^开始解析/ { next }
$0 == "" { next }
{ if (n++) print last; last = $0 }
END { if (n && last !~ /^解析.*文件完成。$/) print last }'
# The shell's way: bash -c "$shell_way" bash UNPACK ARCHIVE N FILTER.
shell_way='set -o pipefail
"$1" -l "$2" | awk "$4" | xargs -d "\n" -P "$3" -I{} "$1" -d {} "$2" >/dev/null'

out_dir="$scratch/out"
archive=""  # the archive of the runs
parts=0     # its partitions
n_cpus=0    # the CPUs of the row, for xargs -P

# timed FILE WHAT PREFIX...: runs the tool (WHAT tool), the shell's way
# (WHAT xargs) or crau-unordered (WHAT unordered) after PREFIX (e.g. taskset -c 0) in a fresh empty directory
# $out_dir; checks that it ended with status 0 and wrote an image per
# partition; appends "wall cpu rss_mib steal" to FILE. The wall time is
# taken around GNU time, whose own is in hundredths.
timed() {
  local file="$1" what="$2" status=0 steal_before start end images
  shift 2
  rm -rf "$out_dir"
  sync
  mkdir -p "$out_dir"
  cd "$out_dir"
  steal_before="$(steal_seconds)"
  start="${EPOCHREALTIME/,/.}"
  if [[ "$what" == tool || "$what" == unordered ]]; then
    local program="$unpack"
    [[ "$what" == unordered ]] && program="$unordered"
    /usr/bin/time -f '%U %S %M' -o "$scratch/time.txt" \
      "$@" "$program" "$archive" >"$scratch/stdout.txt" \
      2>"$scratch/stderr.txt" || status=$?
  else
    /usr/bin/time -f '%U %S %M' -o "$scratch/time.txt" \
      "$@" bash -c "$shell_way" bash "$unpack" "$archive" "$n_cpus" \
      "$names_filter" >"$scratch/stdout.txt" 2>"$scratch/stderr.txt" ||
      status=$?
  fi
  end="${EPOCHREALTIME/,/.}"
  cd "$scratch"
  if ((status != 0)); then
    echo "shapes_bench.sh: $what run on $archive failed with status $status:" >&2
    cat "$scratch/stderr.txt" >&2
    exit 1
  fi
  images="$(find "$out_dir" -maxdepth 1 -name '*.img' | wc -l)"
  if ((images != parts)); then
    echo "shapes_bench.sh: $what run on $archive wrote $images images of $parts" >&2
    cat "$scratch/stderr.txt" >&2
    exit 1
  fi
  awk -v t0="$start" -v t1="$end" -v st0="$steal_before" \
    -v st1="$(steal_seconds)" '{
    printf "%.3f %.2f %.1f %.1f\n", t1 - t0, $1 + $2, $3 / 1024, st1 - st0 }' \
    "$scratch/time.txt" >>"$file"
  tail -n 1 "$file" | awk -v l="$(basename "$file" .txt | sed 's/^[0-9]*-//')" '{
    printf "   %-22s wall %7s s, CPU %7s s, peak RSS %6s MiB, steal %s s\n",
      l ":", $1, $2, $3, $4 }'
}

# rested_and_unrested FILE_PREFIX WHAT PREFIX...: a rested run (unless
# BENCH_REST=0) and an unrested one of timed.
rested_and_unrested() {
  local key="$1" what="$2"
  shift 2
  if ((rest > 0)); then
    rm -rf "$out_dir"
    sync
    sleep "$rest"
    timed "$key-$what-rested.txt" "$what" "$@"
  fi
  timed "$key-$what-unrested.txt" "$what" "$@"
}

# floor_run FILE PREFIX...: crau-bounds --no-writes after PREFIX; appends
# "floor a b_all_cpus" to FILE.
floor_run() {
  local file="$1"
  shift
  "$@" "$bounds" --runs 1 --no-writes "$archive" "$scratch" \
    >"$scratch/bounds.txt" 2>"$scratch/bounds-summary.txt" || {
    cat "$scratch/bounds-summary.txt" >&2
    fail "crau-bounds failed on $archive"
  }
  awk '$1 == "a" { a = $2 } $1 == "b_all_cpus" { b = $2 } END {
    printf "%.3f %.3f %.3f\n", (a > b) ? a : b, a, b }' \
    "$scratch/bounds.txt" >>"$file"
  tail -n 1 "$file" | awk '{
    printf "   %-22s %7s s (a %s s, b\x27 %s s)\n", "floor:", $1, $2, $3 }'
}

# stats FILE: "median_wall median_cpu max_rss median_steal", "- - - -" if
# FILE is missing.
stats() {
  if [[ ! -s "$1" ]]; then
    echo "- - - -"
    return
  fi
  awk -v w="$(median_of "$1" 1)" -v c="$(median_of "$1" 2)" \
    -v st="$(median_of "$1" 4)" '$3 > m { m = $3 } END {
    printf "%.3f %.2f %.1f %.1f\n", w, c, m, st }' "$1"
}

conditions="unrested"
((rest > 0)) && conditions="rested unrested"
rows=()
summaries=()
index=0
for entry in "${entries[@]}"; do
  index=$((index + 1))
  archive="$archive_dir/$(archive_name "$entry")"
  args="$(generator_args "$entry")"
  if [[ -f "$archive" && "$(cat "$archive.args" 2>/dev/null)" == "$args" ]]; then
    echo "== $entry: $archive, made before"
  else
    echo "== $entry: make-realistic-archive $args"
    rm -f "$archive" "$archive.args"
    # shellcheck disable=SC2086
    "$make_archive" $args "$archive.partial" 2>"$scratch/make.txt" || {
      tr '\r' '\n' <"$scratch/make.txt" | tail -n 5 >&2
      fail "make-realistic-archive failed"
    }
    tr '\r' '\n' <"$scratch/make.txt" |
      grep -v -e ' operations, ' -e '^  partition ' -e '^$' | sed 's/^/   /'
    mv "$archive.partial" "$archive"
    echo "$args" >"$archive.args"
  fi
  cat "$archive" >/dev/null
  "$unpack" -l "$archive" | awk "$names_filter" >"$scratch/names.txt"
  parts="$(wc -l <"$scratch/names.txt")"
  ((parts > 0)) || fail "crau-unpack -l $archive lists no partitions"
  summaries+=("$entry|$parts|$(stat -c %s "$archive")")
  xargs_here="$use_xargs"
  if [[ "$xargs_here" != 0 ]] && ((parts > xargs_max_parts)); then
    echo "   (no xargs runs: $parts partitions)"
    xargs_here=0
  fi

  for setting in $settings; do
    if [[ "$setting" == masked ]]; then
      export OPENSSL_ia32cap=":~0x20000000"
    else
      unset OPENSSL_ia32cap
    fi
    for count in $cpu_counts; do
      prefix=()
      if [[ "$count" == all ]]; then
        n_cpus="$jobs"
      else
        if ((count > jobs)); then
          echo "   (no runs on $count CPUs: nproc is $jobs)"
          continue
        fi
        n_cpus="$count"
        prefix=(taskset -c "0-$((count - 1))")
      fi
      echo "== $entry, $setting, $count CPUs"
      key="$scratch/$index-$setting-$count"
      rm -f "$key"-*.txt
      for ((run = 1; run <= runs; ++run)); do
        rested_and_unrested "$key" tool "${prefix[@]}"
        if ((run <= floor_runs)); then
          floor_run "$key-floor.txt" "${prefix[@]}"
        fi
        if [[ "$xargs_here" != 0 ]]; then
          rested_and_unrested "$key" xargs "${prefix[@]}"
        fi
        if [[ "$use_unordered" == 1 ]]; then
          rested_and_unrested "$key" unordered "${prefix[@]}"
        fi
      done
      rm -rf "$out_dir"
      sync
      floor="$(median_of "$key-floor.txt" 1)"
      by="$(awk -v a="$(median_of "$key-floor.txt" 2)" \
        -v b="$(median_of "$key-floor.txt" 3)" 'BEGIN { print (a > b) ? "a" : "b\x27" }')"
      for condition in $conditions; do
        read -r w cpu rss steal < <(stats "$key-tool-$condition.txt")
        read -r xw _ _ _ < <(stats "$key-xargs-$condition.txt")
        read -r uw _ _ _ < <(stats "$key-unordered-$condition.txt")
        rows+=("$entry|$setting|$count|$condition|$w|$floor|$by|$xw|$uw|$cpu|$rss|$steal")
      done
    done
  done
  [[ -n "${BENCH_ARCHIVE_DIR:-}" ]] || rm -f "$archive"
done
echo

echo "== results"
echo
echo "archives (MiB of the archive file)"
for summary in "${summaries[@]}"; do
  IFS='|' read -r entry parts bytes <<<"$summary"
  printf '   %-22s %6s partitions %9.1f MiB\n' "$entry" "$parts" \
    "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')"
done
echo
echo "tool: crau-unpack ARCHIVE; floor: max(b', a) of crau-bounds (by: which);"
echo "xargs: crau-unpack -l, then crau-unpack -d NAME for each name, xargs -P CPUs;"
echo "unord: crau-unordered ARCHIVE (BENCH_UNORDERED=1), no order, no engine;"
echo "walls in s, medians of $runs; CPU: the tool's user+sys s; RSS: the tool's"
echo "peak MiB; steal: CPU time the host took from the machine during the tool's runs"
printf '%-22s %-6s %4s %-8s %8s %8s %-2s %8s %8s %8s %8s %8s %8s %8s %7s\n' \
  shape SHA CPUs run tool floor by tool/fl xargs tool/xa unord tool/un "CPU" \
  "RSS" steal
for row in "${rows[@]}"; do
  IFS='|' read -r entry setting count condition w floor by xw uw cpu rss steal <<<"$row"
  awk -v e="$entry" -v s="$setting" -v n="$count" -v c="$condition" -v w="$w" \
    -v f="$floor" -v by="$by" -v xw="$xw" -v uw="$uw" -v cpu="$cpu" \
    -v rss="$rss" -v st="$steal" 'BEGIN {
      rf = (f > 0) ? sprintf("%.3f", w / f) : "-"
      rx = (xw != "-" && xw > 0) ? sprintf("%.3f", w / xw) : "-"
      ru = (uw != "-" && uw > 0) ? sprintf("%.3f", w / uw) : "-"
      printf "%-22s %-6s %4s %-8s %8.3f %8.3f %-2s %8s %8s %8s %8s %8s %8.2f %8.1f %7s\n",
        e, s, n, c, w, f, by, rf, xw, rx, uw, ru, cpu, rss, st
    }'
done
