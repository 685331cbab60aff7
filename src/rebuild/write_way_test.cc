#include "rebuild/write_way.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace crau {
namespace {

// A disk, in milliseconds per MiB of each way, for MiB written so far in the
// run below `change_at` and from it; the first `burst` MiB of every stretch
// of direct writes go at `burst_cost` (a throttle's or a write cache's).
struct Disk {
  double ordinary;
  double direct;
  std::uint64_t change_at = 0;  // 0: no change
  double ordinary_after = 0;
  double direct_after = 0;
  std::uint64_t burst = 0;
  double burst_cost = 0;
};

// The ways of `mib` writes of 1 MiB on `disk`, as runs of MiB: "o96 d8 o512"
// is 96 MiB of ordinary writes, 8 of direct ones, then 512 ordinary ones.
// Direct writes are refused from `refuse_at` MiB on, if given.
std::string ways(WriteWayChoice& choice, const Disk& disk, std::uint64_t mib,
                 std::optional<std::uint64_t> refuse_at = std::nullopt) {
  std::string runs;
  char last = 0;
  std::uint64_t run = 0;
  std::uint64_t direct_run = 0;
  for (std::uint64_t at = 0; at < mib; ++at) {
    if (refuse_at && at == *refuse_at) choice.refuse_direct();
    const WriteWay way = choice.way();
    const bool direct = way == WriteWay::direct;
    direct_run = direct ? direct_run + 1 : 0;
    const bool after = disk.change_at != 0 && at >= disk.change_at;
    double cost = direct ? (after ? disk.direct_after : disk.direct)
                         : (after ? disk.ordinary_after : disk.ordinary);
    if (direct && direct_run <= disk.burst) cost = disk.burst_cost;
    choice.record(
        way, WriteWayChoice::kMiB,
        std::chrono::nanoseconds(static_cast<std::int64_t>(cost * 1e6)));
    const char letter = direct ? 'd' : 'o';
    if (letter != last && run > 0) {
      runs += std::string(runs.empty() ? "" : " ") + last + std::to_string(run);
      run = 0;
    }
    last = letter;
    ++run;
  }
  if (run > 0) {
    runs += std::string(runs.empty() ? "" : " ") + last + std::to_string(run);
  }
  return runs;
}

// Ordinary writes are tried for 32 MiB untimed and 64 timed, then direct
// ones the same, ending early once 8 MiB of them cost twice as much; the
// way in use is timed over 64 MiB windows, two of which must be dear to
// bring on a trial, and the other way is tried again after 256 MiB, 512
// after a trial that changed nothing, and so on.
TEST(WriteWayChoice, ChoosesOnSustainedCosts) {
  struct Case {
    const char* name;
    Disk disk;
    std::uint64_t mib;
    const char* expected;
    std::optional<std::uint64_t> refuse_at = std::nullopt;
  };
  const Case kCases[] = {
      {"direct writes far dearer: their trials end early",
       {1, 4},
       2048,
       "o96 d8 o512 d8 o1024 d8 o392"},
      {"a throttle's burst: direct writes are timed past it",
       {.ordinary = 1, .direct = 4, .burst = 30, .burst_cost = 0.1},
       2048,
       "o96 d40 o512 d40 o1024 d40 o296"},
      {"direct writes clearly cheaper (fresh pages dear)",
       {2.5, 1},
       1024,
       "o96 d352 o8 d512 o8 d48"},
      {"within the margin: ordinary writes stay",
       {1, 0.9},
       2048,
       "o96 d96 o512 d96 o1024 d96 o128"},
      {"direct writes become dear: back to ordinary ones",
       {.ordinary = 1,
        .direct = 0.4,
        .change_at = 600,
        .ordinary_after = 1,
        .direct_after = 3},
       1600,
       "o96 d352 o8 d256 o352 d8 o512 d8 o8"},
      {"ordinary writes become dear: direct ones take over",
       {.ordinary = 0.5,
        .direct = 0.9,
        .change_at = 500,
        .ordinary_after = 2,
        .direct_after = 0.9},
       1600,
       "o96 d96 o448 d352 o8 d512 o8 d80"},
      {"direct writes refused during their trial",
       {2.5, 1},
       512,
       "o96 d24 o392",
       120},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteWayChoice choice;
    EXPECT_EQ(ways(choice, c.disk, c.mib, c.refuse_at), c.expected);
  }
}

TEST(WriteWayChoice, ForcedWayIgnoresTimings) {
  for (const WriteWay way : {WriteWay::ordinary, WriteWay::direct}) {
    SCOPED_TRACE(way == WriteWay::direct ? "direct" : "ordinary");
    WriteWayChoice choice(way);
    const std::string letter = way == WriteWay::direct ? "d" : "o";
    EXPECT_EQ(ways(choice,
                   {.ordinary = 1,
                    .direct = 1,
                    .change_at = 300,
                    .ordinary_after = 0.1,
                    .direct_after = 10},
                   1024),
              letter + "1024");
  }
}

}  // namespace
}  // namespace crau
