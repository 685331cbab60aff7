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

ExtractionProgress::ExtractionProgress(std::uint64_t total_bytes,
                                       Clock::time_point start)
    : start_(start) {
  figures_.total_bytes = total_bytes;
  samples_.push_back({start, 0});
}

bool ExtractionProgress::update(Clock::time_point now,
                                std::uint64_t done_bytes) {
  // Never shown going back, whatever the order of the reports.
  done_bytes = std::max(done_bytes, figures_.done_bytes);
  figures_.done_bytes = done_bytes;
  if (now - start_ < kFirstShow) return false;
  if (shown_ && now - last_shown_ < kRefresh) return false;
  shown_ = true;
  last_shown_ = now;

  const auto total = static_cast<double>(figures_.total_bytes);
  const double left = std::max(0.0, total - static_cast<double>(done_bytes));
  figures_.share =
      total > 0 ? std::min(1.0, static_cast<double>(done_bytes) / total) : 1;
  samples_.push_back({now, done_bytes});
  while (samples_.size() > 2 && samples_[1].time <= now - kRateWindow) {
    samples_.pop_front();
  }
  const Sample& base = samples_.front();
  const double seconds = std::chrono::duration<double>(now - base.time).count();
  figures_.rate = -1;
  figures_.seconds_left = left == 0 ? 0 : -1;
  if (seconds > 0) {
    figures_.rate = static_cast<double>(done_bytes - base.done_bytes) / seconds;
    if (left > 0 && figures_.rate > 0) {
      figures_.seconds_left = left / figures_.rate;
    }
  }
  return true;
}

std::string status_text(std::string_view name, const StatusFigures& figures,
                        int columns) {
  const int percent = std::clamp(static_cast<int>(figures.share * 100), 0, 100);
  std::string rest = std::to_string(percent) + "%";
  rest += kGap;
  rest += "已写入 " + size_text(static_cast<double>(figures.done_bytes)) +
          " / " + size_text(static_cast<double>(figures.total_bytes));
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
