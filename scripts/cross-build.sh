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
# Debian's port of a point release can lag the native one, and a package of
# several architectures (Multi-Arch: same) must have the same version in
# each: apt then refuses the -dev:ARCH packages beside the machine's own.
# The script names the packages and versions that clash and builds against
# a private sysroot instead, BUILD_DIR/sysroot: only the cross compiler is
# installed, and the ARCH packages of the libraries, GoogleTest and their
# run-time dependencies (the C and C++ libraries among them) are fetched
# with `apt-get download` into BUILD_DIR/sysroot-debs and unpacked there,
# at the versions of Debian's ARCH port, without touching the machine's
# packages. The tree's cache records the sysroot (CRAU_CROSS_SYSROOT), and
# its executables run with QEMU_LD_PREFIX set to it, which cross-test.sh does;
# a static build (-DCRAU_STATIC=ON) needs the packages installed, for its
# notices.
#
# Exits 3 when the ARCH packages cannot be installed and the sysroot cannot
# be made either (or a static build was asked for); exits 1 on any other
# failure to install.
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

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
native=$(dpkg --print-architecture)
mkdir -p "$build"
build_path=$(realpath "$build")

# installed PACKAGE: whether dpkg has PACKAGE installed.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# not_built WHAT...: says why the ARCH tree cannot be built, and exits 3.
not_built() {
  echo "cross-build.sh: $*" >&2
  echo "cross-build.sh: $arch: not built (package versions)" >&2
  exit 3
}

# candidates ARCH NAME...: "NAME VERSION" a line, the version that apt
# would install of each NAME:ARCH that it knows (one apt-cache call: each
# reads the package lists anew where apt keeps no cache of them).
candidates() {
  local of=$1
  shift
  [ $# -gt 0 ] || return 0
  apt-cache policy "${@/%/:$of}" 2>/dev/null | awk '
    /^[^ ].*:$/ { name = $0; sub(/:$/, "", name); sub(/:.*/, "", name) }
    /^  Candidate: / && $2 != "(none)" { print name, $2 }'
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
    records=$(apt-cache show --no-all-versions "${level[@]/%/:$arch}" 2>/dev/null |
      awk '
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
      if [ -z "$(apt-cache show --no-all-versions "$name:all" 2>/dev/null)" ]; then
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
# fills; kept while sysroot/.packages lists the same versions. Symbolic links
# to absolute paths (liblzma.so -> /lib/TRIPLET/liblzma.so.5.4.1) are made
# relative, so that they stay inside the sysroot for the linker and for the
# emulator, which looks for each absolute path that the programs it runs
# open under the sysroot first. Exits 3 when a step fails.
make_sysroot() {
  sysroot=$build_path/sysroot
  if ! installed "crossbuild-essential-$arch"; then
    echo "installing: crossbuild-essential-$arch"
    "${sudo[@]}" apt-get install -y -q --no-install-recommends \
      "crossbuild-essential-$arch" ||
      not_built "the cross compiler, crossbuild-essential-$arch, cannot be" \
        "installed either"
  fi
  local wanted
  wanted=$(sysroot_packages) ||
    not_built "the $arch packages of the sysroot cannot be listed"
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
  # No sandbox user (_apt) when root: it could not write into the build tree.
  local apt_options=()
  [ "$(id -u)" -ne 0 ] || apt_options=(-o APT::Sandbox::User=root)
  (cd "$debs" && apt-get download -q "${apt_options[@]}" "${specs[@]}") ||
    not_built "apt-get download of the $arch packages failed"
  local deb
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$sysroot" || not_built "dpkg-deb -x $deb failed"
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

# The target's libraries and GoogleTest, and the cross compiler.
dev=(libprotobuf-dev liblzma-dev libbz2-dev libssl-dev libgtest-dev)
packages=("crossbuild-essential-$arch")
for package in "${dev[@]}"; do
  packages+=("$package:$arch")
done
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
# The libraries' root: empty for the installed -dev:ARCH packages, or the
# sysroot of make_sysroot.
sysroot=""
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
  "${sudo[@]}" apt-get update -q
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  echo "installing: ${missing[*]}"
  if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >"$log" 2>&1; then
    # A package of both architectures (Multi-Arch: same) whose ARCH version
    # is not the one that the machine has, or can have, for its own: apt
    # refuses to install them side by side.
    clashes=()
    mapfile -t names < <(grep -Eo '[a-z0-9][a-z0-9.+-]*:'"$arch" "$log" |
      sed "s/:$arch\$//" | sort -u)
    declare -A foreign_of=() newest_of=()
    while read -r name version; do
      foreign_of[$name]=$version
    done < <(candidates "$arch" "${names[@]}")
    while read -r name version; do
      newest_of[$name]=$version
    done < <(candidates "$native" "${names[@]}")
    for name in "${names[@]}"; do
      have=$(dpkg-query -W -f='${Version}' "$name:$native" 2>/dev/null || true)
      foreign=${foreign_of[$name]:-}
      [ -n "$have" ] && [ -n "$foreign" ] || continue
      if [ "$foreign" != "$have" ] && [ "$foreign" != "${newest_of[$name]:-}" ]; then
        clashes+=("$name: $native $have, $arch $foreign")
      fi
    done
    if [ ${#clashes[@]} -eq 0 ]; then
      cat "$log" >&2
      echo "cross-build.sh: installing the $arch packages failed" >&2
      exit 1
    fi
    echo "cross-build.sh: the $arch packages cannot be installed beside the" \
      "machine's own, whose versions differ:" >&2
    printf '  %s\n' "${clashes[@]}" >&2
    echo "cross-build.sh: $arch: building against a sysroot of Debian's" \
      "$arch packages instead" >&2
    make_sysroot
  fi
fi

# A tree configured for another root of the libraries starts over: the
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
# The tool, its tests and the sample's generator (the static build's
# notices and reference beside them); the fuzz replays and the fault matrix
# are left to the native builds.
targets=(crau-unpack make-sample crau_unit_tests crau_threaded_tests crau_e2e_tests)
if grep -q '^CRAU_STATIC:BOOL=ON' "$build/CMakeCache.txt"; then
  [ -z "$sysroot" ] ||
    not_built "a static build names the Debian packages that it links from" \
      "dpkg's records: it needs the $arch packages installed, not a sysroot"
  targets+=(crau-unpack_notices crau_compressed_files crau-unpack-reference)
fi
# The build lists the tests by running them (gtest_discover_tests), through
# the emulator, which finds the sysroot's libraries by QEMU_LD_PREFIX.
[ -z "$sysroot" ] || export QEMU_LD_PREFIX="$sysroot"
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
