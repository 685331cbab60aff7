#include "extract/scheduler_policy.h"

namespace crau {

std::optional<std::size_t> choose_operation(std::span<const ImageQueue> images,
                                            std::uint64_t used,
                                            std::uint64_t budget,
                                            std::size_t lookahead) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ImageQueue& image = images[i];
    if (image.next_to_start >= image.operations || image.started >= lookahead ||
        image.next_cost == kLeftToWriter) {
      continue;
    }
    if (best &&
        (image.turn_has_come < images[*best].turn_has_come ||
         (image.turn_has_come == images[*best].turn_has_come &&
          image.blocks_not_started <= images[*best].blocks_not_started))) {
      continue;
    }
    if (used > 0 &&
        (image.next_cost > budget || used > budget - image.next_cost)) {
      continue;
    }
    best = i;
  }
  return best;
}

}  // namespace crau
