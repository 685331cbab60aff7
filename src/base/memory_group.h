#ifndef CRAU_BASE_MEMORY_GROUP_H_
#define CRAU_BASE_MEMORY_GROUP_H_

// What the memory cgroups that the process is in, and those above it that
// set a limit, still leave free: the limit less what the whole group holds,
// the memory of other processes in it included. Made on the thread that runs
// the extraction, which alone counts the runs beside; headroom() is read by
// whichever thread the caller serialises (the scheduler reads it under its
// lock), and touches nothing that counting changes. The parsing of the kernel's
// texts is kept apart, as pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_descriptor.h"

namespace crau {

class MemoryGroup {
 public:
  // The groups of the v1 memory hierarchy and of the v2 hierarchy that the
  // process is in, and those above them, that set a limit and show their
  // usage; none where there are none or they cannot be read.
  static MemoryGroup of_process();

  MemoryGroup() = default;
  MemoryGroup(MemoryGroup&&) = default;
  MemoryGroup& operator=(MemoryGroup&&) = default;

  // Whether any group with a limit was found.
  bool limited() const { return !groups_.empty(); }

  // The least, over the groups with a limit, of the limit less what the
  // group holds that cannot be reclaimed at once: read now, a few system
  // calls. Nothing where no group with a limit could be read.
  std::optional<std::uint64_t> headroom() const;

  // Other processes of this program in the groups with a limit, read now:
  // runs that share the limit, whose memory may not show in the group's
  // usage yet as they start. Reads the groups' process lists, and the name
  // of each process not met before. Called on one thread only.
  int runs_beside();

 private:
  struct Group {
    std::uint64_t limit = 0;
    bool v2 = false;
    FileDescriptor usage;  // memory.current, memory.usage_in_bytes
    FileDescriptor stat;   // memory.stat
    std::string procs;     // the path of cgroup.procs
  };
  std::vector<Group> groups_;
  std::string program_;  // this process's name, as /proc/PID/comm has it
  // The processes met in the groups, and whether each is a run.
  std::map<std::string, bool> known_;
};

// The file pages of a memory.stat text that the kernel can take back
// without writing them first: the inactive and active file pages less the
// dirty ones and those under writeback. v2 names them inactive_file,
// active_file, file_dirty and file_writeback; v1 counts the group and those
// below it as total_inactive_file, total_active_file, total_dirty and
// total_writeback. 0 where they are missing.
std::uint64_t reclaimable_memory(std::string_view stat, bool v2);

// What a group limited to `limit` bytes that holds `usage` bytes, of which
// `reclaimable` can be taken back, leaves free.
constexpr std::uint64_t group_headroom(std::uint64_t limit, std::uint64_t usage,
                                       std::uint64_t reclaimable) {
  const std::uint64_t held = usage > reclaimable ? usage - reclaimable : 0;
  return limit > held ? limit - held : 0;
}

}  // namespace crau

#endif  // CRAU_BASE_MEMORY_GROUP_H_
