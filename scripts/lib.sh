# Shell functions that the scripts share; sourced (". scripts/lib.sh"), not
# run.

# installed PACKAGE: whether dpkg has PACKAGE (NAME or NAME:ARCH) installed.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# allowed_cpus: the CPUs that this shell may run on (its affinity, which a
# taskset narrows), one per line.
allowed_cpus() {
  local item
  for item in $(taskset -pc $$ | sed 's/.*: //; s/,/ /g'); do
    if [[ "$item" == *-* ]]; then seq "${item%-*}" "${item#*-}"; else echo "$item"; fi
  done
}

# shards WIDTH LOG COMMAND...: the tests of the GoogleTest program that
# COMMAND runs, in shards side by side, as many as the allowed CPUs give
# WIDTH each (one at least), each pinned to WIDTH CPUs of its own; shard I
# writes its output to LOG-I.log. A failing shard's output is shown and fails
# the call.
shards() {
  local width=$1 log=$2 i status=0 cpus pids=()
  shift 2
  mapfile -t cpus < <(allowed_cpus)
  local count=$((${#cpus[@]} / width))
  ((count >= 1)) || count=1
  for ((i = 0; i < count; ++i)); do
    GTEST_TOTAL_SHARDS=$count GTEST_SHARD_INDEX=$i \
      taskset -c "$(IFS=,; echo "${cpus[*]:i*width:width}")" "$@" \
      >"$log-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < count; ++i)); do
    wait "${pids[i]}" || { cat "$log-$i.log"; status=1; }
  done
  return "$status"
}
