/*
 * Feeds ExtractionProgress made-up times and byte counts, so that no test waits or depends on the
 * real clock, and checks when the line is due and what figures it then holds. The status_text
 * tests fill in StatusFigures by hand and compare the whole line.
 */
#include "cli/status_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace crau {
namespace {

using std::chrono::milliseconds;
using Clock = ExtractionProgress::Clock;

// 64 bits wide, so that products such as 3 * kMiB * 1024 do not overflow an int.
constexpr std::uint64_t kMiB = 1 << 20;

TEST(ExtractionProgress, ShowsNothingEarlyThenAtMostEveryRefresh) {
  const Clock::time_point start{};
  ExtractionProgress progress(100, start);
  struct Step {
    int at_ms;
    bool due;
  };
  // The pause runs from the last time the line was due, not from the last call: after 300, 499 is
  // 1 ms short and 500 is exactly enough, whatever was asked at 350.
  const Step kSteps[] = {{0, false},    {100, false}, {299, false}, {300, true},
                         {350, false},  {499, false}, {500, true},  {900, true},
                         {1000, false}, {1100, true}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(progress.update(start + milliseconds(step.at_ms), 0), step.due);
  }
}

TEST(ExtractionProgress, CountsImageBytesOfTheWholeRun) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<std::pair<std::uint64_t, double>> done_and_share;
  };
  // A lower count keeps the highest one seen (300 of 400 stays 0.75), a count over the total is
  // capped at 1, and a total of 0 counts as done.
  const Case kCases[] = {
      {"share of the total", 400, {{0, 0}, {100, 0.25}, {400, 1}}},
      {"never goes back", 400, {{300, 0.75}, {100, 0.75}}},
      {"more than the extents announced", 400, {{900, 1}}},
      {"nothing to extract", 0, {{0, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    ExtractionProgress progress(c.total, start);
    // Starting at kFirstShow and stepping by kRefresh makes every update due; the share is worked
    // out only then.
    Clock::time_point now = start + ExtractionProgress::kFirstShow;
    for (const auto& [done, share] : c.done_and_share) {
      ASSERT_TRUE(progress.update(now, done));
      EXPECT_DOUBLE_EQ(progress.figures().share, share);
      EXPECT_EQ(progress.figures().total_bytes, c.total);
      now += ExtractionProgress::kRefresh;
    }
  }
}

TEST(ExtractionProgress, MeasuresRateAndTimeLeftOverTheLastSeconds) {
  const Clock::time_point start{};
  ExtractionProgress progress(200 * kMiB, start);

  // 10 MiB in the first second: both measured from the start.
  ASSERT_TRUE(progress.update(start + milliseconds(1000), 10 * kMiB));
  EXPECT_DOUBLE_EQ(progress.figures().rate, 10.0 * kMiB);
  // 190 MiB are left at 10 MiB per second.
  EXPECT_NEAR(progress.figures().seconds_left, 19, 1e-9);

  // Then 40 MiB per second for three seconds: the slow start drops out of
  // the window, and the time left follows the new rate.
  for (int ms = 1200; ms <= 4000; ms += 200) {
    // Multiplies before dividing, so the 200 ms steps lose at most a fraction of a byte; at 4000
    // ms this gives 10 + 120 = 130 MiB.
    const std::uint64_t bytes = 10 * kMiB + (ms - 1000) * 40 * kMiB / 1000;
    ASSERT_TRUE(progress.update(start + milliseconds(ms), bytes));
  }
  EXPECT_EQ(progress.figures().done_bytes, 130 * kMiB);
  // At 4000 ms the window reaches back to exactly 1000 ms, so the sample at 0 is dropped and the
  // rate is 120 MiB over 3 s.
  EXPECT_NEAR(progress.figures().rate, 40.0 * kMiB, 1);
  EXPECT_NEAR(progress.figures().seconds_left, 70.0 / 40, 1e-6);

  ASSERT_TRUE(progress.update(start + milliseconds(5000), 200 * kMiB));
  EXPECT_EQ(progress.figures().seconds_left, 0);
}

// A rate of 0 is a known rate, unlike -1, but no time can be derived from it.
TEST(ExtractionProgress, TimeLeftIsUnknownWhileNothingMoves) {
  const Clock::time_point start{};
  ExtractionProgress progress(100, start);
  ASSERT_TRUE(progress.update(start + milliseconds(500), 0));
  EXPECT_LT(progress.figures().seconds_left, 0);
  EXPECT_EQ(progress.figures().rate, 0);
}

TEST(StatusText, ShowsTheFiguresAndFitsTheRow) {
  StatusFigures figures;
  figures.share = 0.375;
  figures.done_bytes = 512 * kMiB + kMiB / 2;
  figures.total_bytes = 1366 * kMiB + kMiB / 2;
  figures.rate = 85.3 * kMiB;
  figures.seconds_left = 6.2;
  // The percentage is cut down from 37.5, while the 6.2 seconds are rounded up to 7.
  const std::string kFigures =
      "37%  已写入 512.5 MiB / 1.33 GiB  85.3 MiB/s  剩余 0:07";

  struct Case {
    const char* name;
    std::string partition;
    int columns;
    std::string text;
  };
  // The figures take 55 columns, the gap 2, and one column of the row stays free. At 77 that
  // leaves 19 for the name: 16 and the dots. At 63 it leaves 5, too few for "system" or a
  // shortened name. At 67 it leaves 9: three wide characters and the dots.
  const Case kCases[] = {
      {"wide terminal", "system", 200, "system  " + kFigures},
      {"unknown width is taken as 80", "system", 0, "system  " + kFigures},
      {"empty name", "", 80, kFigures},
      {"long name shortened", "vendor_dlkm_with_a_long_name", 77,
       "vendor_dlkm_with...  " + kFigures},
      {"name left out when little room is left", "system", 63, kFigures},
      {"cut at the end when even the figures do not fit", "system", 21,
       "37%  已写入 512.5 Mi"},
      {"wide characters count two columns", "系统分区扩展", 67,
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
  // 3 GiB and 300 MiB, shown as 3.29 GiB.
  figures.done_bytes = 3 * kMiB * 1024 + 300 * kMiB;
  figures.total_bytes = figures.done_bytes;
  figures.rate = -1;
  figures.seconds_left = 3 * 3600 + 25;
  EXPECT_EQ(status_text("boot", figures, 200),
            "boot  100%  已写入 3.29 GiB / 3.29 GiB  -- MiB/s  剩余 3:00:25");
  figures.seconds_left = -1;
  figures.rate = 2.5 * kMiB * 1024;
  EXPECT_EQ(status_text("boot", figures, 200),
            "boot  100%  已写入 3.29 GiB / 3.29 GiB  2.50 GiB/s  剩余 --:--");
}

}  // namespace
}  // namespace crau
