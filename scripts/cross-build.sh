#!/usr/bin/env bash
# Builds a Release tree of crau-unpack for another Debian architecture, with
# Debian's cross compiler (crossbuild-essential-ARCH, a package of the
# machine's own architecture), the build machine's protoc, and the ARCH
# libraries from a sysroot of Debian's ARCH packages that the script unpacks
# into the tree; the tree holds the tool and its tests, which
# scripts/cross-test.sh runs under qemu-user-static. The cross compiler and
# qemu-user-static are installed where missing (scripts/install-deps.sh
# build cross-ARCH); nothing else of the machine changes: no architecture is
# added to dpkg, and no ARCH package is installed.
#
#   scripts/cross-build.sh [-h] ARCH BUILD_DIR [CMAKE_ARGUMENT...]
#
#   ARCH        arm64, i386 (32 bits) or s390x (big-endian)
#   BUILD_DIR   the build tree, made if missing
#   CMAKE_ARGUMENT  more for the configure step, such as -DCRAU_STATIC=ON
#
# The sysroot, BUILD_DIR/sysroot, holds the ARCH packages of the libraries,
# GoogleTest and their run-time dependencies (the C and C++ libraries among
# them), at the versions of Debian's ARCH port, unpacked with dpkg-deb -x
# from BUILD_DIR/sysroot-debs. apt fetches them with a configuration of its
# own: the machine's sources, but ARCH alone for the architecture, and its
# package lists, cache and (empty) dpkg status in BUILD_DIR/apt, so that the
# machine's apt lists and cache stay as they are. The sysroot is kept while
# the versions that apt offers stay the same; beside the files, it holds a
# dpkg database of its packages (sysroot/var/lib/dpkg: their records and
# file lists), from which a static build's notices name them. The tree's
# cache records the sysroot (CRAU_CROSS_SYSROOT), and its executables run
# with QEMU_LD_PREFIX set to it, which cross-test.sh does.
#
# Exits 1 when a package cannot be installed, listed or fetched.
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

scripts/install-deps.sh build "cross-$arch"

mkdir -p "$build"
build_path=$(realpath "$build")
sysroot=$build_path/sysroot

# fail WHAT...: says why the ARCH tree cannot be built, and exits 1.
fail() {
  echo "cross-build.sh: $*" >&2
  echo "cross-build.sh: $arch: not built" >&2
  exit 1
}

# apt's own configuration: ARCH as the one architecture, and state, lists
# and cache in BUILD_DIR/apt, the machine's sources and keys read as they
# are. No sandbox user (_apt) when root: it could not write into the build
# tree.
apt_dir=$build_path/apt
apt_options=(
  -o "Dir::State=$apt_dir/state" -o "Dir::State::Lists=$apt_dir/state/lists"
  -o "Dir::State::status=$apt_dir/state/status"
  -o "Dir::Cache=$apt_dir/cache" -o "Dir::Cache::archives=$apt_dir/cache/archives"
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
)
[ "$(id -u)" -ne 0 ] || apt_options+=(-o APT::Sandbox::User=root)
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
touch "$apt_dir/state/status"
apt-get "${apt_options[@]}" update -q >"$apt_dir/update.log" 2>&1 || {
  cat "$apt_dir/update.log" >&2
  fail "apt-get update of the $arch package lists (in $apt_dir) failed"
}

# sysroot_packages: the ARCH packages of the sysroot, NAME=VERSION a line at
# the versions that apt would install: the -dev packages and, recursively,
# what they depend on (the first of alternatives), one apt-cache call for
# each step of depth. Left out are packages of architecture all (googletest,
# GoogleTest's sources) and libc6-dev, whose place the cross toolchain's
# libc6-dev-ARCH-cross takes.
sysroot_packages() {
  local -A seen=([libc6-dev]=1) listed
  local level=("${dev[@]}") next found=() records name architecture version
  local depends dependencies dependency
  for name in "${level[@]}"; do seen[$name]=1; done
  while [ ${#level[@]} -gt 0 ]; do
    records=$(apt-cache "${apt_options[@]}" show --no-all-versions \
      "${level[@]/%/:$arch}" 2>/dev/null | awk '
        /^Package: / { p = $2 } /^Architecture: / { a = $2 } /^Version: / { v = $2 }
        /^(Pre-)?Depends: / { sub(/^[^:]*: /, ""); d = d (d == "" ? "" : ", ") $0 }
        /^$/ { if (p != "") print p, a, v, d; p = a = v = d = "" }
        END { if (p != "") print p, a, v, d }') || {
      echo "cross-build.sh: apt-cache show of the $arch packages failed" >&2
      return 1
    }
    listed=()
    next=()
    while read -r name architecture version depends; do
      [ -n "$name" ] && [ "$architecture" = "$arch" ] || continue
      listed[$name]=1
      found+=("$name=$version")
      IFS=, read -ra dependencies <<<"$depends"
      for dependency in "${dependencies[@]}"; do
        dependency=${dependency%%|*}
        dependency=${dependency%%(*}
        dependency=${dependency%%:*}
        dependency=${dependency//[[:space:]]/}
        if [ -n "$dependency" ] && [ -z "${seen[$dependency]+set}" ]; then
          seen[$dependency]=1
          next+=("$dependency")
        fi
      done
    done <<<"$records"
    for name in "${level[@]}"; do
      [ -z "${listed[$name]+set}" ] || continue
      if [ -z "$(apt-cache "${apt_options[@]}" show --no-all-versions "$name:all" 2>/dev/null)" ]; then
        echo "cross-build.sh: apt knows no package $name:$arch" >&2
        return 1
      fi
    done
    level=("${next[@]}")
  done
  printf '%s\n' "${found[@]}" | sort
}

# make_sysroot: BUILD_DIR/sysroot, the ARCH packages of sysroot_packages
# unpacked (dpkg-deb -x) from BUILD_DIR/sysroot-debs, which apt-get download
# fills, with their dpkg database; kept while sysroot/.packages lists the
# same versions. Symbolic links to absolute paths (liblzma.so ->
# /lib/TRIPLET/liblzma.so.5.4.1) are made relative, so that they stay inside
# the sysroot for the linker and for the emulator, which looks for each
# absolute path that the programs it runs open under the sysroot first.
make_sysroot() {
  local wanted
  wanted=$(sysroot_packages) ||
    fail "the $arch packages of the sysroot cannot be listed"
  if [ -f "$sysroot/.packages" ] && [ "$(cat "$sysroot/.packages")" = "$wanted" ]; then
    echo "cross-build.sh: $arch: the sysroot $sysroot is up to date"
    return
  fi
  local debs=$build_path/sysroot-debs
  rm -rf "$sysroot" "$debs"
  mkdir -p "$sysroot" "$debs"
  local specs=() line
  while read -r line; do specs+=("${line%%=*}:$arch=${line#*=}"); done <<<"$wanted"
  echo "downloading into $debs: ${specs[*]}"
  (cd "$debs" && apt-get download -q "${apt_options[@]}" "${specs[@]}") ||
    fail "apt-get download of the $arch packages failed"
  # The database: each package's record, as installed, and the list of its
  # files under the name that dpkg-query gives it (no architecture in the
  # name: the database knows no other).
  local admin=$sysroot/var/lib/dpkg deb name
  mkdir -p "$admin/info"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$sysroot" || fail "dpkg-deb -x $deb failed"
    name=$(dpkg-deb -f "$deb" Package)
    { dpkg-deb -f "$deb" && printf 'Status: install ok installed\n\n'; } \
      >>"$admin/status"
    dpkg-deb --fsys-tarfile "$deb" | tar -t |
      sed 's|^\./|/|; s|/$||; s|^$|/.|' >"$admin/info/$name.list"
  done
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$sysroot$target")" \
      "$link"
  done < <(find "$sysroot" -type l -lname '/*' -print0)
  echo "$wanted" >"$sysroot/.packages"
  echo "cross-build.sh: $arch: the sysroot $sysroot holds $(wc -l <<<"$wanted") packages"
}

# The target's libraries and GoogleTest.
dev=(libprotobuf-dev liblzma-dev libbz2-dev libssl-dev libgtest-dev)
make_sysroot

# A tree configured for another root of the libraries (the installed ARCH
# packages, as earlier versions of this script used) starts over: the
# libraries that CMake found are in its cache.
if [ -f "$build/CMakeCache.txt" ] &&
  [ "$(sed -n 's/^CRAU_CROSS_SYSROOT:PATH=//p' "$build/CMakeCache.txt")" != "$sysroot" ]; then
  echo "cross-build.sh: $build was configured for another root of the" \
    "$arch libraries: configuring it anew"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian-cross.cmake" \
  -DCRAU_CROSS_ARCH="$arch" -DCRAU_CROSS_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
# The tool, its tests, the fault matrix and its tool, and the sample's
# generator (the static build's notices and reference beside them); the
# fuzz replays are left to the native builds.
targets=(crau-unpack make-sample crau_unit_tests crau_threaded_tests crau_e2e_tests
  crau-fault-tool crau_fault_matrix_tests)
if grep -q '^CRAU_STATIC:BOOL=ON' "$build/CMakeCache.txt"; then
  targets+=(crau-unpack_notices crau_compressed_files crau-unpack-reference)
fi
# The build lists the tests by running them (gtest_discover_tests), through
# the emulator, which finds the sysroot's libraries by QEMU_LD_PREFIX.
export QEMU_LD_PREFIX="$sysroot"
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
