#ifndef CRAU_EXTRACT_SCHEDULER_POLICY_H_
#define CRAU_EXTRACT_SCHEDULER_POLICY_H_

// Which operation a worker starts next, as a pure function of what is going
// on, called by the scheduler under its lock; it keeps no state. Which
// images are worked on ahead is ahead_policy.h's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace crau {

// The cost of an operation that no worker takes: plain stored data too large
// to hold, read twice by the image's writer, which digests the image during
// the first reading.
inline constexpr std::uint64_t kLeftToWriter = UINT64_MAX;

// One image's operations, as the scheduler sees them.
struct ImageQueue {
  int operations = 0;
  // The operations before it have been started, by a worker or the writer.
  int next_to_start = 0;
  // Jobs started by workers and not yet taken up by the writer.
  std::size_t started = 0;
  // The destination blocks of the operations not yet started: a weight for
  // the order of work.
  std::uint64_t blocks_not_started = 0;
  // What operation `next_to_start` holds of the budget while a worker
  // decodes it, or kLeftToWriter.
  std::uint64_t next_cost = 0;
  // The image's turn has come.
  bool turn_has_come = false;
  // The image is digested on a thread of its own, a chain of work that the
  // end of the run may wait for (digest_beside_writer()).
  bool long_chain = false;
  // Where the image's turn comes among the others': its partition's index.
  int turn_order = 0;
};

// The image whose next operation a worker should start now, or nothing.
// The image whose turn has come goes first, as every later turn waits for
// it; then, of the images with a long chain, the one with the most output
// not yet started, as it will take longest; then the others in the order
// of their turns, as each turn waits for the one before; an image gets at
// most `lookahead` started jobs; the budget
// must have room for the cost, except when nothing holds any of it, so that
// an operation costing more than the whole budget still starts.
std::optional<std::size_t> choose_operation(std::span<const ImageQueue> images,
                                            std::uint64_t used,
                                            std::uint64_t budget,
                                            std::size_t lookahead);

}  // namespace crau

#endif  // CRAU_EXTRACT_SCHEDULER_POLICY_H_
