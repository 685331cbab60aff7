#!/usr/bin/env bash
# Builds a Release tree of crau-unpack for another Debian architecture, with
# Debian's multiarch cross toolchain (crossbuild-essential-ARCH), the
# -dev:ARCH packages of the libraries and the build machine's protoc; the
# tree holds the tool and its tests, which scripts/cross-test.sh runs under
# qemu-user-static. What is missing is installed first (apt-get; sudo when
# not root), after `dpkg --add-architecture ARCH`.
#
#   scripts/cross-build.sh [-h] ARCH BUILD_DIR [CMAKE_ARGUMENT...]
#
#   ARCH        arm64, i386 (32 bits) or s390x (big-endian)
#   BUILD_DIR   the build tree, made if missing
#   CMAKE_ARGUMENT  more for the configure step, such as -DCRAU_STATIC=ON
#
# Exits 3 when apt cannot install the ARCH packages beside the machine's
# own because their versions differ (Debian's ports of a point release can
# lag the native one: a package of several architectures must have the same
# version in each); the packages and versions that clash are named.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
[ "${1:-}" = -h ] || [ "${1:-}" = --help ] && { usage; exit 0; }
[ $# -ge 2 ] || { usage >&2; exit 2; }
arch=$1 build=$2
shift 2
case "$arch" in
  arm64 | i386 | s390x) ;;
  *)
    echo "cross-build.sh: unknown architecture: $arch" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
jobs=${CRAU_JOBS:-$(nproc)}

scripts/install-deps.sh build cross

# The target's libraries and GoogleTest, and the cross compiler.
packages=("crossbuild-essential-$arch")
for package in libprotobuf-dev liblzma-dev libbz2-dev libssl-dev libgtest-dev; do
  packages+=("$package:$arch")
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
    grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
  "${sudo[@]}" apt-get update -q
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  echo "installing: ${missing[*]}"
  if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    # A package of both architectures (Multi-Arch: same) whose ARCH version
    # is not the one that the machine has, or can have, for its own: apt
    # refuses to install them side by side.
    clashes=()
    for name in $(grep -Eo '[a-z0-9][a-z0-9.+-]*:'"$arch" "$log" |
      sed "s/:$arch\$//" | sort -u); do
      native=$(dpkg-query -W -f='${Version}' "$name:$(dpkg --print-architecture)" 2>/dev/null || true)
      [ -n "$native" ] || continue
      foreign=$(apt-cache policy "$name:$arch" | sed -n 's/^ *Candidate: //p')
      [ -n "$foreign" ] && [ "$foreign" != "(none)" ] || continue
      newest=$(apt-cache policy "$name:$(dpkg --print-architecture)" | sed -n 's/^ *Candidate: //p')
      if [ "$foreign" != "$native" ] && [ "$foreign" != "$newest" ]; then
        clashes+=("$name: $(dpkg --print-architecture) $native, $arch $foreign")
      fi
    done
    if [ ${#clashes[@]} -gt 0 ]; then
      echo "cross-build.sh: the $arch packages cannot be installed beside the" \
        "machine's own, whose versions differ:" >&2
      printf '  %s\n' "${clashes[@]}" >&2
      echo "cross-build.sh: $arch: not built (package versions)" >&2
      exit 3
    fi
    echo "cross-build.sh: installing the $arch packages failed" >&2
    exit 1
  fi
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian-cross.cmake" \
  -DCRAU_CROSS_ARCH="$arch" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
# The tool, its tests and the sample's generator (the static build's
# notices and reference beside them); the fuzz replays and the fault matrix
# are left to the native builds.
targets=(crau-unpack make-sample crau_unit_tests crau_threaded_tests crau_e2e_tests)
if grep -q '^CRAU_STATIC:BOOL=ON' "$build/CMakeCache.txt"; then
  targets+=(crau-unpack_notices crau_compressed_files crau-unpack-reference)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
