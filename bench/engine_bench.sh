#!/usr/bin/env bash
# Measures crau-unpack on a realistic archive against the machine's bounds on
# extracting it, with OpenSSL's use of the SHA extensions on and masked
# (OPENSSL_ia32cap=":~0x20000000"):
#
#   (a) the largest image's SHA-256 on one core
#   (b) all the CPU work of the extraction on one thread, over the usable CPUs
#   (b') the same work on all the usable CPUs at once, in no order (where a
#       CPU slows down while the others are busy, what no schedule beats)
#   (c) writing the images' bytes to the same disk, the best of ordinary
#       writes (as the tool does) and direct ones (O_DIRECT, 1 MiB aligned),
#       one file after the other or all at once; each way is reported
#   (d) all the image digests one after the other on one core
#
# For each setting it runs crau-bounds, then crau-unpack in a fresh directory
# on all CPUs, under `taskset -c 0` and under `taskset -c 0,1`, and prints
# wall time, CPU time, peak RSS, MiB/s, the speedups and the ratios to the
# targets: wall <= 1.15 x max(a, b, c); speedup over one core >= 0.8 x CPUs
# until (a) or (c) binds; peak RSS <= 64 MiB + 16 MiB per worker.
#
# A virtual machine may hand a run that follows another the pages the last
# one freed, which are much faster to write into than the fresh pages a run
# on a quiet machine gets. So every timed run is made twice: rested, after
# BENCH_REST seconds of sleep, and unrested, straight after the run before.
# Wall and CPU figures are medians of the runs; peak RSS is the highest.
#
# Then each disk of BENCH_DISKS gets the same archive three ways: by the
# tree's build, and by builds of it that write every image the ordinary way
# only and the direct way only (-DCRAU_FORCE_WRITES), rested and unrested,
# the three taking turns run by run;
# the tool's way should be within 1.05 of the better forced one. Unless
# BENCH_COLD=0, the tree's build also runs with the archive dropped from the
# page cache before each run (dd iflag=nocache), and unless BENCH_AGAIN=0,
# into the directory of a run before, whose images it writes over.
#
# Then, unless BENCH_CHAIN=0, an archive of the same size whose operations
# are mostly stored raw (make-realistic-archive --raw), so that with the SHA
# extensions masked the largest image's digest (a) is what the extraction
# waits for: the tool should be within 1.08 of (a) there.
#
# Then, unless BENCH_SMALL=0, archives of many small partitions and of many
# small operations (bench/make_bench_archive.cc) are timed on all CPUs and
# under `taskset -c 0`, one run of each in turn, unrested: all CPUs should be
# no slower than one.
#
# Builds a Release tree of its own and writes the archives and images into a
# scratch directory, removed at the end. Not part of the test suite.
#
# Environment:
#   BENCH_GIB=4          GiB of images in the archive (fractions allowed)
#   BENCH_RUNS=3         runs of every measurement on all CPUs and of the
#                        small-work archives
#   BENCH_ONE_CORE_RUNS=$BENCH_RUNS   runs under taskset -c 0 and -c 0,1
#   BENCH_BOUNDS_RUNS=$BENCH_RUNS     runs of crau-bounds
#   BENCH_REST=15        seconds of rest before each rested run; 0 makes
#                        only unrested runs
#   BENCH_ONE_CORE=1     0 skips the runs under taskset
#   BENCH_SETTINGS="sha masked"   the SHA settings to measure
#   BENCH_SMALL=1        0 skips the small-work archives
#   BENCH_SMALL_PARTS=1000  BENCH_SMALL_OPS=100000   their sizes
#   BENCH_UNPACK=        a crau-unpack executable to time instead of the
#                        tree's own (to compare two builds on one archive)
#   BENCH_XZ_PRESET=6    xz preset of the generated archive
#   BENCH_ARCHIVE=       an archive made by make-realistic-archive to use
#                        instead of generating one
#   BENCH_DISKS="plain throttled tmpfs loop" (as root; "plain" otherwise)
#                        the disks on which the ways of writing are compared:
#                        the scratch directory's own, the same with direct
#                        writes throttled (cgroup v1 blkio), a tmpfs, an ext4
#                        file system in a loop file; "" skips the comparison
#   BENCH_DISK_SETTINGS="sha"   the SHA settings of the comparison
#   BENCH_DISK_RUNS=$BENCH_RUNS  runs of each way on each disk
#   BENCH_THROTTLE_BPS=300000000  the throttled disk's write bytes per second
#   BENCH_COLD=1         0 skips the runs with the archive out of the page
#                        cache
#   BENCH_AGAIN=1        0 skips the runs over the images of a run before
#   BENCH_CHAIN=1        0 skips the archive whose largest digest binds
#   BENCH_CHAIN_RAW=70   the percentage of its operations stored raw
#   BENCH_CHAIN_ARCHIVE= such an archive to use instead of generating one
#   BENCH_BUILD_DIR=<repo>/build-engine-bench   BENCH_TMP=${TMPDIR:-/tmp}
set -euo pipefail

if [[ $# -gt 0 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
build="${BENCH_BUILD_DIR:-$root/build-engine-bench}"
gib="${BENCH_GIB:-4}"
runs="${BENCH_RUNS:-3}"
one_core_runs="${BENCH_ONE_CORE_RUNS:-$runs}"
bounds_runs="${BENCH_BOUNDS_RUNS:-$runs}"
rest="${BENCH_REST:-15}"
one_core="${BENCH_ONE_CORE:-1}"
settings="${BENCH_SETTINGS:-sha masked}"
small="${BENCH_SMALL:-1}"
small_parts="${BENCH_SMALL_PARTS:-1000}"
small_ops="${BENCH_SMALL_OPS:-100000}"
preset="${BENCH_XZ_PRESET:-6}"
if [[ "$(id -u)" == 0 ]]; then
  disks="${BENCH_DISKS-plain throttled tmpfs loop}"
else
  disks="${BENCH_DISKS-plain}"
fi
disk_settings="${BENCH_DISK_SETTINGS:-sha}"
disk_runs="${BENCH_DISK_RUNS:-$runs}"
throttle_bps="${BENCH_THROTTLE_BPS:-300000000}"
cold="${BENCH_COLD:-1}"
again="${BENCH_AGAIN:-1}"
chain="${BENCH_CHAIN:-1}"
chain_raw="${BENCH_CHAIN_RAW:-70}"
jobs="$(nproc)"

if [[ ! -x /usr/bin/time ]]; then
  echo "engine_bench.sh: needs /usr/bin/time (GNU time)" >&2
  exit 1
fi

# Both spellings of "no tests", so that the tree builds whichever the
# project's CMakeLists reads.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCRAU_BENCH=ON \
  -DCRAU_TESTS=OFF -DBUILD_TESTING=OFF --no-warn-unused-cli >/dev/null
cmake --build "$build" -j "$jobs" \
  --target crau-unpack make-realistic-archive make-bench-archive crau-bounds \
  >/dev/null
# The same sources, writing every image one way only.
if [[ -n "$disks" ]]; then
  for way in ordinary direct; do
    cmake -S "$root" -B "$build-$way" -DCMAKE_BUILD_TYPE=Release \
      -DCRAU_FORCE_WRITES="$way" -DCRAU_TESTS=OFF -DBUILD_TESTING=OFF \
      --no-warn-unused-cli >/dev/null
    cmake --build "$build-$way" -j "$jobs" --target crau-unpack >/dev/null
  done
fi
unpack="${BENCH_UNPACK:-$build/crau-unpack}"
if [[ ! -x "$unpack" ]]; then
  echo "engine_bench.sh: $unpack is not an executable" >&2
  exit 1
fi
unpack="$(realpath "$unpack")"
bounds="$build/bench/crau-bounds"
make_archive="$build/bench/make-realistic-archive"
make_small="$build/bench/make-bench-archive"

scratch="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/crau-engine-bench.XXXXXX")"
blkio_group=/sys/fs/cgroup/blkio/crau-engine-bench
cleanup() {
  cd /
  local mounted
  for mounted in "$scratch/tmpfs" "$scratch/loop"; do
    mountpoint -q "$mounted" 2>/dev/null && umount "$mounted"
  done
  [[ -d "$blkio_group" ]] && rmdir "$blkio_group" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# The archive stores some 45% of the images; the images of one run and, at
# other times, the bounds' files take the images' size; 1 GiB to spare.
if [[ -n "${BENCH_ARCHIVE:-}" ]]; then
  need_kib="$(awk -v g="$gib" 'BEGIN { printf "%d", (g + 1) * 1048576 }')"
else
  need_kib="$(awk -v g="$gib" 'BEGIN { printf "%d", (g * 1.5 + 1) * 1048576 }')"
fi
# The archive whose largest digest binds stores some 80% of its images.
if [[ "$chain" != 0 && -z "${BENCH_CHAIN_ARCHIVE:-}" ]]; then
  need_kib="$(awk -v n="$need_kib" -v g="$gib" 'BEGIN { printf "%d", n + g * 0.85 * 1048576 }')"
fi
free_kib="$(df -Pk "$scratch" | awk 'NR == 2 { print $4 }')"
if ((free_kib < need_kib)); then
  echo "engine_bench.sh: $scratch has $((free_kib / 1024)) MiB free, needs" \
    "about $((need_kib / 1024)) MiB for $gib GiB of images" \
    "(set BENCH_TMP or BENCH_GIB)" >&2
  exit 1
fi

echo "crau-unpack engine benchmark, commit $(bench_commit "$root")"
if [[ -n "${BENCH_UNPACK:-}" ]]; then
  echo "timing $unpack (the bounds come from the tree's commit)"
fi
bench_machine
echo "scratch: $scratch ($(df -Ph "$scratch" | awk 'NR == 2 { print $1 ", " $4 " free" }'))"
echo "medians of $runs runs on all CPUs, $one_core_runs under taskset, $bounds_runs of the bounds; rest $rest s;"
echo "the archive is read from the page cache"
echo

if [[ -n "${BENCH_ARCHIVE:-}" ]]; then
  archive="$BENCH_ARCHIVE"
  echo "== archive: $archive"
else
  archive="$scratch/realistic.bin"
  echo "== make-realistic-archive --gib $gib --xz-preset $preset"
  "$make_archive" --gib "$gib" --xz-preset "$preset" "$archive" 2>&1 |
    tr '\r' '\n' | grep -v ' operations, ' | sed 's/^/   /'
fi
archive_mib="$(stat -c %s "$archive" | awk '{ printf "%.0f", $1 / 1048576 }')"
# Warm the page cache, as every later run reads the archive from it.
cat "$archive" >/dev/null
echo

# time_run FILE PREFIX...: runs crau-unpack (the global $unpack, after
# PREFIX, e.g. taskset -c 0) on ARCHIVE (the global $run_archive) in a fresh
# directory $out_dir, after running $before_run (if set), removing
# the last run's images and syncing; appends "wall cpu rss_mib" to FILE and
# sets image_bytes. Also records the CPU time the host took from the whole
# machine meanwhile (steal_seconds), which on a shared host slows a run
# without showing in its own times.
out_dir="$scratch/out"
before_run=""
keep_out=""  # set: runs write over the images of the run before
time_run() {
  local file="$1"
  shift
  if [[ -z "$keep_out" ]]; then rm -rf "$out_dir"; fi
  sync
  mkdir -p "$out_dir"
  if [[ -n "$before_run" ]]; then $before_run; fi
  local status=0 steal_before
  steal_before="$(steal_seconds)"
  (cd "$out_dir" &&
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time.txt" \
      "$@" "$unpack" "$run_archive" >"$scratch/unpack.txt" 2>&1) || status=$?
  if ((status != 0)); then
    echo "engine_bench.sh: crau-unpack failed with status $status" >&2
    cat "$scratch/unpack.txt" >&2
    exit 1
  fi
  image_bytes="$(find "$out_dir" -name '*.img' -printf '%s\n' |
    awk '{ s += $1 } END { printf "%.0f", s }')"
  local w c m u s st
  st="$(awk -v a="$steal_before" -v b="$(steal_seconds)" \
    'BEGIN { printf "%.1f", b - a }')"
  read -r w c m u s < <(awk '{ printf "%.2f %.2f %.1f %.2f %.2f\n", $1,
    $2 + $3, $4 / 1024, $2, $3 }' "$scratch/time.txt")
  echo "$w $c $m $st" >>"$file"
  printf '   %-9s wall %7s s, CPU %7s s (user %s, sys %s), peak RSS %s MiB, steal %s s\n' \
    "$(basename "$file" .txt | sed 's/.*-//'):" "$w" "$c" "$u" "$s" "$m" "$st"
}

# unpack_runs KEY N PREFIX...: N rested runs, each followed by an unrested
# one (only unrested runs if BENCH_REST=0), into $scratch/KEY-rested.txt and
# $scratch/KEY-unrested.txt.
unpack_runs() {
  local key="$1" n="$2" run
  shift 2
  rm -f "$scratch/$key-rested.txt" "$scratch/$key-unrested.txt"
  for ((run = 1; run <= n; ++run)); do unpack_run "$key" "$@"; done
  rm -rf "$out_dir"
  sync
}

# unpack_run KEY PREFIX...: one run of unpack_runs, appended to its files.
unpack_run() {
  local key="$1"
  shift
  if ((rest > 0)); then
    if [[ -z "$keep_out" ]]; then rm -rf "$out_dir"; fi
    sync
    sleep "$rest"
    time_run "$scratch/$key-rested.txt" "$@"
  fi
  time_run "$scratch/$key-unrested.txt" "$@"
}

# stats FILE: "median_wall median_cpu max_rss runs median_steal" of FILE,
# "- - - 0 -" if it is missing.
stats() {
  if [[ ! -s "$1" ]]; then
    echo "- - - 0 -"
    return
  fi
  awk -v w="$(median_of "$1" 1)" -v c="$(median_of "$1" 2)" \
    -v st="$(median_of "$1" 4)" '$3 > m { m = $3 } END {
    printf "%.2f %.1f %.1f %d %.1f\n", w, c, m, NR, st }' "$1"
}

# figure FILE NAME: the figure NAME of crau-bounds output FILE; bound NAME:
# of the last output with writes; cpu_bound NAME: of the last one.
figure() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
bound() { figure "$scratch/bounds.txt" "$1"; }
cpu_bound() { figure "$scratch/bounds-cpu.txt" "$1"; }

conditions="unrested"
((rest > 0)) && conditions="rested unrested"
run_archive="$archive"
rows=()
first=1
for setting in $settings; do
  case "$setting" in
  sha)
    unset OPENSSL_ia32cap
    label="SHA ext in use"
    ;;
  masked)
    export OPENSSL_ia32cap=":~0x20000000"
    label="SHA ext masked"
    ;;
  *)
    echo "engine_bench.sh: unknown setting $setting in BENCH_SETTINGS" >&2
    exit 1
    ;;
  esac
  # The writes do not depend on the digest code: they are measured once.
  if ((first)); then
    echo "== $label: bounds, with the writes"
    bound_args=(--rest "$rest")
  else
    echo "== $label: bounds, the writes as measured before"
    bound_args=(--no-writes)
  fi
  "$bounds" --runs "$bounds_runs" "${bound_args[@]}" "$archive" "$scratch" \
    >"$scratch/bounds-cpu.txt" 2>"$scratch/bounds-summary.txt" || {
    cat "$scratch/bounds-summary.txt" >&2
    exit 1
  }
  ((first)) && cp "$scratch/bounds-cpu.txt" "$scratch/bounds.txt"
  first=0
  sed 's/^/   /' "$scratch/bounds-summary.txt"
  cpus="$(cpu_bound cpus)"
  a="$(cpu_bound a)" b="$(cpu_bound b)" d="$(cpu_bound d)"
  b1="$(cpu_bound b_one_thread)" bp="$(cpu_bound b_all_cpus)"

  echo "== $label: crau-unpack on all CPUs"
  unpack_runs "$setting-all" "$runs"
  if [[ "$one_core" != 0 ]]; then
    echo "== $label: crau-unpack under taskset -c 0"
    unpack_runs "$setting-one" "$one_core_runs" taskset -c 0
    echo "== $label: crau-unpack under taskset -c 0,1"
    unpack_runs "$setting-two" "$one_core_runs" taskset -c 0,1
  fi
  echo
  for condition in $conditions; do
    if [[ "$condition" == rested ]]; then
      c="$(bound c)" co="$(bound c_ordinary)" cd="$(bound c_direct)"
    else
      c="$(bound c_unrested)" co="$(bound c_ordinary_unrested)"
      cd="$(bound c_direct_unrested)"
    fi
    read -r w cpu rss n_all steal < <(stats "$scratch/$setting-all-$condition.txt")
    read -r w1 cpu1 rss1 n1 _ < <(stats "$scratch/$setting-one-$condition.txt")
    read -r w2 cpu2 rss2 n2 _ < <(stats "$scratch/$setting-two-$condition.txt")
    rows+=("$(awk -v l="$label" -v cond="$condition" -v ib="$image_bytes" \
      -v n="$cpus" -v a="$a" -v b="$b" -v c="$c" -v co="$co" -v cd="$cd" \
      -v d="$d" -v b1="$b1" -v bp="$bp" -v w="$w" -v cpu="$cpu" -v rss="$rss" \
      -v w1="$w1" -v rss1="$rss1" -v w2="$w2" -v rss2="$rss2" \
      -v steal="$steal" 'BEGIN {
        mib = ib / 1048576
        m = a; if (b > m) m = b; if (c > m) m = c
        ac = a; if (c > ac) ac = c
        printf "%s|%s|%d|%.2f|%.2f|%.2f|%s|%s|%.2f|%.2f|%.2f|%.2f|%.2f|%.1f|%.1f|%.1f|%.0f|%.3f|%.0f|%.3f|%s",
          l, cond, n, a, b, c, co, cd, d, m, b1, bp, w, cpu, cpu / w, rss,
          mib / w, w / m, 64 + 16 * n, w / bp, steal
        if (w1 != "-") {
          # What the speedup can reach where (a) or (c) binds, and its target.
          target = 0.8 * n; if (w1 / ac / 1.15 < target) target = w1 / ac / 1.15
          printf "|%.2f|%.1f|%.2f|%.2f", w1, rss1, w1 / w, target
          printf "|%.2f|%.1f|%.2f", w2, rss2, w2 / w
        }
        printf "\n"
      }')")
  done
done


# drop_archive_cache: the archive leaves the page cache, so that the run
# reads it from the disk.
drop_archive_cache() { dd if="$run_archive" iflag=nocache count=0 status=none; }

# disk_setup DISK: sets out_dir to a directory on DISK and disk_prefix to
# what a run there goes under; disk_teardown undoes it.
disk_prefix=()
disk_setup() {
  local need_mib
  need_mib="$(awk -v b="$(bound image_bytes)" -v g="$gib" 'BEGIN {
    if (b == "") b = g * 1073741824
    printf "%d", b / 1048576 * 1.1 + 1024 }')"
  disk_prefix=()
  case "$1" in
  plain) out_dir="$scratch/out" ;;
  tmpfs)
    mkdir -p "$scratch/tmpfs"
    mount -t tmpfs -o "size=${need_mib}m" tmpfs "$scratch/tmpfs"
    out_dir="$scratch/tmpfs/out"
    ;;
  loop)
    truncate -s "${need_mib}M" "$scratch/loop.fs"
    mkfs.ext4 -q -F "$scratch/loop.fs"
    mkdir -p "$scratch/loop"
    mount -o loop "$scratch/loop.fs" "$scratch/loop"
    out_dir="$scratch/loop/out"
    ;;
  throttled)
    # cgroup v1 throttles the writes that reach the disk from the process:
    # direct ones; the page cache's writeback goes unthrottled.
    local source device
    source="$(findmnt -n -o SOURCE --target "$scratch")"
    device="$(lsblk -dno PKNAME "$source" 2>/dev/null || true)"
    [[ -n "$device" ]] && source="/dev/$device"
    mkdir -p "$blkio_group"
    echo "$(lsblk -dno MAJ:MIN "$source" | tr -d ' ') $throttle_bps" \
      >"$blkio_group/blkio.throttle.write_bps_device"
    out_dir="$scratch/out"
    disk_prefix=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$blkio_group")
    ;;
  *)
    echo "engine_bench.sh: unknown disk $1 in BENCH_DISKS" >&2
    exit 1
    ;;
  esac
}
disk_teardown() {
  rm -rf "$out_dir"
  case "$1" in
  tmpfs) umount "$scratch/tmpfs" ;;
  loop) umount "$scratch/loop" && rm -f "$scratch/loop.fs" ;;
  throttled) rmdir "$blkio_group" ;;
  esac
  out_dir="$scratch/out"
}

disk_rows=()
run_archive="$archive"
tree_unpack="$unpack"
for setting in $([[ -n "$disks" ]] && echo "$disk_settings"); do
  if [[ "$setting" == masked ]]; then
    export OPENSSL_ia32cap=":~0x20000000"
  else
    unset OPENSSL_ia32cap
  fi
  for disk in $disks; do
    disk_setup "$disk"
    # The ways take turns, run by run, so that the machine's drift over
    # the minutes they take falls on all three alike.
    for way in auto ordinary direct; do
      rm -f "$scratch/disk-$setting-$disk-$way-"{rested,unrested}.txt
    done
    for ((run = 1; run <= disk_runs; ++run)); do
      for way in auto ordinary direct; do
        case "$way" in
        auto) unpack="$tree_unpack" ;;
        *) unpack="$build-$way/crau-unpack" ;;
        esac
        echo "== $setting, $disk disk: $way writes, run $run of $disk_runs"
        unpack_run "disk-$setting-$disk-$way" "${disk_prefix[@]}"
      done
    done
    rm -rf "$out_dir"
    sync
    disk_teardown "$disk"
    for condition in $conditions; do
      row="$setting|$disk|$condition"
      for way in auto ordinary direct; do
        read -r w _ rss _ steal < <(stats "$scratch/disk-$setting-$disk-$way-$condition.txt")
        row+="|$w|$rss|$steal"
      done
      disk_rows+=("$row")
    done
  done
  if [[ "$cold" != 0 ]]; then
    unpack="$tree_unpack"
    echo "== $setting: the archive out of the page cache before each run"
    before_run=drop_archive_cache
    unpack_runs "cold-$setting" "$runs"
    before_run=""
    cat "$archive" >/dev/null
  fi
  if [[ "$again" != 0 ]]; then
    unpack="$tree_unpack"
    echo "== $setting: into the directory of a run before, over its images"
    time_run "$scratch/again-first-$setting.txt"
    keep_out=1
    unpack_runs "again-$setting" "$runs"
    keep_out=""
  fi
done
unpack="$tree_unpack"

if [[ "$chain" != 0 ]]; then
  # Only this archive's runs go with the SHA extensions masked.
  masked=(env "OPENSSL_ia32cap=:~0x20000000")
  if [[ -n "${BENCH_CHAIN_ARCHIVE:-}" ]]; then
    run_archive="$BENCH_CHAIN_ARCHIVE"
    echo "== archive whose largest digest binds: $run_archive"
  else
    run_archive="$scratch/chain.bin"
    echo "== make-realistic-archive --gib $gib --xz-preset $preset --raw $chain_raw"
    "$make_archive" --gib "$gib" --xz-preset "$preset" --raw "$chain_raw" \
      "$run_archive" 2>&1 | tr '\r' '\n' | grep -v ' operations, ' |
      sed 's/^/   /'
  fi
  cat "$run_archive" >/dev/null
  echo "== SHA ext masked: its bounds, without the writes"
  "${masked[@]}" "$bounds" --runs "$bounds_runs" --no-writes "$run_archive" "$scratch" \
    >"$scratch/chain-bounds.txt" 2>"$scratch/chain-bounds-summary.txt" || {
    cat "$scratch/chain-bounds-summary.txt" >&2
    exit 1
  }
  sed 's/^/   /' "$scratch/chain-bounds-summary.txt"
  echo "== SHA ext masked: crau-unpack on all CPUs"
  unpack_runs chain "$runs" "${masked[@]}"
  [[ -z "${BENCH_CHAIN_ARCHIVE:-}" ]] && rm -f "$run_archive"
  run_archive="$archive"
  echo
fi

if [[ "$small" != 0 ]]; then
  small_rows=()
  for kind in parts ops; do
    if [[ "$kind" == parts ]]; then
      what="$small_parts partitions of 16-40 KiB"
      "$make_small" --small-parts "$small_parts" "$scratch/small.bin" \
        2>"$scratch/small-make.txt"
    else
      what="$small_ops operations of 4 KiB"
      "$make_small" --small-ops "$small_ops" "$scratch/small.bin" \
        2>"$scratch/small-make.txt"
    fi
    cat "$scratch/small.bin" >/dev/null
    run_archive="$scratch/small.bin"
    echo "== $what (SHA extensions as in the last setting), all CPUs and taskset -c 0 in turn"
    rm -f "$scratch/small-all.txt" "$scratch/small-one.txt"
    for ((run = 1; run <= runs; ++run)); do
      time_run "$scratch/small-all.txt"
      time_run "$scratch/small-one.txt" taskset -c 0
    done
    rm -rf "$scratch/out" "$scratch/small.bin"
    read -r sw scpu srss sn _ < <(stats "$scratch/small-all.txt")
    read -r sw1 scpu1 srss1 sn1 _ < <(stats "$scratch/small-one.txt")
    small_rows+=("$what|$sw|$scpu|$srss|$sw1|$scpu1|$srss1")
  done
  echo
fi

echo "== results: $(awk -v b="$(bound image_bytes)" 'BEGIN { printf "%.0f", b / 1048576 }') MiB of images in a $archive_mib MiB archive"
echo
echo "bounds, s (a: largest image digest, b: CPU work / CPUs, c: writing the"
echo "images, best way, of which ordinary writes and direct writes; d: all image"
echo "digests one after the other; b1: CPU work on one thread; b': the same"
echo "work on all CPUs at once, in no order, wall time)"
printf '%-15s %-8s %4s %7s %7s %7s %8s %7s %7s %9s %8s %7s\n' setting writes \
  CPUs a b c ordinary direct d "max(abc)" b1 "b'"
for row in "${rows[@]}"; do
  IFS='|' read -r l cond n a b c co cd d m b1 bp rest_of_row <<<"$row"
  printf '%-15s %-8s %4s %7s %7s %7s %8s %7s %7s %9s %8s %7s\n' "$l" "$cond" \
    "$n" "$a" "$b" "$c" "$co" "$cd" "$d" "$m" "$b1" "$bp"
done
echo
echo "crau-unpack on all CPUs (rested: after $rest s of rest; CPU: user+sys;"
echo "util: CPU / wall; max(abc) with (c) of the same condition; wall/b': to"
echo "the same work on all CPUs in no order; steal: CPU time the host took from"
echo "the machine during the run)"
printf '%-15s %-8s %8s %8s %6s %9s %8s %13s %13s %7s %7s\n' setting run \
  "wall s" "CPU s" util "RSS MiB" "MiB/s" "wall/max(abc)" "RSS target" \
  "wall/b'" "steal s"
for row in "${rows[@]}"; do
  IFS='|' read -r l cond n a b c co cd d m b1 bp w cpu util rss rate ratio \
    rss_target wbp steal rest_of_row <<<"$row"
  ok_w="$(awk -v r="$ratio" 'BEGIN { print (r <= 1.15) ? "ok" : "OVER" }')"
  ok_r="$(awk -v r="$rss" -v t="$rss_target" 'BEGIN { print (r <= t) ? "ok" : "OVER" }')"
  printf '%-15s %-8s %8s %8s %6s %9s %8s %8s %-4s %8s %-4s %7s %7s\n' "$l" \
    "$cond" "$w" "$cpu" "$util" "$rss" "$rate" "$ratio" "$ok_w" \
    "<=$rss_target" "$ok_r" "$wbp" "$steal"
done
if [[ "$one_core" != 0 ]]; then
  echo
  echo "under taskset -c 0 and -c 0,1 (speedup: their wall / the wall on all"
  echo "CPUs; target over one core: 0.8 x CPUs, or less where (a) or (c) binds:"
  echo "(1-core wall / max(a, c)) / 1.15; RSS target 80 and 96 MiB)"
  printf '%-15s %-8s %8s %8s %8s %-4s %8s %8s %8s %8s\n' setting run \
    "1 wall s" speedup target "" "1 RSS" "2 wall s" speedup "2 RSS"
  for row in "${rows[@]}"; do
    IFS='|' read -r l cond n a b c co cd d m b1 bp w cpu util rss rate ratio \
      rss_target wbp steal w1 rss1 speedup target w2 rss2 speedup2 <<<"$row"
    ok_s="$(awk -v s="$speedup" -v t="$target" 'BEGIN { print (s >= t) ? "ok" : "LOW" }')"
    printf '%-15s %-8s %8s %8s %8s %-4s %8s %8s %8s %8s\n' "$l" "$cond" "$w1" \
      "$speedup" "$target" "$ok_s" "$rss1" "$w2" "$speedup2" "$rss2"
  done
fi

if ((${#disk_rows[@]} > 0)); then
  echo
  echo "ways of writing (medians of $disk_runs; wall s, peak RSS MiB, steal s;"
  echo "auto/best: the tool's own way to the better forced one, target <= 1.05)"
  printf '%-7s %-10s %-9s %17s %17s %17s %10s\n' SHA disk run \
    "auto wall/RSS" "ordinary" "direct" "auto/best"
  for row in "${disk_rows[@]}"; do
    IFS='|' read -r st disk cond aw arss ast ow orss ost dw drss dst <<<"$row"
    ratio="$(awk -v a="$aw" -v o="$ow" -v d="$dw" 'BEGIN {
      b = o; if (d < b) b = d; r = a / b
      printf "%.3f %s", r, (r <= 1.05) ? "ok" : "OVER" }')"
    printf '%-7s %-10s %-9s %8s/%-8s %8s/%-8s %8s/%-8s %10s   steal %s/%s/%s\n' \
      "$st" "$disk" "$cond" "$aw" "$arss" "$ow" "$orss" "$dw" "$drss" \
      "$ratio" "$ast" "$ost" "$dst"
  done
fi
# beside_plain_auto KEY WORD OTHER: for each disk setting and condition, the
# runs of KEY (labelled WORD) beside the plain disk's auto runs (OTHER).
beside_plain_auto() {
  local key="$1" word="$2" other="$3" setting condition w rss steal ow
  for setting in $disk_settings; do
    for condition in $conditions; do
      read -r w _ rss _ steal < <(stats "$scratch/$key-$setting-$condition.txt")
      read -r ow _ _ _ _ < <(stats "$scratch/disk-$setting-plain-auto-$condition.txt")
      printf '%-7s %-9s %s %7s s (%s %7s s), peak RSS %s MiB, steal %s s\n' \
        "$setting" "$condition" "$word" "$w" "$other" "$ow" "$rss" "$steal"
    done
  done
}
if [[ "$cold" != 0 && -n "$disks" ]]; then
  echo
  echo "archive out of the page cache (the tree's build; warm: the plain disk's"
  echo "auto run above; target wall <= 1.15 x max(a, b, c) of the last setting)"
  beside_plain_auto cold cold warm
fi
if [[ "$again" != 0 && -n "$disks" ]]; then
  echo
  echo "over the images of a run before (the tree's build; fresh: the plain"
  echo "disk's auto run above, into an empty directory)"
  beside_plain_auto again again fresh
fi
if [[ "$chain" != 0 ]]; then
  echo
  echo "the archive whose largest digest binds, SHA ext masked (a, b, b' as"
  echo "above, of this archive; b' takes the largest digest first, beside the"
  echo "rest of the work; target wall <= 1.08 x a, where a binds)"
  chain_bounds="$scratch/chain-bounds.txt"
  for condition in $conditions; do
    read -r w cpu rss _ steal < <(stats "$scratch/chain-$condition.txt")
    awk -v cond="$condition" -v w="$w" -v cpu="$cpu" -v rss="$rss" \
      -v st="$steal" -v n="$(figure "$chain_bounds" cpus)" \
      -v a="$(figure "$chain_bounds" a)" -v b="$(figure "$chain_bounds" b)" \
      -v bp="$(figure "$chain_bounds" b_all_cpus)" '
      BEGIN {
        printf "%-9s wall %6.2f s, CPU %6.1f s, a %5.2f, b %5.2f, b\x27 %5.2f, wall/b\x27 %.3f, wall/a %.3f %s, peak RSS %s MiB (<=%d), steal %s s\n",
          cond, w, cpu, a, b, bp, w / bp, w / a,
          (a < b) ? "(a does not bind)" : (w <= 1.08 * a) ? "ok" : "OVER",
          rss, 64 + 16 * n, st
      }'
  done
fi
if [[ "$small" != 0 ]]; then
  echo
  echo "small work, unrested, medians of $runs (target: all CPUs no slower than one)"
  printf '%-34s %9s %8s %8s %9s %8s %8s %-4s\n' archive "all wall" "CPU" \
    "RSS" "1 wall" "CPU" "RSS" ""
  for row in "${small_rows[@]}"; do
    IFS='|' read -r what sw scpu srss sw1 scpu1 srss1 <<<"$row"
    ok="$(awk -v a="$sw" -v b="$sw1" 'BEGIN { print (a <= b) ? "ok" : "SLOWER" }')"
    printf '%-34s %9s %8s %8s %9s %8s %8s %-4s\n' "$what" "$sw" "$scpu" \
      "$srss" "$sw1" "$scpu1" "$srss1" "$ok"
  done
fi
