#ifndef CRAU_EXTRACT_SCHEDULER_POLICY_H_
#define CRAU_EXTRACT_SCHEDULER_POLICY_H_

// What work ahead to start next, as pure functions of what is going on. The
// scheduler calls choose_operation() under its lock, the engine calls
// choose_image_ahead() on the thread that runs the extraction; neither keeps
// any state.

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
};

// The image whose next operation a worker should start now, or nothing.
// The image whose turn has come goes first, as every later turn waits for
// it; then the one with the most output not yet started, as it will take
// longest; an image gets at most `lookahead` started jobs; the budget
// must have room for the cost, except when nothing holds any of it, so that
// an operation costing more than the whole budget still starts.
std::optional<std::size_t> choose_operation(std::span<const ImageQueue> images,
                                            std::uint64_t used,
                                            std::uint64_t budget,
                                            std::size_t lookahead);

// The partitions worked on ahead, as the engine sees them, by partition
// index.
struct AheadState {
  // The image size of each partition that may still be worked on ahead, 0
  // for those that may not (not selected, ruled out, started or done).
  std::span<const std::uint64_t> candidates;
  // Nonzero for those worked on ahead, finished or not, whose turn has not
  // come.
  std::span<const char> started;
  int turn = -1;  // the partition whose turn it is
  // Partitions past the turn, candidates or started, that work ahead may
  // reach: each started one holds an open file until its turn.
  std::size_t window = 0;
};

// The partition to work on ahead next, or nothing: the largest candidate
// among the first `window` past the turn, as its digest is the longest chain
// of work. Images that work ahead has finished wait for their turn in the
// window, so that it always holds the next ones to come: the run never waits
// for a partition that was left for later.
std::optional<std::size_t> choose_image_ahead(const AheadState& state);

}  // namespace crau

#endif  // CRAU_EXTRACT_SCHEDULER_POLICY_H_
