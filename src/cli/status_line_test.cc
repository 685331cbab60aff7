#include "cli/status_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace crau {
namespace {

using std::chrono::milliseconds;
using Clock = ExtractionProgress::Clock;

PartitionUpdate partition_of(
    std::initializer_list<std::pair<InstallOperation::Type, std::uint32_t>>
        operations) {
  PartitionUpdate partition;
  partition.set_partition_name("system");
  for (const auto& [type, length] : operations) {
    InstallOperation* operation = partition.add_operations();
    operation->set_type(type);
    operation->set_data_length(length);
  }
  return partition;
}

constexpr std::uint64_t kMiB = 1 << 20;

TEST(ExtractionProgress, ShowsNothingEarlyThenAtMostEveryRefresh) {
  const PartitionUpdate partition =
      partition_of({{InstallOperation::REPLACE, 100}});
  const Clock::time_point start{};
  ExtractionProgress progress(partition, start);
  struct Step {
    int at_ms;
    bool due;
  };
  const Step kSteps[] = {{0, false},    {100, false}, {299, false}, {300, true},
                         {350, false},  {499, false}, {500, true},  {900, true},
                         {1000, false}, {1100, true}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(progress.update(start + milliseconds(step.at_ms), 0, 0),
              step.due);
  }
}

TEST(ExtractionProgress, WeighsTheShareByStoredData) {
  using T = InstallOperation;
  struct Report {
    std::uint64_t image_bytes;
    int done_ops;
    double share;
  };
  struct Case {
    const char* name;
    PartitionUpdate partition;
    std::vector<Report> reports;
  };
  const Case kCases[] = {
      {"finished operations count their stored data",
       partition_of({{T::REPLACE_XZ, 100}, {T::REPLACE_XZ, 300}}),
       {{0, 0, 0}, {5000, 0, 0}, {5000, 1, 0.25}, {9000, 2, 1}}},
      {"a REPLACE operation counts its output as it arrives",
       partition_of({{T::REPLACE, 100}, {T::REPLACE, 300}}),
       {{50, 0, 0.125}, {100, 1, 0.25}, {250, 1, 0.625}, {400, 2, 1}}},
      {"surplus output counts no more than the stored data",
       partition_of({{T::REPLACE, 100}, {T::REPLACE, 300}}),
       {{500, 0, 0.25}}},
      {"compressed output counts only when the operation ends",
       partition_of({{T::REPLACE_BZ, 100}, {T::REPLACE, 100}}),
       {{80, 0, 0}, {900, 1, 0.5}, {950, 1, 0.75}}},
      {"no stored data: operation count",
       partition_of({{T::REPLACE, 0},
                     {T::REPLACE, 0},
                     {T::REPLACE_XZ, 0},
                     {T::REPLACE, 0}}),
       {{0, 1, 0.25}, {0, 3, 0.75}}},
      {"never goes back",
       partition_of({{T::REPLACE, 100}, {T::REPLACE, 100}}),
       {{100, 1, 0.5}, {0, 0, 0.5}}},
      {"more operations reported than there are",
       partition_of({{T::REPLACE, 100}}),
       {{100, 7, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    ExtractionProgress progress(c.partition, start);
    Clock::time_point now = start + ExtractionProgress::kFirstShow;
    for (const Report& report : c.reports) {
      ASSERT_TRUE(progress.update(now, report.image_bytes, report.done_ops));
      EXPECT_DOUBLE_EQ(progress.figures().share, report.share);
      EXPECT_EQ(progress.figures().image_bytes, report.image_bytes);
      now += ExtractionProgress::kRefresh;
    }
  }
}

TEST(ExtractionProgress, MeasuresRateAndTimeLeftOverTheLastSeconds) {
  const PartitionUpdate partition =
      partition_of({{InstallOperation::REPLACE, 100 * kMiB}});
  const Clock::time_point start{};
  ExtractionProgress progress(partition, start);

  // 10 MiB in the first second: both measured from the start.
  ASSERT_TRUE(progress.update(start + milliseconds(1000), 10 * kMiB, 0));
  EXPECT_DOUBLE_EQ(progress.figures().rate, 10.0 * kMiB);
  EXPECT_NEAR(progress.figures().seconds_left, 9, 1e-9);

  // Then 40 MiB per second for three seconds: the slow start drops out of
  // the window.
  for (int ms = 1200; ms <= 4000; ms += 200) {
    const std::uint64_t bytes = 10 * kMiB + (ms - 1000) * 40 * kMiB / 1000;
    ASSERT_TRUE(progress.update(start + milliseconds(ms), bytes, 0));
  }
  EXPECT_EQ(progress.figures().image_bytes, 130 * kMiB);
  EXPECT_NEAR(progress.figures().rate, 40.0 * kMiB, 1);
  EXPECT_NEAR(progress.figures().share, 1, 1e-9);  // capped at the stored 100
  EXPECT_EQ(progress.figures().seconds_left, 0);
}

TEST(ExtractionProgress, TimeLeftIsUnknownWhileNothingMoves) {
  const PartitionUpdate partition =
      partition_of({{InstallOperation::REPLACE_XZ, 100}});
  const Clock::time_point start{};
  ExtractionProgress progress(partition, start);
  ASSERT_TRUE(progress.update(start + milliseconds(500), 4096, 0));
  EXPECT_LT(progress.figures().seconds_left, 0);
  EXPECT_GT(progress.figures().rate, 0);
}

TEST(StatusText, ShowsTheFiguresAndFitsTheRow) {
  StatusFigures figures;
  figures.share = 0.375;
  figures.done_ops = 120;
  figures.total_ops = 283;
  figures.image_bytes = 512 * kMiB + kMiB / 2;
  figures.rate = 85.3 * kMiB;
  figures.seconds_left = 6.2;
  const std::string kFigures =
      "37%  操作 120/283  已写入 512.5 MiB  85.3 MiB/s  剩余 0:07";

  struct Case {
    const char* name;
    std::string partition;
    int columns;
    std::string text;
  };
  const Case kCases[] = {
      {"wide terminal", "system", 200, "system  " + kFigures},
      {"unknown width is taken as 80", "system", 0, "system  " + kFigures},
      {"empty name", "", 80, kFigures},
      {"long name shortened", "vendor_dlkm_with_a_long_name", 80,
       "vendor_dlkm_with...  " + kFigures},
      {"name left out when little room is left", "system", 66, kFigures},
      {"cut at the end when even the figures do not fit", "system", 21,
       "37%  操作 120/283  "},
      {"wide characters count two columns", "系统分区扩展", 70,
       "系统分...  " + kFigures},
      {"one column", "system", 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text(c.partition, figures, c.columns), c.text);
  }
}

TEST(StatusText, ShowsUnknownRateTimeAndLargeSizes) {
  StatusFigures figures;
  figures.share = 1;
  figures.done_ops = 3;
  figures.total_ops = 3;
  figures.image_bytes = 3 * kMiB * 1024 + 300 * kMiB;
  figures.rate = -1;
  figures.seconds_left = 3 * 3600 + 25;
  EXPECT_EQ(status_text("boot", figures, 200),
            "boot  100%  操作 3/3  已写入 3.29 GiB  -- MiB/s  剩余 3:00:25");
  figures.seconds_left = -1;
  figures.rate = 2.5 * kMiB * 1024;
  EXPECT_EQ(status_text("boot", figures, 200),
            "boot  100%  操作 3/3  已写入 3.29 GiB  2.50 GiB/s  剩余 --:--");
}

}  // namespace
}  // namespace crau
