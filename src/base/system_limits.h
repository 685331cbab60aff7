#ifndef CRAU_BASE_SYSTEM_LIMITS_H_
#define CRAU_BASE_SYSTEM_LIMITS_H_

// What the process may still take of the system: descriptors, address
// space, memory, CPUs. Plain functions that keep no state, so any thread may
// call them: the thread that runs the extraction reads them as it plans, an
// image's writer reads the file-size limit as it starts writing, and the
// memory group (memory_group.h) reads its files through read_text() on
// whichever thread starts work. The parsing of the kernel's texts is kept
// apart, as pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crau {

// Descriptors open now, or nothing where that cannot be told.
std::optional<std::uint64_t> open_descriptors();

// The whole of a small file of the system's (in procfs or sysfs), or
// nothing where it cannot be read.
std::optional<std::string> read_text(const std::string& path);

// The limits of the process that bound a run. A port gives the same
// figures, or UINT64_MAX where it has no such limit.
enum class Limit {
  address_space,  // bytes of address space (RLIMIT_AS)
  open_files,     // descriptors (RLIMIT_NOFILE)
  file_size,      // bytes of any one file written (RLIMIT_FSIZE)
};

// The soft limit of `limit`, or UINT64_MAX where there is none.
std::uint64_t soft_limit(Limit limit);

// The address space mapped now, or 0 where that cannot be told.
std::uint64_t address_space_in_use();

// The memory resident now (the second figure of /proc/self/statm, in
// pages), or 0 where that cannot be told.
std::uint64_t resident_memory();

// The smallest memory limit of the cgroups the process is in and of every
// cgroup above them, cgroup v1 and v2 alike: v2's memory.max and
// memory.high, v1's memory.limit_in_bytes and memory.memsw.limit_in_bytes
// (and their hierarchical figures in memory.stat). UINT64_MAX where none is
// set or none can be read.
std::uint64_t memory_limit();

// The directories of the process's own cgroup and of those above it, in the
// hierarchy that holds `controller` (empty: the v2 hierarchy), innermost
// first, up to the mount point; none where the process has no cgroup
// there or the hierarchy is not mounted.
std::vector<std::string> own_cgroup_dirs(std::string_view controller);

// The parsing behind memory_limit() and own_cgroup_dirs().

// A limit as a cgroup memory file holds it: bytes, or nothing for "max"
// (v2) and for the figures from 2^62 up that v1 shows for no limit
// (9223372036854771712). Nothing for text that is not a number.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

// The figure of `key` in a memory.stat text of "key value" lines, as
// parse_memory_limit() reads it.
std::optional<std::uint64_t> memory_stat_limit(std::string_view stat,
                                               std::string_view key);

// The process's cgroup in the hierarchy that holds `controller`, from the
// text of /proc/self/cgroup ("ID:CONTROLLERS:PATH" lines); an empty
// `controller` asks for the v2 hierarchy ("0::PATH").
std::optional<std::string> cgroup_path(std::string_view proc_cgroup,
                                       std::string_view controller);

// Where a cgroup hierarchy is mounted, and which of its cgroups the mount
// shows at that point (its root, "/" for the whole hierarchy).
struct CgroupMount {
  std::string root;
  std::string point;
};

// The first mount of the v1 hierarchy that holds `controller`, or with an
// empty `controller` of the v2 hierarchy, in the text of
// /proc/self/mountinfo; octal escapes (\040) are undone.
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo,
                                        std::string_view controller);

// The directories of cgroup `path` and of the cgroups above it that `mount`
// shows, innermost first, ending with the mount point. Only the mount
// point when `path` is not under the mount's root.
std::vector<std::string> cgroup_dirs(const CgroupMount& mount,
                                     std::string_view path);

}  // namespace crau

#endif  // CRAU_BASE_SYSTEM_LIMITS_H_
