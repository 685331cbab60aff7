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
  // A window of three partitions past the turn.
  const Case kCases[] = {
      {"the largest image after the turn", {0, 5, 9, 3}, {}, 0, 2},
      {"nothing at or before the turn", {9, 8, 0, 3}, {}, 1, 3},
      {"ties go to the earlier partition", {0, 7, 7}, {}, 0, 1},
      {"no candidates left", {0, 0, 0}, {}, 0, std::nullopt},
      {"before the first turn", {4, 5}, {}, -1, 1},
      {"none past the window", {0, 1, 2, 3, 9}, {}, 0, 3},
      {"partitions ruled out are not in it",
       {0, 1, 0, 0, 2, 0, 3, 9},
       {},
       0,
       6},
      // Images that wait for their turn keep their place in it, so that
      // the window always reaches the next partitions.
      {"started ones take places", {0, 0, 2, 0, 9}, {0, 1, 0, 1, 0}, 0, 2},
      {"a window of started ones",
       {0, 0, 0, 0, 9},
       {0, 1, 1, 1, 0},
       0,
       std::nullopt},
      {"started ones before the turn", {0, 0, 0, 4, 9}, {1, 1, 0, 0, 0}, 1, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_image_ahead({.candidates = c.candidates,
                                  .started = c.started,
                                  .turn = c.turn,
                                  .window = 3}),
              c.chosen);
  }
}

}  // namespace
}  // namespace crau
