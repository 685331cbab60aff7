/*
 * One pass over the queues keeps the best image that can start now; one that outranks it but lacks
 * room in the budget is passed over, so a lower-ranked image that fits may win.
 */
#include "extract/scheduler_policy.h"

namespace crau {
namespace {

// Whether a worker should take `image`'s next operation before `other`'s;
// ties go to the one met first.
bool goes_before(const ImageQueue& image, const ImageQueue& other) {
  if (image.turn_has_come != other.turn_has_come) return image.turn_has_come;
  if (image.long_chain != other.long_chain) return image.long_chain;
  if (image.long_chain) {
    return image.blocks_not_started > other.blocks_not_started;
  }
  return image.turn_order < other.turn_order;
}

}  // namespace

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
    if (best && !goes_before(image, images[*best])) continue;
    // Subtracting, not adding, keeps a huge cost from wrapping, and the first test keeps the
    // subtraction from going below zero. With 95 used of 100, a cost of 5 passes (95 > 95 is
    // false), 6 does not.
    if (used > 0 &&
        (image.next_cost > budget || used > budget - image.next_cost)) {
      continue;
    }
    best = i;
  }
  return best;
}

}  // namespace crau
