/*
 * Both walks start just past the turn and count a place only for a partition that is a candidate
 * or already started, so ruled-out ones do not use up the reach. The choice gathers its three
 * possible picks in one walk and ranks them afterwards.
 */
#include "extract/ahead_policy.h"

#include <algorithm>

#include "archive/manifest.h"
#include "rebuild/check.h"
#include "rebuild/image_file.h"

namespace crau {

bool may_work_ahead(const PartitionUpdate& partition, bool repeated_name) {
  return !repeated_name && is_plain_name(partition.partition_name()) &&
         !partition_fault(partition);
}

namespace {

// An index past the end of the span reads as not started, so the span may be shorter than the
// candidates.
bool is_started(const AheadState& state, std::size_t i) {
  return i < state.started.size() && state.started[i] != 0;
}

std::uint64_t work_of(const AheadState& state, std::size_t i) {
  return i < state.work.size() ? state.work[i] : 0;
}

}  // namespace

std::size_t started_in_window(const AheadState& state) {
  std::size_t reached = 0;
  std::size_t started = 0;
  for (std::size_t i = static_cast<std::size_t>(state.turn + 1);
       i < state.candidates.size() && reached < state.window; ++i) {
    // Tested before the size, because a started partition has a candidate size of 0 too.
    if (is_started(state, i)) {
      ++started;
    } else if (state.candidates[i] == 0) {
      continue;
    }
    ++reached;
  }
  return started;
}

std::optional<std::size_t> choose_image_ahead(const AheadState& state) {
  std::optional<std::size_t> first;
  std::optional<std::size_t> largest;
  std::optional<std::size_t> due;
  bool due_in_window = false;
  std::size_t reached = 0;
  std::size_t started_past_window = 0;
  // The work of the partitions after the turn and before the one looked at.
  std::uint64_t before = 0;
  const auto cpus = static_cast<std::uint64_t>(std::max(state.cpus, 1));
  for (std::size_t i = static_cast<std::size_t>(state.turn + 1);
       i < state.candidates.size() && reached < kReachAhead; ++i) {
    const bool started = is_started(state, i);
    const std::uint64_t size = state.candidates[i];
    const std::uint64_t work = work_of(state, i);
    const std::uint64_t before_here = before;
    // Added before the skip below, as a ruled-out partition's work still delays later turns. The
    // sum stops at the maximum; wrapped round, it would make a distant image look due.
    before = UINT64_MAX - before < work ? UINT64_MAX : before + work;
    if (size == 0 && !started) continue;
    const bool in_window = reached < state.window;
    ++reached;
    if (started) {
      if (!in_window) ++started_past_window;
      continue;
    }
    if (in_window) {
      if (!first) first = i;
      if (size >= kThreadedDigestImage &&
          (!largest || size > state.candidates[*largest])) {
        largest = i;
      }
    }
    // With 4 CPUs and 800 MiB before it, an image is due from 100 MiB of work: 800 / 4 / 2.
    // Dividing avoids the overflow that doubling the work could cause.
    if (!due && work != 0 && !workers_take_image(size) &&
        before_here / cpus / 2 <= work) {
      due = i;
      due_in_window = in_window;
    }
  }
  if (largest) return largest;
  // Decided after the walk, since started images beyond the due one count against kEarlyAhead as
  // well.
  if (due && (due_in_window || started_past_window < kEarlyAhead)) {
    return due;
  }
  return first;
}

}  // namespace crau
