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

std::optional<std::size_t> choose_image_ahead(const AheadState& state) {
  std::optional<std::size_t> best;
  std::size_t reached = 0;
  for (std::size_t i = static_cast<std::size_t>(state.turn + 1);
       i < state.candidates.size() && reached < state.window; ++i) {
    const bool started = i < state.started.size() && state.started[i] != 0;
    if (state.candidates[i] == 0 && !started) continue;
    ++reached;
    if (state.candidates[i] > 0 &&
        (!best || state.candidates[i] > state.candidates[*best])) {
      best = i;
    }
  }
  return best;
}

}  // namespace crau
