#!/usr/bin/env bash
# Installs the Debian 12 packages that crau-unpack's scripts need, where they
# are missing (apt-get; sudo when not root).
#
#   scripts/install-deps.sh [-h] [GROUP...]
#
# Groups (default: build):
#   build       a C++ compiler, CMake and the -dev packages of the libraries
#               that crau-unpack links (protobuf, liblzma, libbz2, OpenSSL);
#               their static archives serve -DCRAU_STATIC=ON as well
#   tests       GoogleTest, python3 (the terminal test), man (the man-page
#               test) and binutils' readelf and nm (the hardening, package
#               and static tarball tests)
#   packaging   dpkg-dev and file (cpack -G DEB: its run-time dependencies)
#               and lintian (the package test)
#   fuzz        clang 14 and its sanitizer and libFuzzer runtime, for the
#               fuzzing run of scripts/test.sh and fuzz/run.sh
#   compilers   g++ 11 and 12, clang 14 and 16, for
#               scripts/build-all-compilers.sh
#   cross       qemu-user-static, which runs the cross builds' tests
#               (scripts/cross-test.sh); scripts/cross-build.sh installs
#               each architecture's cross compiler and libraries itself
#   repro       faketime and diffoscope (its minimal set), for the
#               reproducible-build test (scripts/repro-test.sh)
#   all         every group
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

declare -A groups=(
  [build]="cmake make g++ pkg-config protobuf-compiler libprotobuf-dev
    liblzma-dev libbz2-dev libssl-dev"
  [tests]="libgtest-dev python3 man-db groff-base binutils"
  [packaging]="dpkg-dev file lintian"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [compilers]="g++-11 g++-12 clang-14 clang-16"
  [cross]="qemu-user-static"
  [repro]="faketime diffoscope-minimal"
)

wanted=()
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      usage
      exit 0
      ;;
    all) wanted+=(build tests packaging fuzz compilers cross repro) ;;
    *)
      if [ -z "${groups[$arg]+set}" ]; then
        echo "install-deps.sh: unknown group: $arg" >&2
        usage >&2
        exit 2
      fi
      wanted+=("$arg")
      ;;
  esac
done
[ ${#wanted[@]} -eq 0 ] && wanted=(build)

packages=()
for group in "${wanted[@]}"; do
  read -ra list <<<"${groups[$group]}"
  packages+=("${list[@]}")
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
