#ifndef CRAU_EXTRACT_DUMP_H_
#define CRAU_EXTRACT_DUMP_H_

#include <cstdint>
#include <string_view>

#include "archive/archive_file.h"
#include "archive/manifest.h"

namespace crau {

inline constexpr std::string_view kPartitionHashMismatch =
    "partition hash mismatch";
inline constexpr std::string_view kImageSuffix = ".img";

// What dump_part tells the console. The console layer implements it.
class ExtractReporter {
 public:
  virtual ~ExtractReporter() = default;
  // Before anything else is done for the partition: shows its progress line.
  virtual void extraction_started(const PartitionUpdate& partition) = 0;
  // After each piece of output has reached the image file. `done_ops` counts
  // the operations finished so far, of `total_ops`.
  virtual void image_written(std::uint64_t image_bytes, int done_ops,
                             int total_ops) = 0;
  // After the image file has been closed, whatever the outcome.
  virtual void extraction_ended() = 0;
};

// Rebuilds `partition` (which has passed check_partition) into
// "<partition_name>.img" in the current working directory from the stored
// data in `archive`, whose data blob begins at `data_offset`. Writes each
// operation's output in order, verifies every operation's stored data and
// the whole image by SHA-256. Throws CheckFailure for a name with '/', '\\'
// or NUL or one whose image file is the archive (no file is touched), for
// kOperationHashMismatch (the image keeps the previous operations' output)
// or kPartitionHashMismatch (the image stays whole); SystemFailure for I/O
// and decoder failures (a failing operation leaves nothing of its output).
void dump_part(const PartitionUpdate& partition, const ArchiveFile& archive,
               std::uint64_t data_offset, ExtractReporter& reporter);

}  // namespace crau

#endif  // CRAU_EXTRACT_DUMP_H_
