#ifndef CRAU_CLI_STATUS_LINE_H_
#define CRAU_CLI_STATUS_LINE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "archive/manifest.h"

namespace crau {

// What the status line shows of one partition's extraction.
struct StatusFigures {
  double share = 0;  // of the partition done, from 0 to 1
  int done_ops = 0;
  int total_ops = 0;
  std::uint64_t image_bytes = 0;  // written to the image so far
  double rate = -1;               // image bytes per second lately; < 0: unknown
  double seconds_left = -1;       // < 0: unknown
};

// Follows one partition's extraction and says when the status line is due:
// not before kFirstShow after the start, so that short extractions show
// none, then at most once every kRefresh. The share done is weighed by the
// operations' stored data (data_length), a REPLACE operation counting its
// output as it arrives since that output is its stored data; by operation
// count when no operation stores anything. The rate and the time left are
// measured over about the last kRateWindow.
class ExtractionProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirstShow = std::chrono::milliseconds(300);
  static constexpr Clock::duration kRefresh = std::chrono::milliseconds(200);
  static constexpr Clock::duration kRateWindow = std::chrono::seconds(3);

  ExtractionProgress(const PartitionUpdate& partition, Clock::time_point start);

  // Takes the state after a write: `image_bytes` in the image, `done_ops`
  // operations finished. Returns true when the status line is due now; then
  // figures() holds what it shows.
  bool update(Clock::time_point now, std::uint64_t image_bytes, int done_ops);
  const StatusFigures& figures() const { return figures_; }

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t image_bytes;
    double share;
  };

  double share_of(std::uint64_t image_bytes, int done_ops);

  // stored_before_[i]: stored bytes of the operations before operation i;
  // the last entry is the partition's total.
  std::vector<std::uint64_t> stored_before_;
  std::vector<bool> output_is_stored_;  // REPLACE: output equals stored data
  int op_ = 0;                          // the operation being written
  std::uint64_t op_start_ = 0;          // image bytes when it began
  double share_ = 0;
  Clock::time_point start_;
  Clock::time_point last_shown_;
  bool shown_ = false;
  std::deque<Sample> samples_;
  StatusFigures figures_;
};

// The status line's text: the partition's `name` (terminal_safe already),
// the share done, the operations, the image written, the rate and the time
// left, cut so that it takes fewer than `columns` columns of the terminal (80
// when `columns` is 0), the name shortened or left out first.
std::string status_text(std::string_view name, const StatusFigures& figures,
                        int columns);

}  // namespace crau

#endif  // CRAU_CLI_STATUS_LINE_H_
