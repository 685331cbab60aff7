#ifndef CRAU_REBUILD_WRITE_WAY_H_
#define CRAU_REBUILD_WRITE_WAY_H_

// Chooses between ordinary writes (through the page cache) and direct ones
// (O_DIRECT) for the files of one file system, from the timings of the
// writes made there. No I/O and no clock: timings go in, the way comes out.
// Not thread-safe; its owner serializes the calls (DirectWrites shares one
// per file system behind a mutex).
//
// Each way is judged on its sustained cost per byte. A throttle, a disk's
// write cache or a host's burst credit lets a short burst through at full
// speed, so a way under trial is timed only past a warm-up, over a long
// stretch; a trial that already costs far more than the way in use ends
// early. A trial wins only when its way is clearly cheaper. The way in use
// is timed for as long as it is used, over windows of kWindow bytes: when
// two windows running cost clearly more than the other way's last figure
// (a burst credit spent, the page cache's recycled pages used up), the
// other way is tried again. It is also tried again after kRecheck bytes,
// and after twice as many each time it loses. The callers' timings leave
// out the time a writer waited for a CPU, which measures the machine's
// other work rather than the way.
//
// The first trials are of ordinary writes, then direct ones; ordinary
// writes stay unless direct ones are clearly cheaper.

#include <chrono>
#include <cstdint>

namespace crau {

enum class WriteWay { ordinary, direct };

class WriteWayChoice {
 public:
  static constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // A trial: kWarmUp bytes untimed, then kMeasure bytes timed. It ends early
  // once kEarly bytes, or kEarly of the timed ones, cost kAbort times the
  // other way's figure.
  static constexpr std::uint64_t kWarmUp = 32 * kMiB;
  static constexpr std::uint64_t kMeasure = 64 * kMiB;
  static constexpr std::uint64_t kEarly = 8 * kMiB;
  static constexpr double kAbort = 2;
  // The way in use is timed over stretches of kWindow bytes.
  static constexpr std::uint64_t kWindow = 64 * kMiB;
  static constexpr std::uint64_t kRecheck = 256 * kMiB;
  // A way is clearly cheaper when it costs under kClearly times the other.
  static constexpr double kClearly = 0.85;

  // Chooses by the timings.
  WriteWayChoice() = default;
  // Always `forced`, whatever the timings.
  explicit WriteWayChoice(WriteWay forced) : fixed_(true), way_(forced) {}

  // The way for the next aligned stretch.
  WriteWay way() const { return way_; }

  // A write of `bytes` made `way` that took `took`. Writes of the way not in
  // use (begun before it changed) are left out.
  void record(WriteWay way, std::uint64_t bytes, std::chrono::nanoseconds took);

  // The file system takes no direct writes: ordinary ones from now on.
  void refuse_direct();

 private:
  // Bytes and their time, in nanoseconds.
  struct Stretch {
    std::uint64_t bytes = 0;
    double time = 0;
    void add(std::uint64_t more, double more_time) {
      bytes += more;
      time += more_time;
    }
    double cost() const {
      return bytes == 0 ? 0 : time / static_cast<double>(bytes);
    }
  };

  static WriteWay other(WriteWay way) {
    return way == WriteWay::ordinary ? WriteWay::direct : WriteWay::ordinary;
  }
  double& cost(WriteWay way) { return cost_[way == WriteWay::direct]; }
  bool& known(WriteWay way) { return known_[way == WriteWay::direct]; }
  void record_trial(std::uint64_t bytes, double time);
  void record_in_use(std::uint64_t bytes, double time);
  void start_trial(WriteWay way);
  void settle(WriteWay way);

  bool fixed_ = false;  // forced, or direct writes refused
  WriteWay way_ = WriteWay::ordinary;
  bool trial_ = true;  // way_ is under trial, not settled on
  // The cost per byte of each way when last timed.
  double cost_[2] = {0, 0};
  bool known_[2] = {false, false};
  Stretch all_;    // the trial so far, warm-up and all
  Stretch timed_;  // the trial's timed bytes, or the way in use's window
  double last_window_ = 0;         // the way in use's cost in its last window
  std::uint64_t since_trial_ = 0;  // bytes settled since the last trial
  std::uint64_t recheck_ = kRecheck;
};

}  // namespace crau

#endif  // CRAU_REBUILD_WRITE_WAY_H_
