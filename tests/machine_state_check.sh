#!/usr/bin/env bash
# What the test command leaves of the machine that it runs on: the same dpkg
# architectures, the same apt sources, the same apt package lists but for
# new ones of those architectures (installing a missing package runs
# apt-get update, which also refreshes their contents), and the same
# installed packages at the same versions, but for the packages that the
# command names and what apt installed or upgraded for them.
#
#   machine_state_check.sh record FILE
#   machine_state_check.sh compare FILE [--upgrades LIST] PACKAGE...
#
# record writes the machine's state to FILE; compare takes it again and
# fails, naming each difference, where it differs from FILE other than by
# PACKAGE (the named packages, of the machine's architecture or none) being
# installed, upgraded or removed, by packages being newly installed that
# apt marked as installed automatically (the dependencies of a named
# package), or by installed packages upgraded to the version that LIST gives
# them (the NAME:ARCH VERSION lines of scripts/install-deps.sh's
# CRAU_APT_UPGRADES: packages that a named one needed newer).
set -euo pipefail
export LC_ALL=C

# state: the machine's state, in sections.
state() {
  echo "== dpkg architectures"
  dpkg --print-architecture
  dpkg --print-foreign-architectures | sort
  echo "== apt sources"
  local sources=()
  for path in /etc/apt/sources.list /etc/apt/sources.list.d; do
    [ ! -e "$path" ] || sources+=("$path")
  done
  find "${sources[@]}" -maxdepth 1 -type f -print0 | sort -z |
    xargs -0 -r sha256sum
  echo "== apt lists"
  find /var/lib/apt/lists -maxdepth 1 -type f ! -name lock -printf '%f\n' |
    sort
  echo "== packages"
  # STATUS NAME:ARCH VERSION, packages that dpkg knows as other than not
  # installed.
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture} ${Version}\n' |
    awk '$1 != "un" { print $1, $2, $3 }' | sort
}

# section NAME FILE: the lines of section NAME of FILE.
section() {
  awk -v name="== $1" '/^== / { taking = ($0 == name); next } taking' "$2"
}

# usage FORMS: how the script is called, on standard error; fails.
usage() {
  echo "usage: $0 $1" >&2
  exit 2
}
compare_form="compare FILE [--upgrades LIST] PACKAGE..."

case "${1:-}" in
  record)
    [ $# -eq 2 ] || usage "record FILE"
    state >"$2"
    exit 0
    ;;
  compare) [ $# -ge 2 ] || usage "$compare_form" ;;
  *) usage "record FILE | $compare_form" ;;
esac
before=$2
shift 2
declare -A upgraded=()
if [ "${1:-}" = --upgrades ]; then
  [ $# -ge 2 ] || usage "$compare_form"
  while read -r package version; do
    [ -z "$package" ] || upgraded[$package]=$version
  done <"$2"
  shift 2
fi
native=$(dpkg --print-architecture)
declare -A named=()
for package in "$@"; do named[$package]=1; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state >"$work/after"
status=0

for name in "dpkg architectures" "apt sources"; do
  if ! diff <(section "$name" "$before") <(section "$name" "$work/after") \
    >"$work/diff"; then
    echo "FAIL: the $name changed (< before, > after):" >&2
    grep '^[<>]' "$work/diff" >&2
    status=1
  fi
done

# The apt lists: none gone, and those that are new (the first apt-get update
# of a machine that had none, before an install) of the architectures that
# dpkg had.
mapfile -t architectures < <(section "dpkg architectures" "$before")
while read -r list; do
  case "$list" in
    "< "*)
      echo "FAIL: the apt list ${list#< } is gone" >&2
      status=1
      ;;
    "> "*_binary-*)
      arch=${list#*_binary-}
      arch=${arch%%_*}
      if [[ " ${architectures[*]} all " != *" $arch "* ]]; then
        echo "FAIL: apt has a new list of another architecture: ${list#> }" >&2
        status=1
      fi
      ;;
  esac
done < <(diff <(section "apt lists" "$before") <(section "apt lists" "$work/after") |
  grep '^[<>]' || true)

# named_or_auto NAME:ARCH: whether the package is one of the named ones (of
# the machine's architecture or none), or one that apt installed as a
# dependency.
declare -A auto=()
while read -r name; do auto[$name]=1; done < <(apt-mark showauto 2>/dev/null)
plain() {
  local name=${1%:*} arch=${1##*:}
  if [ "$arch" = "$native" ] || [ "$arch" = all ]; then echo "$name"; else echo "$1"; fi
}

# Each package whose line is not the same before and after: NAME:ARCH with
# its line before and after ("-" for none).
join -a 1 -a 2 -e - -j 1 -o 0,1.2,1.3,2.2,2.3 \
  <(section packages "$before" | awk '{ print $2, $1, $3 }' | sort -k 1,1) \
  <(section packages "$work/after" | awk '{ print $2, $1, $3 }' | sort -k 1,1) \
  >"$work/packages"
# described STATUS VERSION: dpkg's status and the version, or "not installed".
described() {
  if [ "$1" = - ]; then echo "not installed"; else echo "$1 $2"; fi
}
added=()
while read -r package status_before version_before status_after version_after; do
  [ "$status_before $version_before" != "$status_after $version_after" ] || continue
  name=$(plain "$package")
  if [ -n "${named[$name]+set}" ]; then
    added+=("$name")
  elif [ "$status_before" = - ] && [ -n "${auto[$name]+set}" ]; then
    added+=("$name")
  elif [ "$status_before" = ii ] && [ "$status_after" = ii ] &&
    [ "${upgraded[$package]-}" = "$version_after" ]; then
    added+=("$name")
  else
    echo "FAIL: the package $package changed: before," \
      "$(described "$status_before" "$version_before"); after," \
      "$(described "$status_after" "$version_after")" >&2
    status=1
  fi
done <"$work/packages"

if [ "$status" -eq 0 ]; then
  echo "machine state: the dpkg architectures and apt sources as they were," \
    "no apt list gone or added for another architecture; packages installed" \
    "or changed: ${added[*]:-none} (named, their dependencies, or upgraded" \
    "as they need)"
fi
exit "$status"
