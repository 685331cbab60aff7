#ifndef CRAU_EXTRACT_ENGINE_H_
#define CRAU_EXTRACT_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/archive_file.h"
#include "archive/manifest.h"

namespace crau {

inline constexpr std::string_view kPartitionHashMismatch =
    "partition hash mismatch";
inline constexpr std::string_view kImageSuffix = ".img";

// Receives one piece of an operation's output; pieces come in order.
using OutputSink = std::function<void(std::span<const char>)>;

// Called by an xz decoder that needs more than kDecoderMemoryShare (the
// stream declares a larger dictionary) before it takes it; returns when it
// may. The decoder then goes on without any memory limit. May throw to
// abandon the decoding.
using MemoryWait = std::function<void()>;

// A piece of output, shared between an image's writer and its digest; its
// memory counts in the run's budget until both have let go of it.
using SharedPiece = std::shared_ptr<const std::string>;

// What the extraction tells the console. All calls come from the thread that
// runs the extraction.
class ExtractReporter {
 public:
  virtual ~ExtractReporter() = default;
  // Once, before anything else: the image bytes that the selected partitions
  // will take, by their operations' destination extents.
  virtual void run_started(std::uint64_t total_image_bytes) = 0;
  // When a partition's turn comes, before anything is done for it: shows its
  // progress line.
  virtual void extraction_started(const PartitionUpdate& partition) = 0;
  // Now and then while a partition's turn lasts: image bytes of the whole run
  // written and digested so far.
  virtual void progress(std::uint64_t done_image_bytes) = 0;
  // When the partition's turn ends, whatever the outcome.
  virtual void extraction_ended() = 0;
};

// The image bytes that `partition` takes by its operations' destination
// extents and the manifest's `block_size`.
std::uint64_t image_size(const PartitionUpdate& partition,
                         std::uint32_t block_size);

// The extraction of a whole run: for every partition of `manifest`, in order,
// check_partition, then, if it is selected (every partition, or those named
// `only_name`), its image "<partition_name>.img" rebuilt in the current
// working directory from `archive`, whose data blob begins at `data_offset`.
// Stops at the first failure, which it throws: CheckFailure for a failed
// check, a refused name (no file touched), kOperationHashMismatch (the image
// keeps the previous operations' output) or kPartitionHashMismatch (the image
// stays whole); SystemFailure for I/O and decoder failures (a failing
// operation leaves nothing of its output).
//
// What can be seen of it is that of extracting one partition after the
// other; underneath, operations are decoded on worker threads and later
// partitions are worked on ahead into unnamed files, which get their names
// only once every earlier partition has succeeded.
void extract_partitions(const DeltaArchiveManifest& manifest,
                        const ArchiveFile& archive, std::uint64_t data_offset,
                        const std::optional<std::string>& only_name,
                        ExtractReporter& reporter);

// Rebuilds one `partition` (which has passed check_partition) in place, as
// extract_partitions does at its turn; reports it as its own run.
void dump_part(const PartitionUpdate& partition, const ArchiveFile& archive,
               std::uint64_t data_offset, ExtractReporter& reporter);

}  // namespace crau

#endif  // CRAU_EXTRACT_ENGINE_H_
