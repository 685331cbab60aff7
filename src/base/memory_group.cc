/*
 * Works out how much memory the cgroups around the process leave free. of_process() goes through
 * the v1 and v2 directories and keeps each readable group's limit with open descriptors on its
 * usage and statistics. headroom() reads those again at each call, so usage is current while the
 * limits stay as first found. runs_beside() works apart from that, comparing process names and
 * keeping the answers in known_, which headroom() does not touch.
 */
#include "base/memory_group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string>

#include "base/system_call.h"
#include "base/system_limits.h"

namespace crau {
namespace {

FileDescriptor open_read(const std::string& path) {
  return FileDescriptor(retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
}

// The whole of a cgroup file, read again from its start into `buffer`; the
// kernel makes its text anew for each read. Empty where it cannot be read.
std::string_view read_again(const FileDescriptor& file,
                            std::span<char> buffer) {
  // One read may return less than asked for, so reading goes on at the offset reached until the
  // end or a full buffer. A longer text is cut at the buffer's size, and an error part way drops
  // what was read.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = retry_interrupted([&] {
      return ::pread(file.get(), buffer.data() + filled, buffer.size() - filled,
                     static_cast<off_t>(filled));
    });
    if (got < 0) return {};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return std::string_view(buffer.data(), filled);
}

// A figure of a memory.stat text, 0 where it is missing.
std::uint64_t stat_figure(std::string_view stat, std::string_view key) {
  return memory_stat_limit(stat, key).value_or(0);
}

// The lower figure of the two files counts: memory.max at 800 MiB and memory.high at 500 MiB give
// 500 MiB. A file without text or figure is passed over.
std::optional<std::uint64_t> limit_in(const std::string& dir, bool v2) {
  std::optional<std::uint64_t> limit;
  const char* const v1_files[] = {"memory.limit_in_bytes",
                                  "memory.memsw.limit_in_bytes"};
  const char* const v2_files[] = {"memory.max", "memory.high"};
  for (const char* name : v2 ? v2_files : v1_files) {
    const auto text = read_text(dir + "/" + name);
    if (!text) continue;
    if (const auto figure = parse_memory_limit(*text)) {
      limit = limit ? std::min(*limit, *figure) : *figure;
    }
  }
  return limit;
}

}  // namespace

MemoryGroup MemoryGroup::of_process() {
  MemoryGroup found;
  for (const bool v2 : {false, true}) {
    for (const std::string& dir : own_cgroup_dirs(v2 ? "" : "memory")) {
      const auto limit = limit_in(dir, v2);
      if (!limit) continue;
      Group group{.limit = *limit,
                  .v2 = v2,
                  .usage = open_read(dir + (v2 ? "/memory.current"
                                               : "/memory.usage_in_bytes")),
                  .stat = open_read(dir + "/memory.stat"),
                  .procs = dir + "/cgroup.procs"};
      // headroom() needs both files, so a group that lacks either is left out.
      if (group.usage.valid() && group.stat.valid()) {
        found.groups_.push_back(std::move(group));
      }
    }
  }
  // Without a kept group the name stays empty, and runs_beside() then returns 0 at once.
  if (!found.groups_.empty()) {
    found.program_ = read_text("/proc/self/comm").value_or("");
  }
  return found;
}

int MemoryGroup::runs_beside() {
  if (program_.empty()) return 0;
  const std::string self = std::to_string(::getpid());
  // A process's name is looked up once: the groups of a container may hold
  // many processes, which mostly stay.
  std::map<std::string, bool> seen;
  for (const Group& group : groups_) {
    const auto procs = read_text(group.procs);
    if (!procs) continue;
    std::string_view rest = *procs;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string pid(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      // The test of seen also keeps a process listed by several groups from counting more than
      // once.
      if (pid.empty() || pid == self || seen.count(pid) != 0) continue;
      const auto known = known_.find(pid);
      seen[pid] = known != known_.end()
                      ? known->second
                      : read_text("/proc/" + pid + "/comm") == program_;
    }
  }
  // Replacing the map, rather than adding to it, forgets processes that are no longer listed, so a
  // number that comes back after that is looked up afresh.
  known_ = std::move(seen);
  int runs = 0;
  for (const auto& [pid, run] : known_) runs += run ? 1 : 0;
  return runs;
}

std::optional<std::uint64_t> MemoryGroup::headroom() const {
  std::optional<std::uint64_t> least;
  // memory.stat runs to a few KiB; the figures wanted are in its first part.
  std::array<char, 8192> buffer;
  for (const Group& group : groups_) {
    const std::string_view usage_text = read_again(group.usage, buffer);
    // The text is a view into buffer, which the read of memory.stat overwrites, so the usage has
    // to be parsed before that.
    const auto usage = parse_memory_limit(usage_text);
    if (!usage) continue;
    const std::string_view stat = read_again(group.stat, buffer);
    const std::uint64_t room =
        group_headroom(group.limit, *usage, reclaimable_memory(stat, group.v2));
    // The tightest group decides: rooms of 800 and 300 bytes give 300.
    least = least ? std::min(*least, room) : room;
  }
  return least;
}

// For v2, 5000 inactive and 3000 active less 600 dirty and 400 under writeback give 7000.
std::uint64_t reclaimable_memory(std::string_view stat, bool v2) {
  const std::uint64_t file =
      v2 ? stat_figure(stat, "inactive_file") + stat_figure(stat, "active_file")
         : stat_figure(stat, "total_inactive_file") +
               stat_figure(stat, "total_active_file");
  const std::uint64_t unwritten =
      v2 ? stat_figure(stat, "file_dirty") + stat_figure(stat, "file_writeback")
         : stat_figure(stat, "total_dirty") +
               stat_figure(stat, "total_writeback");
  // The subtraction is unsigned and would wrap to a huge figure if more were unwritten than there
  // are file pages.
  return file > unwritten ? file - unwritten : 0;
}

}  // namespace crau
