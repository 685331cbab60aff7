// Called by whoever owns the choice, one call at a time (see write_way.h).

#include "rebuild/write_way.h"

#include <algorithm>

namespace crau {
namespace {

// Rechecks that keep losing come ever rarer, up to one per this many bytes.
constexpr std::uint64_t kLongestRecheck = std::uint64_t{1} << 40;

}  // namespace

void WriteWayChoice::record(WriteWay way, std::uint64_t bytes,
                            std::chrono::nanoseconds took) {
  if (fixed_ || way != way_) return;
  const double time = static_cast<double>(took.count());
  if (trial_) {
    record_trial(bytes, time);
  } else {
    record_in_use(bytes, time);
  }
}

void WriteWayChoice::refuse_direct() {
  fixed_ = true;
  way_ = WriteWay::ordinary;
}

void WriteWayChoice::record_trial(std::uint64_t bytes, double time) {
  const bool warm = all_.bytes >= kWarmUp;
  all_.add(bytes, time);
  if (warm) timed_.add(bytes, time);
  const WriteWay rival = other(way_);
  if (known(rival)) {
    const double limit = kAbort * cost(rival);
    if ((all_.bytes >= kEarly && all_.cost() > limit) ||
        (timed_.bytes >= kEarly && timed_.cost() > limit)) {
      cost(way_) = std::max(all_.cost(), timed_.cost());
      known(way_) = true;
      recheck_ = std::min(recheck_ * 2, kLongestRecheck);
      settle(rival);
      return;
    }
  }
  if (timed_.bytes < kMeasure) return;
  cost(way_) = timed_.cost();
  known(way_) = true;
  if (!known(rival)) {
    // The run's first trial: the other way is tried straight after it.
    start_trial(rival);
  } else if (cost(way_) < kClearly * cost(rival)) {
    recheck_ = kRecheck;
    settle(way_);
  } else {
    recheck_ = std::min(recheck_ * 2, kLongestRecheck);
    settle(rival);
  }
}

void WriteWayChoice::record_in_use(std::uint64_t bytes, double time) {
  since_trial_ += bytes;
  timed_.add(bytes, time);
  const WriteWay rival = other(way_);
  if (timed_.bytes >= kWindow) {
    // The figure is the cheaper of the last two windows, so that one dear
    // window (the machine busy for a moment) brings on no trial.
    const double window = timed_.cost();
    cost(way_) = std::min(window, last_window_);
    last_window_ = window;
    timed_ = {};
    // The way in use has become dearer than the other was.
    if (cost(rival) < kClearly * cost(way_)) {
      start_trial(rival);
      return;
    }
  }
  // The other way may have become cheaper.
  if (since_trial_ >= recheck_) start_trial(rival);
}

void WriteWayChoice::start_trial(WriteWay way) {
  way_ = way;
  trial_ = true;
  all_ = {};
  timed_ = {};
}

void WriteWayChoice::settle(WriteWay way) {
  way_ = way;
  trial_ = false;
  all_ = {};
  timed_ = {};
  since_trial_ = 0;
  last_window_ = cost(way);
}

}  // namespace crau
