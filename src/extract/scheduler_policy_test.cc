/*
 * Checks the choice of the next operation as a table: each row gives a list of queues and the
 * budget in use, and the index expected back, or nothing. Three helpers build the queues so that a
 * row spells out little beyond what decides it. Budget and lookahead are the same for all rows,
 * and no threads or scheduler are involved.
 */
#include "extract/scheduler_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace crau {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kBudget = 100 * kMiB;
// A queue with 3 started jobs is passed over; one with 2 may still get another.
constexpr std::size_t kLookahead = 3;

// An image of 10 operations, `started` of them started ahead of its writer,
// large enough to be digested on a thread of its own.
ImageQueue image(std::uint64_t blocks_not_started, std::uint64_t next_cost,
                 std::size_t started = 0, int next_to_start = 2) {
  // The turn has not come and its order stays 0, so among images made here only the blocks not
  // started decide the rank. A `next_to_start` of 10 equals `operations`, which leaves nothing to
  // start.
  return {.operations = 10,
          .next_to_start = next_to_start,
          .started = started,
          .blocks_not_started = blocks_not_started,
          .next_cost = next_cost,
          .long_chain = true};
}

// A smaller one, digested by its writer, whose turn comes `turn_order`th.
ImageQueue smaller(int turn_order, std::uint64_t blocks_not_started) {
  // A cost of 1 MiB and no started jobs keep it startable when nothing is held, so its rank alone
  // decides.
  ImageQueue queue = image(blocks_not_started, kMiB);
  queue.long_chain = false;
  queue.turn_order = turn_order;
  return queue;
}

// The same, for the image whose turn has come.
ImageQueue head(std::uint64_t blocks_not_started, std::uint64_t next_cost,
                std::size_t started = 0) {
  ImageQueue queue = image(blocks_not_started, next_cost, started);
  queue.turn_has_come = true;
  return queue;
}

TEST(ChooseOperation, Table) {
  struct Case {
    const char* name;
    std::vector<ImageQueue> images;
    std::uint64_t used;
    std::optional<std::size_t> chosen;
  };
  // At 95 MiB used, 5 MiB are left: a cost of 10 MiB waits, 4 MiB starts, and 5 MiB fits exactly.
  // UINT64_MAX - 1 is one below kLeftToWriter, so it does reach the budget test; added to 1 MiB it
  // would wrap to just under 1 MiB and seem to fit.
  const Case kCases[] = {
      {"nothing to do", {}, 0, std::nullopt},
      {"the largest image first",
       {image(100, kMiB), image(900, kMiB), image(500, kMiB)},
       0,
       1},
      {"ties go to the earlier image",
       {image(500, kMiB), image(500, kMiB)},
       0,
       0},
      {"the image whose turn has come before a larger one",
       {image(900, kMiB), head(100, kMiB), image(500, kMiB)},
       0,
       1},
      {"but not past its lookahead",
       {image(900, kMiB), head(100, kMiB, kLookahead)},
       0,
       0},
      {"a full budget starts nothing",
       {image(900, 10 * kMiB), image(100, 10 * kMiB)},
       95 * kMiB,
       std::nullopt},
      {"what the budget has room for starts",
       {image(900, 10 * kMiB), image(100, 4 * kMiB)},
       95 * kMiB,
       1},
      {"the budget is filled exactly", {image(900, 5 * kMiB)}, 95 * kMiB, 0},
      {"an operation over the whole budget starts when nothing is held",
       {image(900, 2 * kBudget)},
       0,
       0},
      {"but waits while anything is held",
       {image(900, 2 * kBudget)},
       1,
       std::nullopt},
      {"a cost near 2^64 does not wrap past the budget",
       {image(900, UINT64_MAX - 1)},
       kMiB,
       std::nullopt},
      {"large stored data is left to the writer",
       {image(900, kLeftToWriter), image(100, kMiB)},
       0,
       1},
      {"the look-ahead per image is capped",
       {image(900, kMiB, kLookahead), image(100, kMiB, kLookahead - 1)},
       0,
       1},
      // The head is the image whose turn it is: a larger image ahead of its
      // turn cannot take every worker from it.
      {"no starvation of the head once the larger image has its look-ahead",
       {image(10, kMiB), image(900, kMiB, kLookahead)},
       0,
       0},
      {"smaller images in the order of their turns, not of their size",
       {smaller(7, 900), smaller(5, 100), smaller(6, 500)},
       0,
       1},
      {"a long chain before smaller images",
       {smaller(1, 900), image(100, kMiB), smaller(2, 900)},
       0,
       1},
      {"the head before a long chain",
       {image(900, kMiB),
        [] {
          // Not made by head(), which would set a long chain too: here only the turn having come
          // can put 10 blocks before 900.
          ImageQueue queue = smaller(3, 10);
          queue.turn_has_come = true;
          return queue;
        }()},
       0,
       1},
      {"an image whose operations are all started gets nothing more",
       {image(0, kMiB, 0, 10), image(1, kMiB)},
       0,
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expectation does not end the test, so later rows still run after a mismatch, and the
    // trace names the row.
    EXPECT_EQ(choose_operation(c.images, c.used, kBudget, kLookahead),
              c.chosen);
  }
}

}  // namespace
}  // namespace crau
