#ifndef CRAU_CLI_STATUS_LINE_H_
#define CRAU_CLI_STATUS_LINE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace crau {

// What the status line shows of the run's extraction.
struct StatusFigures {
  double share = 0;               // of the run done, from 0 to 1
  std::uint64_t done_bytes = 0;   // image bytes written and digested so far
  std::uint64_t total_bytes = 0;  // of all the images the run extracts
  double rate = -1;               // image bytes per second lately; < 0: unknown
  double seconds_left = -1;       // < 0: unknown
};

// Follows the extraction of a run and says when the status line is due: not
// before kFirstShow after the start, so that short runs show none, then at
// most once every kRefresh. The share done counts image bytes against the
// total that the selected partitions' destination extents give. The rate and
// the time left are measured over about the last kRateWindow.
class ExtractionProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirstShow = std::chrono::milliseconds(300);
  static constexpr Clock::duration kRefresh = std::chrono::milliseconds(200);
  static constexpr Clock::duration kRateWindow = std::chrono::seconds(3);

  ExtractionProgress(std::uint64_t total_bytes, Clock::time_point start);

  // Takes the image bytes done by now. Returns true when the status line is
  // due now; then figures() holds what it shows.
  bool update(Clock::time_point now, std::uint64_t done_bytes);
  const StatusFigures& figures() const { return figures_; }

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t done_bytes;
  };

  Clock::time_point start_;
  Clock::time_point last_shown_;
  bool shown_ = false;
  std::deque<Sample> samples_;
  StatusFigures figures_;
};

// The status line's text: the name of the partition whose turn it is
// (terminal_safe already), the share done, the image bytes done of the
// total, the rate and the time left, cut so that it takes fewer than `columns`
// columns of the terminal (80 when `columns` is 0), the name shortened or left
// out first.
std::string status_text(std::string_view name, const StatusFigures& figures,
                        int columns);

}  // namespace crau

#endif  // CRAU_CLI_STATUS_LINE_H_
