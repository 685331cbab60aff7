#!/usr/bin/env bash
# Measures crau-unpack on a realistic archive against the machine's bounds on
# extracting it, with OpenSSL's use of the SHA extensions on and masked
# (OPENSSL_ia32cap=":~0x20000000"):
#
#   (a) the largest image's SHA-256 on one core
#   (b) all the CPU work of the extraction on one thread, over the usable CPUs
#   (c) writing the images' bytes as the tool does, to the same disk
#   (d) all the image digests one after the other on one core
#
# For each setting it runs crau-bounds, then crau-unpack in a fresh directory
# on all CPUs and under `taskset -c 0`, and prints wall time, CPU time, peak
# RSS, MiB/s and the ratios to the targets: wall <= 1.15 x max(a, b, c);
# speedup over one core >= 0.8 x CPUs until (a) or (c) binds; peak RSS <=
# 64 MiB + 16 MiB per worker. Builds a Release tree of its own and writes the
# archive and images into a scratch directory, removed at the end. Not part
# of the test suite.
#
# Environment:
#   BENCH_GIB=4          GiB of images in the archive (fractions allowed)
#   BENCH_RUNS=2         runs of every measurement; the best one counts
#   BENCH_ONE_CORE=1     0 skips the runs under taskset -c 0
#   BENCH_XZ_PRESET=6    xz preset of the generated archive
#   BENCH_ARCHIVE=       an archive made by make-realistic-archive to use
#                        instead of generating one
#   BENCH_BUILD_DIR=<repo>/build-engine-bench   BENCH_TMP=${TMPDIR:-/tmp}
set -euo pipefail

if [[ $# -gt 0 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-engine-bench}"
gib="${BENCH_GIB:-4}"
runs="${BENCH_RUNS:-2}"
one_core="${BENCH_ONE_CORE:-1}"
preset="${BENCH_XZ_PRESET:-6}"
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
  --target crau-unpack make-realistic-archive crau-bounds >/dev/null
unpack="$build/crau-unpack"
bounds="$build/bench/crau-bounds"
make_archive="$build/bench/make-realistic-archive"

scratch="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/crau-engine-bench.XXXXXX")"
trap 'cd /; rm -rf "$scratch"' EXIT

# The archive stores some 45% of the images; the images of one run and, at
# other times, the bounds' files take the images' size; 1 GiB to spare.
if [[ -n "${BENCH_ARCHIVE:-}" ]]; then
  need_kib="$(awk -v g="$gib" 'BEGIN { printf "%d", (g + 1) * 1048576 }')"
else
  need_kib="$(awk -v g="$gib" 'BEGIN { printf "%d", (g * 1.5 + 1) * 1048576 }')"
fi
free_kib="$(df -Pk "$scratch" | awk 'NR == 2 { print $4 }')"
if ((free_kib < need_kib)); then
  echo "engine_bench.sh: $scratch has $((free_kib / 1024)) MiB free, needs" \
    "about $((need_kib / 1024)) MiB for $gib GiB of images" \
    "(set BENCH_TMP or BENCH_GIB)" >&2
  exit 1
fi

commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if ! git -C "$root" diff --quiet HEAD -- src proto CMakeLists.txt 2>/dev/null; then
  commit="$commit (with uncommitted changes to the sources)"
fi
cpu="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
sha_ni="no"
grep -qw sha_ni /proc/cpuinfo && sha_ni="yes"
echo "crau-unpack engine benchmark, commit $commit"
echo "nproc: $jobs   CPU: ${cpu:-unknown}   SHA extensions: $sha_ni"
echo "scratch: $scratch ($(df -Ph "$scratch" | awk 'NR == 2 { print $1 ", " $4 " free" }'))"
echo "best of $runs runs each; the archive is read from the page cache"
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

# unpack_runs PREFIX...: runs crau-unpack (after PREFIX, e.g. taskset -c 0) on
# the archive $runs times in a fresh directory each, after syncing and
# removing the last run's images; sets wall, cpu, rss_mib (of the fastest
# run), max_rss_mib and image_bytes.
unpack_runs() {
  wall="" cpu="" rss_mib="" max_rss_mib=0
  local run
  for ((run = 1; run <= runs; ++run)); do
    rm -rf "$scratch/out"
    sync
    mkdir "$scratch/out"
    local status=0
    (cd "$scratch/out" &&
      /usr/bin/time -f '%e %U %S %M' -o "$scratch/time.txt" \
        "$@" "$unpack" "$archive" >"$scratch/unpack.txt" 2>&1) || status=$?
    if ((status != 0)); then
      echo "engine_bench.sh: crau-unpack failed with status $status" >&2
      cat "$scratch/unpack.txt" >&2
      exit 1
    fi
    image_bytes="$(stat -c %s "$scratch/out"/*.img |
      awk '{ s += $1 } END { printf "%.0f", s }')"
    local w c m u s
    read -r w c m u s < <(awk '{ printf "%.2f %.2f %.1f %.2f %.2f\n", $1,
      $2 + $3, $4 / 1024, $2, $3 }' "$scratch/time.txt")
    echo "   run $run: wall $w s, CPU $c s (user $u, sys $s), peak RSS $m MiB"
    if [[ -z "$wall" ]] || awk -v a="$w" -v b="$wall" 'BEGIN { exit !(a < b) }'; then
      wall="$w" cpu="$c" rss_mib="$m"
    fi
    max_rss_mib="$(awk -v a="$m" -v b="$max_rss_mib" 'BEGIN { print (a > b) ? a : b }')"
  done
  rm -rf "$scratch/out"
  sync
}

# bound NAME: the figure NAME of the last crau-bounds output.
bound() { awk -v k="$1" '$1 == k { print $2 }' "$scratch/bounds.txt"; }

rows=()
for setting in sha masked; do
  if [[ "$setting" == sha ]]; then
    unset OPENSSL_ia32cap
    label="SHA ext in use"
  else
    export OPENSSL_ia32cap=":~0x20000000"
    label="SHA ext masked"
  fi
  echo "== $label: bounds"
  "$bounds" --runs "$runs" "$archive" "$scratch" >"$scratch/bounds.txt" \
    2>"$scratch/bounds-summary.txt" || {
    cat "$scratch/bounds-summary.txt" >&2
    exit 1
  }
  sed 's/^/   /' "$scratch/bounds-summary.txt"
  cpus="$(bound cpus)"
  a="$(bound a)" b="$(bound b)" c="$(bound c)" d="$(bound d)"
  b1="$(bound b_one_thread)"

  echo "== $label: crau-unpack on all CPUs"
  unpack_runs
  all_wall="$wall" all_cpu="$cpu" all_rss="$rss_mib" all_max_rss="$max_rss_mib"
  one_wall="" one_cpu="" one_rss="" one_max_rss=""
  if [[ "$one_core" != 0 ]]; then
    echo "== $label: crau-unpack under taskset -c 0"
    unpack_runs taskset -c 0
    one_wall="$wall" one_cpu="$cpu" one_rss="$rss_mib" one_max_rss="$max_rss_mib"
  fi
  echo
  rows+=("$(awk -v l="$label" -v ib="$image_bytes" -v n="$cpus" \
    -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v b1="$b1" \
    -v w="$all_wall" -v cpu="$all_cpu" -v rss="$all_max_rss" \
    -v w1="$one_wall" -v cpu1="$one_cpu" -v rss1="$one_max_rss" 'BEGIN {
      mib = ib / 1048576
      m = a; if (b > m) m = b; if (c > m) m = c
      ac = a; if (c > ac) ac = c
      rss_target = 64 + 16 * n
      printf "%s|%d|%.0f|%.2f|%.2f|%.2f|%.2f|%.2f|%.2f|%.2f|%.1f|%.1f|%.1f|%.0f|%.3f|%.0f",
        l, n, mib, a, b, c, d, m, b1, w, cpu, cpu / w, rss, mib / w, w / m,
        rss_target
      if (w1 != "") {
        speedup = w1 / w
        # What the speedup can reach where (a) or (c) binds, and its target.
        reach = w1 / ac
        target = 0.8 * n; if (reach / 1.15 < target) target = reach / 1.15
        printf "|%.2f|%.1f|%.1f|%.2f|%.2f|%.1f", w1, cpu1, rss1, speedup,
          target, 64 + 16
      }
      printf "\n"
    }')")
done

echo "== results: $((image_bytes / 1048576)) MiB of images in a $archive_mib MiB archive"
echo
echo "bounds, s (a: largest image digest, b: CPU work / CPUs, c: writing the"
echo "images, d: all image digests one after the other; b1: CPU work on one thread)"
printf '%-15s %4s %7s %7s %7s %7s %9s %8s\n' setting CPUs a b c d "max(abc)" b1
for row in "${rows[@]}"; do
  IFS='|' read -r l n mib a b c d m b1 rest <<<"$row"
  printf '%-15s %4s %7s %7s %7s %7s %9s %8s\n' "$l" "$n" "$a" "$b" "$c" "$d" "$m" "$b1"
done
echo
echo "crau-unpack on all CPUs (CPU: user+sys; util: CPU / wall)"
printf '%-15s %8s %8s %6s %9s %8s %13s %13s\n' setting "wall s" "CPU s" util \
  "RSS MiB" "MiB/s" "wall/max(abc)" "RSS target"
for row in "${rows[@]}"; do
  IFS='|' read -r l n mib a b c d m b1 w cpu util rss rate ratio rss_target rest <<<"$row"
  ok_w="$(awk -v r="$ratio" 'BEGIN { print (r <= 1.15) ? "ok" : "OVER" }')"
  ok_r="$(awk -v r="$rss" -v t="$rss_target" 'BEGIN { print (r <= t) ? "ok" : "OVER" }')"
  printf '%-15s %8s %8s %6s %9s %8s %8s %-4s %8s %-4s\n' "$l" "$w" "$cpu" \
    "$util" "$rss" "$rate" "$ratio" "$ok_w" "<=$rss_target" "$ok_r"
done
if [[ "$one_core" != 0 ]]; then
  echo
  echo "the same binary under taskset -c 0 (speedup: its wall / the wall on all"
  echo "CPUs; target: 0.8 x CPUs, or less where (a) or (c) binds: (1-core wall /"
  echo "max(a, c)) / 1.15)"
  printf '%-15s %8s %8s %9s %8s %8s %-4s %11s\n' setting "wall s" "CPU s" \
    "RSS MiB" speedup target "" "RSS target"
  for row in "${rows[@]}"; do
    IFS='|' read -r l n mib a b c d m b1 w cpu util rss rate ratio rss_target \
      w1 cpu1 rss1 speedup target rss1_target <<<"$row"
    ok_s="$(awk -v s="$speedup" -v t="$target" 'BEGIN { print (s >= t) ? "ok" : "LOW" }')"
    ok_r="$(awk -v r="$rss1" -v t="$rss1_target" 'BEGIN { print (r <= t) ? "ok" : "OVER" }')"
    printf '%-15s %8s %8s %9s %8s %8s %-4s %7s %-4s\n' "$l" "$w1" "$cpu1" \
      "$rss1" "$speedup" "$target" "$ok_s" "<=$rss1_target" "$ok_r"
  done
fi
