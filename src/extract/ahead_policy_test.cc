#include "extract/ahead_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace crau {
namespace {

TEST(ChooseImageAhead, Table) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> candidates;
    std::vector<char> started;  // empty: none
    int turn;
    std::optional<std::size_t> chosen;
  };
  // A window of three partitions past the turn; images from kLarge have a
  // digest of their own, a chain of work.
  constexpr std::uint64_t kLarge = kThreadedDigestImage;
  const Case kCases[] = {
      {"the largest image after the turn",
       {0, kLarge + 5, kLarge + 9, kLarge + 3},
       {},
       0,
       2},
      {"a large image before smaller ones", {0, 5, kLarge, 3}, {}, 0, 2},
      {"without a large one, the next turn's", {0, 5, 9, 3}, {}, 0, 1},
      {"nothing at or before the turn", {9, 8, 0, 3}, {}, 1, 3},
      {"ties go to the earlier partition", {0, kLarge, kLarge}, {}, 0, 1},
      {"no candidates left", {0, 0, 0}, {}, 0, std::nullopt},
      {"before the first turn", {4, kLarge}, {}, -1, 1},
      {"none past the window", {0, 1, 2, 3, kLarge}, {}, 0, 1},
      {"partitions ruled out are not in it",
       {0, 1, 0, 0, 2, 0, kLarge, kLarge + 1},
       {},
       0,
       6},
      // Images that wait for their turn keep their place in it, so that
      // the window always reaches the next partitions.
      {"started ones take places", {0, 0, 2, 0, kLarge}, {0, 1, 0, 1, 0}, 0, 2},
      {"a window of started ones",
       {0, 0, 0, 0, kLarge},
       {0, 1, 1, 1, 0},
       0,
       std::nullopt},
      {"started ones before the turn",
       {0, 0, 0, 4, kLarge},
       {1, 1, 0, 0, 0},
       1,
       4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_image_ahead({.candidates = c.candidates,
                                  .started = c.started,
                                  .turn = c.turn,
                                  .window = 3,
                                  .work = {},
                                  .cpus = 2}),
              c.chosen);
  }
}

// Images that one thread decodes whole start past the window once the work
// between the turn and them, spread over the CPUs, is no more than twice
// their own.
TEST(ChooseImageAhead, DueImages) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> candidates;
    std::vector<char> started;
    std::vector<std::uint64_t> work;
    std::optional<std::size_t> chosen;
  };
  constexpr std::uint64_t kSmall = kSmallImage - 1;
  const Case kCases[] = {
      {"due past a window of started ones",
       {0, 0, 0, 0, kSmall, kSmall},
       {0, 1, 1, 1, 0, 0},
       {0, 4, 4, 4, 1, 9},
       5},
      {"none due yet",
       {0, 0, 0, 0, kSmall},
       {0, 1, 1, 1, 0},
       {0, 8, 8, 8, 3},
       std::nullopt},
      {"workers share a larger image's work",
       {0, 0, 0, 0, kSmallImage},
       {0, 1, 1, 1, 0},
       {0, 4, 4, 4, 100},
       std::nullopt},
      {"a costly one before cheaper ones in the window",
       {0, kSmall, kSmall, kSmall},
       {},
       {0, 0, 0, 7},
       3},
      {"a long chain first",
       {0, kSmall, kThreadedDigestImage, kSmall},
       {},
       {0, 0, 50, 7},
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_image_ahead({.candidates = c.candidates,
                                  .started = c.started,
                                  .turn = 0,
                                  .window = 3,
                                  .work = c.work,
                                  .cpus = 2}),
              c.chosen);
  }
}

TEST(ChooseImageAhead, FewStartPastTheWindow) {
  // A window of one started image, then kEarlyAhead started past it, then
  // one that is due.
  const std::size_t count = kEarlyAhead + 3;
  std::vector<std::uint64_t> candidates(count, 0);
  std::vector<char> started(count, 1);
  std::vector<std::uint64_t> work(count, 0);
  started[0] = 0;
  started[count - 1] = 0;
  candidates[count - 1] = 1;
  work[count - 1] = 1;
  const AheadState state{.candidates = candidates,
                         .started = started,
                         .turn = 0,
                         .window = 1,
                         .work = work,
                         .cpus = 2};
  EXPECT_EQ(choose_image_ahead(state), std::nullopt);
  EXPECT_EQ(started_in_window(state), 1u);
  started[1] = 0;  // one fewer past the window
  EXPECT_EQ(choose_image_ahead(state), count - 1);
}

}  // namespace
}  // namespace crau
