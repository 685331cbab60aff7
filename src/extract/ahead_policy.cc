#include "extract/ahead_policy.h"

#include "archive/manifest.h"
#include "rebuild/check.h"
#include "rebuild/image_file.h"

namespace crau {

bool may_work_ahead(const PartitionUpdate& partition, bool repeated_name) {
  return !repeated_name && is_plain_name(partition.partition_name()) &&
         !partition_fault(partition);
}

std::optional<std::size_t> choose_image_ahead(const AheadState& state) {
  std::optional<std::size_t> first;
  std::optional<std::size_t> largest;
  std::size_t reached = 0;
  for (std::size_t i = static_cast<std::size_t>(state.turn + 1);
       i < state.candidates.size() && reached < state.window; ++i) {
    const bool started = i < state.started.size() && state.started[i] != 0;
    const std::uint64_t size = state.candidates[i];
    if (size == 0 && !started) continue;
    ++reached;
    if (size == 0) continue;
    if (!first) first = i;
    if (size >= kThreadedDigestImage &&
        (!largest || size > state.candidates[*largest])) {
      largest = i;
    }
  }
  return largest ? largest : first;
}

}  // namespace crau
