#!/usr/bin/env bash
# Installs the Debian 12 packages that crau-unpack's scripts need, where they
# are missing (apt-get; sudo when not root). They are all packages of the
# machine's own architecture (or of none): no architecture is added.
#
#   scripts/install-deps.sh [-h] [--list] [GROUP...]
#
#   --list      names the packages of the groups, one a line, installing
#               nothing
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
#   cross-ARCH  for ARCH arm64, i386 or s390x: Debian's cross compiler
#               for ARCH (crossbuild-essential-ARCH) and qemu-user-static,
#               which runs the cross builds' tests (scripts/cross-build.sh,
#               scripts/cross-test.sh); the ARCH libraries come from a
#               sysroot that cross-build.sh unpacks into the build tree
#   cross       all three cross-ARCH groups
#   repro       faketime and diffoscope (its minimal set), for the
#               reproducible-build test (scripts/repro-test.sh)
#   all         every group
#
# Where installing a missing package needs a newer version of one that is
# installed (a security or point-release update that its dependencies
# require), apt upgrades that package too; it removes none (--no-remove).
# The upgrades are named before the install, and where CRAU_APT_UPGRADES
# names a file, appended to it as NAME:ARCH VERSION lines, for
# tests/machine_state_check.sh.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

declare -A groups=(
  [build]="cmake make g++ pkg-config protobuf-compiler libprotobuf-dev
    liblzma-dev libbz2-dev libssl-dev"
  [tests]="libgtest-dev python3 man-db groff-base binutils"
  [packaging]="dpkg-dev file lintian"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [compilers]="g++-11 g++-12 clang-14 clang-16"
  [cross-arm64]="crossbuild-essential-arm64 qemu-user-static"
  [cross-i386]="crossbuild-essential-i386 qemu-user-static"
  [cross-s390x]="crossbuild-essential-s390x qemu-user-static"
  [repro]="faketime diffoscope-minimal"
)

wanted=()
list=false
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      usage
      exit 0
      ;;
    --list) list=true ;;
    cross) wanted+=(cross-arm64 cross-i386 cross-s390x) ;;
    all) wanted+=(build tests packaging fuzz compilers cross-arm64 cross-i386
      cross-s390x repro) ;;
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
  # All the group's lines: read stops at the first newline without -d ''.
  read -r -d '' -a names <<<"${groups[$group]}" || true
  packages+=("${names[@]}")
done
if $list; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

. "$(dirname "$0")/lib.sh"
missing=()
for package in $(printf '%s\n' "${packages[@]}" | sort -u); do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
install=(apt-get install -y -q --no-install-recommends --no-remove)
# The simulated install's "Inst NAME [OLD] (NEW ORIGIN [ARCH])" lines with an
# old version are the installed packages that the install upgrades (NAME has
# its architecture already where it is not the machine's).
upgrades=$("${install[@]}" -s "${missing[@]}" | awk '
  $1 == "Inst" && $3 ~ /^\[/ && match($0, /\[[^] ]+\]\)/) {
    name = $2
    if (name !~ /:/) name = name ":" substr($0, RSTART + 1, RLENGTH - 3)
    print name, substr($4, 2)
  }')
if [ -n "$upgrades" ]; then
  echo "upgrading, as the install needs: $(echo "$upgrades" |
    awk '{ printf "%s%s to %s", NR > 1 ? ", " : "", $1, $2 }')"
  [ -z "${CRAU_APT_UPGRADES:-}" ] || echo "$upgrades" >>"$CRAU_APT_UPGRADES"
fi
"${sudo[@]}" "${install[@]}" "${missing[@]}"
