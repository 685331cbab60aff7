#!/usr/bin/env bash
# Runs the unit and end-to-end tests and the fault matrix of a cross build
# tree (made by scripts/cross-build.sh) under qemu-user-static: the emulator
# runs each test executable, and the tests run the tool (and the fault
# matrix its tool) through it in turn (no binfmt registration needed). The
# tests run in shards side by side, one per CPU that the script may run on
# (a taskset narrows them), each pinned to its CPU. The tree's sysroot of unpacked ARCH packages (cross-build.sh makes
# it) is given as QEMU_LD_PREFIX, which the tests pass on to the tool's
# runs: the emulator loads the dynamic loader and libraries from there.
#
#   scripts/cross-test.sh [-h] ARCH [BUILD_DIR]
#
#   ARCH        arm64, i386 or s390x
#   BUILD_DIR   the cross build tree (default: build-cross-ARCH)
#
# Left out under emulation, each named when the script runs:
#   - end-to-end tests whose point is the size of the work, not the width or
#     byte order of the machine (they take minutes under an emulator, and the
#     native builds run them): HostileSizes.DecompressionBombIsWrittenWhole,
#     HostileManifest.MillionsOfExtents,
#     HostileManifest.HundredsOfThousandsOfOperations;
#   - on arm64 and s390x, LargeImage.PastFourGiBIsWrittenWholeAndVerified:
#     an image past 4 GiB is the check of the 32-bit build (i386); a 64-bit
#     one has the widths of the native build, which runs it, and the test
#     takes minutes under an emulator;
#   - on i386, WriteAll.WritesEverythingThroughShortWritesAndSignals:
#     qemu-i386 (Debian 12's 7.2) fails pthread_join with EDEADLK when a
#     signal arrives during the join, as that test's 1 ms timer makes it do,
#     and std::thread::join throws; a 32-bit machine does not.
# Tests that need what the machine may not give (a tmpfs mount, cgroups)
# skip themselves there as they do natively, by GTEST_SKIP with the reason.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
[ "${1:-}" = -h ] || [ "${1:-}" = --help ] && { usage; exit 0; }
[ $# -ge 1 ] || { usage >&2; exit 2; }
arch=$1
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${2:-build-cross-$arch}

case "$arch" in
  arm64) emulator=/usr/bin/qemu-aarch64-static ;;
  i386 | s390x) emulator=/usr/bin/qemu-$arch-static ;;
  *)
    echo "cross-test.sh: unknown architecture: $arch" >&2
    exit 2
    ;;
esac
grep -qx "CRAU_CROSS_ARCH:STRING=$arch" "$build/CMakeCache.txt" 2>/dev/null || {
  echo "cross-test.sh: $build is no $arch tree of scripts/cross-build.sh" >&2
  exit 2
}
[ -x "$emulator" ] || {
  echo "cross-test.sh: $emulator not found (scripts/install-deps.sh cross)" >&2
  exit 2
}
sysroot=$(sed -n 's/^CRAU_CROSS_SYSROOT:PATH=//p' "$build/CMakeCache.txt")
if [ -n "$sysroot" ]; then
  [ -d "$sysroot" ] || {
    echo "cross-test.sh: $build was built against the sysroot $sysroot," \
      "which is gone (scripts/cross-build.sh $arch $build makes it)" >&2
    exit 2
  }
  echo "$arch: libraries from the sysroot $sysroot"
  export QEMU_LD_PREFIX="$sysroot"
fi

declare -A left_out=(
  [HostileSizes.DecompressionBombIsWrittenWhole]="size of the work, run natively"
  [HostileManifest.MillionsOfExtents]="size of the work, run natively"
  [HostileManifest.HundredsOfThousandsOfOperations]="size of the work, run natively"
)
if [ "$arch" != i386 ]; then
  left_out[LargeImage.PastFourGiBIsWrittenWholeAndVerified]="past 4 GiB: the 32-bit build's check, run natively"
fi
if [ "$arch" = i386 ]; then
  left_out[WriteAll.WritesEverythingThroughShortWritesAndSignals]="qemu-i386 fails pthread_join (EDEADLK) when a signal arrives during it"
fi
filter=""
for name in $(printf '%s\n' "${!left_out[@]}" | sort); do
  echo "$arch: left out under $(basename "$emulator"): $name (${left_out[$name]})"
  filter+="${filter:+:}$name"
done

# run_shards BINARY: its tests in shards side by side, one per allowed CPU
# and pinned to it; a failing shard's output is shown and fails the call.
run_shards() {
  local binary=$1 status=0
  rm -f "$build"/cross-test-"$binary"-*.log
  shards 1 "$build/cross-test-$binary" \
    "$emulator" "$build/$binary" --gtest_filter="-$filter" || status=1
  # Skipped tests, with the reason that each gives.
  awk -v arch="$arch" '
    / Skipped$/ { reason = ""; taking = 1; next }
    /^\[  SKIPPED \] [A-Za-z].* \([0-9]+ ms\)$/ {
      print arch ": skipped: " $4 ":" reason; taking = 0; next }
    taking { reason = reason " " $0 }' "$build"/cross-test-"$binary"-*.log
  local passed
  passed=$(cat "$build"/cross-test-"$binary"-*.log | grep -c '^\[       OK \]' || true)
  echo "$arch: $binary: $passed tests passed under $(basename "$emulator")"
  return "$status"
}

start=$SECONDS
status=0
run_shards crau_unit_tests || status=1
run_shards crau_threaded_tests || status=1
run_shards crau_e2e_tests || status=1
run_shards crau_fault_matrix_tests || status=1
echo "$arch: tests took $((SECONDS - start)) s"
exit "$status"
