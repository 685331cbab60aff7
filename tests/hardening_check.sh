#!/usr/bin/env bash
# Checks an executable for the hardening that the build gave it
# (cmake/hardening.cmake), as readelf and nm see it. Each FEATURE is one of:
#
#   pie              a position-independent executable (ELF type DYN, the
#                    PIE flag)
#   relro            a GNU_RELRO segment, made read-only after relocation
#   now              BIND_NOW: every symbol bound at start-up, so that the
#                    whole of RELRO, the GOT included, is read-only
#   stack-protector  __stack_chk_fail called (stack canaries)
#   fortify          at least one of glibc's checked functions (__*_chk)
#                    called
#
# The last two read the symbols: those imported by a dynamic executable, or
# all those of an unstripped static one.
#
# usage: hardening_check.sh EXECUTABLE FEATURE...
set -euo pipefail

exe=$1
shift
fail() {
  echo "FAIL: $exe: $*" >&2
  exit 1
}
[ -f "$exe" ] || fail "no such file"

header=$(readelf -hW "$exe") || fail "readelf -h failed"
segments=$(readelf -lW "$exe")
dynamic=$(readelf -dW "$exe")
if grep -q '(NEEDED)' <<<"$dynamic"; then
  symbols=$(nm -D --undefined-only "$exe" | awk '{ print $2 }')
else
  symbols=$(nm "$exe" 2>/dev/null | awk '{ print $NF }' || true)
fi
symbols=$(sed 's/@.*//' <<<"$symbols" | sort -u)

for feature in "$@"; do
  case "$feature" in
    pie)
      grep -Eq 'Type: +DYN ' <<<"$header" || fail "not PIE: $(grep Type: <<<"$header")"
      grep -Eq 'FLAGS_1\).*Flags:.* PIE' <<<"$dynamic" || fail "no PIE flag"
      ;;
    relro)
      grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
      ;;
    now)
      grep -Eq '\(FLAGS\) +.*BIND_NOW|\(FLAGS_1\).*Flags:.* NOW' <<<"$dynamic" ||
        fail "no BIND_NOW"
      ;;
    stack-protector)
      grep -qx '__stack_chk_fail' <<<"$symbols" || fail "does not call __stack_chk_fail"
      ;;
    fortify)
      grep -Eqx '__[a-z0-9_]+_chk' <<<"$symbols" || fail "calls no fortified function"
      ;;
    *)
      echo "hardening_check.sh: unknown feature $feature" >&2
      exit 2
      ;;
  esac
done
echo "ok: $exe: $*"
