# shellcheck shell=bash
# Helpers that the benchmark scripts source; not a script of its own.

# bench_commit ROOT: the short commit of the tree at ROOT ("unknown" outside
# a git work tree), noting uncommitted changes to the sources.
bench_commit() {
  local commit
  if commit="$(git -C "$1" rev-parse --short HEAD 2>/dev/null)"; then
    if ! git -C "$1" diff --quiet HEAD -- src proto CMakeLists.txt 2>/dev/null; then
      commit="$commit (with uncommitted changes to the sources)"
    fi
  else
    commit="unknown"
  fi
  echo "$commit"
}

# bench_machine: two lines on the machine: CPUs, CPU model, whether it has
# the SHA extensions; memory and load average.
bench_machine() {
  local cpu sha_ni="no"
  cpu="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
  grep -qw sha_ni /proc/cpuinfo && sha_ni="yes"
  echo "nproc: $(nproc)   CPU: ${cpu:-unknown}   SHA extensions: $sha_ni"
  echo "memory: $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# steal_seconds: the CPU time the host has taken from the whole machine so
# far (steal, from /proc/stat), which on a shared host slows a run without
# showing in its own times.
steal_seconds() { awk '$1 == "cpu" { print $9 / 100; exit }' /proc/stat; }

# median_of FILE FIELD: the median of field FIELD of FILE's lines.
median_of() {
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
