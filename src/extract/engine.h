#ifndef CRAU_EXTRACT_ENGINE_H_
#define CRAU_EXTRACT_ENGINE_H_

// The extraction of a run. Called on the thread that runs the extraction,
// which owns everything the extraction starts until it returns.

#include <cstdint>
#include <optional>
#include <string>

#include "archive/archive_file.h"
#include "archive/manifest.h"
#include "extract/extract_reporter.h"

namespace crau {

// The image bytes that `partition` takes by its operations' destination
// extents and the manifest's `block_size`.
std::uint64_t image_size(const PartitionUpdate& partition,
                         std::uint32_t block_size);

// The extraction of a whole run: for every partition of `manifest`, in order,
// check_partition, then, if it is selected (every partition, or those named
// `only_name`), its image "<partition_name>.img" rebuilt in the current
// working directory from `archive`, whose data blob begins at `data_offset`.
// Stops at the first failure, which it throws: CheckFailure for a failed
// check, a refused name (no file touched), operation_hash_mismatch (the
// image keeps the previous operations' output) or partition_hash_mismatch
// (the image stays whole); SystemFailure for I/O and decoder failures (a
// failing operation leaves nothing of its output).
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
