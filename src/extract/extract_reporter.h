#ifndef CRAU_EXTRACT_EXTRACT_REPORTER_H_
#define CRAU_EXTRACT_EXTRACT_REPORTER_H_

// What the extraction tells the console. All calls come from the thread that
// runs the extraction; the reporter is owned by the caller of the run.

#include <cstdint>

#include "archive/manifest.h"

namespace crau {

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

}  // namespace crau

#endif  // CRAU_EXTRACT_EXTRACT_REPORTER_H_
