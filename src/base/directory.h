#ifndef CRAU_BASE_DIRECTORY_H_
#define CRAU_BASE_DIRECTORY_H_

// The directory that images are written into, as work ahead looks at it:
// whether a name is free there, and what its file system has left. Plain
// functions that keep no state, called on the thread that runs the
// extraction. A port gives the same figures from its own calls (a file
// system that does not count inodes says 0 files).

#include <cstdint>
#include <optional>
#include <string>

namespace crau {

// What a file system has left, as an unprivileged user sees it.
struct DiskFigures {
  std::uint64_t block_size = 0;        // the unit of the block counts
  std::uint64_t blocks_available = 0;  // to an unprivileged user
  std::uint64_t files = 0;             // 0 where inodes are not counted
  std::uint64_t files_available = 0;   // to an unprivileged user
};

// The figures of the file system that holds `directory`; nothing where they
// cannot be read.
std::optional<DiskFigures> disk_figures(const std::string& directory);

// Whether nothing at all goes by `name` (not a file, a link, a device or
// anything else), as far as the system can tell: false where it cannot say.
bool name_is_free(const std::string& name);

}  // namespace crau

#endif  // CRAU_BASE_DIRECTORY_H_
