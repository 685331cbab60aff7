#!/usr/bin/env bash
# Times crau-unpack on large generated archives and prints, for each, the wall
# time, the throughput in MiB/s of image written and the peak resident memory:
#
#   xz-ops       several partitions of 2 MiB REPLACE_XZ operations
#   one-xz       one partition of a single REPLACE_XZ operation
#   one-replace  one partition of a single REPLACE operation
#
# and how long listing the xz-ops archive (-l) takes. Each archive is
# extracted by two builds of crau-unpack: the usual one, linked against the
# system's shared libraries, and the static one (-DCRAU_STATIC=ON), whose
# SHA-256 and decoders must keep the same speed. Builds two Release trees of
# its own, writes the archives and images into a scratch directory and removes
# it at the end. Not part of the test suite.
#
# Environment (sizes in GiB, fractions allowed):
#   XZ_OPS_GIB=4  ONE_XZ_GIB=4  ONE_REPLACE_GIB=1  (below 4)
#   BENCH_RUNS=3: extractions of each archive; the table shows the fastest
#   and the highest peak RSS
#   BENCH_BUILD_DIR=<repo>/build-bench (the static tree: the same with
#   -static)   BENCH_TMP=${TMPDIR:-/tmp}
set -euo pipefail

if [[ $# -gt 0 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
xz_ops_gib="${XZ_OPS_GIB:-4}"
one_xz_gib="${ONE_XZ_GIB:-4}"
one_replace_gib="${ONE_REPLACE_GIB:-1}"
runs="${BENCH_RUNS:-3}"
jobs="$(nproc)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCRAU_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target crau-unpack make-bench-archive \
  >/dev/null
cmake -S "$root" -B "$build-static" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DCRAU_STATIC=ON >/dev/null
cmake --build "$build-static" -j "$jobs" --target crau-unpack >/dev/null
# label and executable of each build that extracts the archives
unpackers=("dynamic|$build/crau-unpack" "static|$build-static/crau-unpack")
unpack="$build/crau-unpack"
make_archive="$build/bench/make-bench-archive"

scratch="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/crau-bench.XXXXXX")"
trap 'cd /; rm -rf "$scratch"' EXIT

# The largest case holds its archive and its images at once: an xz-ops archive
# stores about 60% of its image size.
need_kib="$(awk -v a="$xz_ops_gib" -v b="$one_xz_gib" -v c="$one_replace_gib" \
  'BEGIN { m = a * 1.7; if (b > m) m = b; if (2 * c > m) m = 2 * c;
           printf "%d", (m + 0.5) * 1048576 }')"
free_kib="$(df -Pk "$scratch" | awk 'NR == 2 { print $4 }')"
if ((free_kib < need_kib)); then
  echo "run_bench.sh: $scratch has $((free_kib / 1048576)) GiB free," \
    "needs about $((need_kib / 1048576)) GiB" >&2
  exit 1
fi

commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if ! git -C "$root" diff --quiet HEAD -- src proto CMakeLists.txt 2>/dev/null; then
  commit="$commit (with uncommitted changes to the sources)"
fi
cpu="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
echo "crau-unpack benchmark, commit $commit"
echo "nproc: $jobs   CPU: ${cpu:-unknown}"
echo "scratch: $scratch (archives are read back from the page cache)"
if [[ -x /usr/bin/time ]]; then
  echo "peak RSS: /usr/bin/time -v"
else
  echo "peak RSS: getrusage(RUSAGE_CHILDREN) of a python3 parent"
fi
echo

# Runs "$@" with output to $scratch/out.txt; sets wall_s and rss_kib. Fails
# the script, showing the output, if the command fails.
measure() {
  local status=0
  if [[ -x /usr/bin/time ]]; then
    local t0 t1
    t0="$(date +%s%N)"
    /usr/bin/time -v -o "$scratch/time.txt" "$@" >"$scratch/out.txt" 2>&1 ||
      status=$?
    t1="$(date +%s%N)"
    wall_s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
    rss_kib="$(awk -F': ' '/Maximum resident set size/ { print $2 }' \
      "$scratch/time.txt")"
  else
    local figures
    figures="$(python3 -c '
import resource, subprocess, sys, time
with open(sys.argv[1], "wb") as out:
    t0 = time.perf_counter()
    status = subprocess.run(sys.argv[2:], stdout=out, stderr=out).returncode
    wall = time.perf_counter() - t0
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"{wall:.3f} {rss} {status}")
' "$scratch/out.txt" "$@")"
    read -r wall_s rss_kib status <<<"$figures"
  fi
  if ((status != 0)); then
    echo "run_bench.sh: failed with status $status: $*" >&2
    cat "$scratch/out.txt" >&2
    exit 1
  fi
}

results=()

# bench NAME MODE GIB: generates the archive, extracts it $runs times in a
# fresh directory with each of the unpackers, records the figures and removes
# the images; leaves the archive at $scratch/NAME.bin.
bench() {
  local name="$1" mode="$2" gib="$3"
  local archive="$scratch/$name.bin"
  echo "== $name: make-bench-archive $mode $gib"
  "$make_archive" "$mode" "$gib" "$archive" 2>&1 | sed 's/^/   /'
  local archive_bytes
  archive_bytes="$(stat -c %s "$archive")"
  local entry
  for entry in "${unpackers[@]}"; do
    local label="${entry%%|*}" exe="${entry#*|}"
    local best_s="" max_rss=0 image_bytes=0
    for ((run = 1; run <= runs; ++run)); do
      # The archive's and the last run's writeback would otherwise land in
      # the timed run.
      sync
      mkdir "$scratch/out"
      cd "$scratch/out"
      measure "$exe" "$archive"
      image_bytes="$(stat -c %s ./*.img | awk '{ s += $1 } END { print s + 0 }')"
      cd "$scratch"
      rm -rf "$scratch/out"
      awk -v l="$label" -v r="$run" -v ib="$image_bytes" -v w="$wall_s" \
        -v m="$rss_kib" 'BEGIN {
          printf "   %s run %d: %.2f s, %.1f MiB/s, peak RSS %.1f MiB\n",
                 l, r, w, ib / 1048576 / w, m / 1024 }'
      best_s="$(awk -v a="$best_s" -v b="$wall_s" \
        'BEGIN { print (a == "" || b < a) ? b : a }')"
      ((rss_kib > max_rss)) && max_rss="$rss_kib"
    done
    results+=("$(awk -v n="$name" -v l="$label" -v ab="$archive_bytes" \
      -v ib="$image_bytes" -v w="$best_s" -v r="$max_rss" 'BEGIN {
        printf "%-12s %-8s %9.1f %9.1f %9.2f %10.1f %10.1f", n, l,
               ab / 1048576, ib / 1048576, w, ib / 1048576 / w, r / 1024 }')")
  done
  echo
}

bench one-xz --one-xz "$one_xz_gib"
rm -f "$scratch/one-xz.bin"
bench one-replace --one-replace "$one_replace_gib"
rm -f "$scratch/one-replace.bin"
bench xz-ops --xz-ops "$xz_ops_gib"

# Listing reads the header and the manifest only, however big the blob.
best=""
for _ in 1 2 3 4 5; do
  measure "$unpack" -l "$scratch/xz-ops.bin"
  best="$(awk -v a="$best" -v b="$wall_s" \
    'BEGIN { print (a == "" || b < a) ? b : a }')"
done
list_rss="$rss_kib"
rm -f "$scratch/xz-ops.bin"

echo "== results"
echo "(fastest of $runs extractions each; peak RSS the highest of them)"
printf '%-12s %-8s %9s %9s %9s %10s %10s\n' case build "archive" "image" \
  "wall" "image" "peak RSS"
printf '%-12s %-8s %9s %9s %9s %10s %10s\n' "" "" "MiB" "MiB" "s" "MiB/s" "MiB"
printf '%s\n' "${results[@]}"
awk -v w="$best" -v r="$list_rss" \
  'BEGIN { printf "listing -l of xz-ops (dynamic): %.1f ms (best of 5), peak RSS %.1f MiB\n",
           w * 1000, r / 1024 }'
