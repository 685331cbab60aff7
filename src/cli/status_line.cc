#include "cli/status_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace crau {
namespace {

constexpr int kUnknownColumns = 80;
constexpr std::string_view kGap = "  ";
constexpr std::string_view kShortened = "...";
// A name shortened below this many columns says too little to be worth it.
constexpr int kShortestName = 8;

// Columns that `text` (valid UTF-8) takes, counting every character beyond
// ASCII as two: wide characters take two, and overcounting the others only
// cuts the line shorter than it had to be.
int columns_of(std::string_view text) {
  int columns = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      columns += 1;
    } else if ((byte & 0xC0) != 0x80) {
      columns += 2;
    }
  }
  return columns;
}

// The longest start of `text` (valid UTF-8) that takes at most `columns`.
std::string_view cut_to(std::string_view text, int columns) {
  int used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    used += byte < 0x80 ? 1 : 2;
    if (used > columns) return text.substr(0, i);
  }
  return text;
}

std::string printed(const char* format, double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string size_text(double bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  constexpr double kGiB = 1024.0 * kMiB;
  constexpr double kTiB = 1024.0 * kGiB;
  if (bytes < kGiB) return printed("%.1f MiB", bytes / kMiB);
  if (bytes < kTiB) return printed("%.2f GiB", bytes / kGiB);
  return printed("%.2f TiB", bytes / kTiB);
}

std::string time_text(double seconds) {
  constexpr double kLongest = 100.0 * 3600.0;
  if (seconds < 0 || seconds >= kLongest) return "--:--";
  const long whole = static_cast<long>(std::ceil(seconds));
  char buffer[32];
  if (whole >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
  }
  return buffer;
}

}  // namespace

ExtractionProgress::ExtractionProgress(const PartitionUpdate& partition,
                                       Clock::time_point start)
    : start_(start) {
  const auto& operations = partition.operations();
  stored_before_.reserve(static_cast<std::size_t>(operations.size()) + 1);
  output_is_stored_.reserve(static_cast<std::size_t>(operations.size()));
  // Each data_length is below 2^32 and there are fewer than 2^31
  // operations, so the sum stays below 2^63.
  std::uint64_t stored = 0;
  for (const InstallOperation& operation : operations) {
    stored_before_.push_back(stored);
    stored += operation.data_length();
    output_is_stored_.push_back(operation.type() == InstallOperation::REPLACE);
  }
  stored_before_.push_back(stored);
  figures_.total_ops = operations.size();
  samples_.push_back({start, 0, 0});
}

double ExtractionProgress::share_of(std::uint64_t image_bytes, int done_ops) {
  const int total = figures_.total_ops;
  done_ops = std::clamp(done_ops, 0, total);
  if (done_ops != op_) {
    op_ = done_ops;
    op_start_ = image_bytes;
  }
  const std::uint64_t total_stored = stored_before_.back();
  double share = 1;
  if (total_stored > 0) {
    const auto op = static_cast<std::size_t>(done_ops);
    std::uint64_t done = stored_before_[op];
    if (done_ops < total && output_is_stored_[op] && image_bytes > op_start_) {
      done += std::min(image_bytes - op_start_,
                       stored_before_[op + 1] - stored_before_[op]);
    }
    share = static_cast<double>(done) / static_cast<double>(total_stored);
  } else if (total > 0) {
    share = static_cast<double>(done_ops) / total;
  }
  // Never shown going back, whatever the order of the reports.
  share_ = std::max(share_, share);
  return share_;
}

bool ExtractionProgress::update(Clock::time_point now,
                                std::uint64_t image_bytes, int done_ops) {
  const double share = share_of(image_bytes, done_ops);
  if (now - start_ < kFirstShow) return false;
  if (shown_ && now - last_shown_ < kRefresh) return false;
  shown_ = true;
  last_shown_ = now;

  samples_.push_back({now, image_bytes, share});
  while (samples_.size() > 2 && samples_[1].time <= now - kRateWindow) {
    samples_.pop_front();
  }
  const Sample& base = samples_.front();
  const double seconds = std::chrono::duration<double>(now - base.time).count();
  figures_.share = share;
  figures_.done_ops = op_;
  figures_.image_bytes = image_bytes;
  figures_.rate = -1;
  figures_.seconds_left = share >= 1 ? 0 : -1;
  if (seconds > 0) {
    const double bytes = static_cast<double>(image_bytes) -
                         static_cast<double>(base.image_bytes);
    figures_.rate = std::max(0.0, bytes / seconds);
    const double share_rate = (share - base.share) / seconds;
    if (share < 1 && share_rate > 0) {
      figures_.seconds_left = (1 - share) / share_rate;
    }
  }
  return true;
}

std::string status_text(std::string_view name, const StatusFigures& figures,
                        int columns) {
  const int percent = std::clamp(static_cast<int>(figures.share * 100), 0, 100);
  std::string rest = std::to_string(percent) + "%";
  rest += kGap;
  rest += "操作 " + std::to_string(figures.done_ops) + "/" +
          std::to_string(figures.total_ops);
  rest += kGap;
  rest += "已写入 " + size_text(static_cast<double>(figures.image_bytes));
  rest += kGap;
  rest += figures.rate < 0 ? "-- MiB/s" : size_text(figures.rate) + "/s";
  rest += kGap;
  rest += "剩余 " + time_text(figures.seconds_left);

  // One column short of the row, so that the cursor never reaches its end,
  // where some terminals wrap to the next row.
  const int limit = (columns > 0 ? columns : kUnknownColumns) - 1;
  const int gap = static_cast<int>(kGap.size());
  const int room = limit - columns_of(rest) - gap;
  std::string line;
  if (!name.empty() && columns_of(name) <= room) {
    line.append(name).append(kGap);
  } else if (!name.empty() && room >= kShortestName) {
    const int shortened = static_cast<int>(kShortened.size());
    line.append(cut_to(name, room - shortened)).append(kShortened).append(kGap);
  }
  line += rest;
  return std::string(cut_to(line, limit));
}

}  // namespace crau
