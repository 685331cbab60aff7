#include "extract/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace crau {

void PrintTo(const MemoryPlan& plan, std::ostream* out) {
  *out << "{workers " << plan.workers << ", ahead " << plan.images_ahead
       << ", budget " << plan.budget << "}";
}

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The least limit at which `workers` workers with `ahead` images ahead fit
// beside `in_use` resident bytes.
constexpr std::uint64_t least_limit(int workers, std::size_t ahead,
                                    std::uint64_t in_use) {
  return in_use + kLimitReserve + threaded_resident(workers, ahead);
}

TEST(PlanForMemory, SizesWorkersAndImagesAheadToTheLimit) {
  struct Case {
    const char* name;
    int cpus;
    std::uint64_t limit;
    std::uint64_t in_use;
    MemoryPlan plan;
  };
  const Case kCases[] = {
      {"no limit", 15, UINT64_MAX, 8 * kMiB, {15, 3, memory_budget(15)}},
      {"no limit, two CPUs", 2, UINT64_MAX, 8 * kMiB, {2, 1, memory_budget(2)}},
      {"one CPU", 1, UINT64_MAX, 8 * kMiB, {}},
      // Where one partition at a time needs some 20 MiB: the main thread
      // alone.
      {"48 MiB", 15, 48 * kMiB, 8 * kMiB, {}},
      {"80 MiB", 15, 80 * kMiB, 8 * kMiB, {}},
      {"150 MiB", 15, 150 * kMiB, 8 * kMiB, {}},
      {"200 MiB", 15, 200 * kMiB, 8 * kMiB, {3, 0, memory_budget(3)}},
      {"512 MiB", 15, 512 * kMiB, 8 * kMiB, {15, 0, memory_budget(15)}},
      {"1 GiB", 15, 1024 * kMiB, 8 * kMiB, {15, 3, memory_budget(15)}},
      // What the process holds already is taken off.
      {"200 MiB, 100 in use", 15, 200 * kMiB, 100 * kMiB, {}},
      {"in use past the limit", 15, 64 * kMiB, 80 * kMiB, {}},
      // The edges: two workers with none ahead, one image ahead.
      {"two workers just fit",
       15,
       least_limit(2, 0, 8 * kMiB),
       8 * kMiB,
       {2, 0, memory_budget(2)}},
      {"a byte short of two workers",
       15,
       least_limit(2, 0, 8 * kMiB) - 1,
       8 * kMiB,
       {}},
      {"one image ahead just fits",
       2,
       least_limit(2, 1, 8 * kMiB),
       8 * kMiB,
       {2, 1, memory_budget(2)}},
      {"a byte short of an image ahead",
       2,
       least_limit(2, 1, 8 * kMiB) - 1,
       8 * kMiB,
       {2, 0, memory_budget(2)}},
      // Resident memory of 2^64 - 1 bytes does not wrap.
      {"in use of UINT64_MAX", 15, UINT64_MAX, UINT64_MAX, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_for_memory(c.cpus, c.limit, c.in_use), c.plan);
  }
}

// Whatever the limit, the plan fits it, and no larger plan would.
TEST(PlanForMemory, FitsAndNoMoreWorkersWould) {
  for (std::uint64_t limit = 0; limit <= 1200 * kMiB; limit += 3 * kMiB) {
    SCOPED_TRACE(limit / kMiB);
    const std::uint64_t in_use = 6 * kMiB;
    const MemoryPlan plan = plan_for_memory(15, limit, in_use);
    if (plan.workers > 1) {
      EXPECT_LE(least_limit(plan.workers, plan.images_ahead, in_use), limit);
      EXPECT_EQ(plan.budget, memory_budget(plan.workers));
      EXPECT_LE(plan.images_ahead, images_ahead(plan.workers));
    }
    if (plan.workers < 15) {
      EXPECT_GT(least_limit(plan.workers + 1, 0, in_use), limit);
    }
  }
}

TEST(ThreadedResident, GrowsWithWorkersAndImagesAhead) {
  for (int workers = 2; workers < 64; ++workers) {
    EXPECT_LT(threaded_resident(workers, 0), threaded_resident(workers + 1, 0));
    EXPECT_LT(threaded_resident(workers, 0), threaded_resident(workers, 1));
    // Never below the budget and an image being written.
    EXPECT_GT(threaded_resident(workers, 0),
              memory_budget(workers) + kPerImageResident);
  }
}

TEST(ExactMemory, OnlyWhereTheLimitComesNearWhatTheRunMayTake) {
  const std::uint64_t in_use = 8 * kMiB;
  const MemoryPlan alone = plan_for_memory(15, 80 * kMiB, in_use);
  EXPECT_TRUE(exact_memory(alone, 80 * kMiB, in_use));
  const MemoryPlan some = plan_for_memory(15, 300 * kMiB, in_use);
  EXPECT_TRUE(exact_memory(some, 300 * kMiB, in_use));
  const MemoryPlan all = plan_for_memory(15, 64 * 1024 * kMiB, in_use);
  EXPECT_FALSE(exact_memory(all, 64 * 1024 * kMiB, in_use));
  const MemoryPlan unlimited = plan_for_memory(15, UINT64_MAX, in_use);
  EXPECT_FALSE(exact_memory(unlimited, UINT64_MAX, in_use));
}

}  // namespace
}  // namespace crau
