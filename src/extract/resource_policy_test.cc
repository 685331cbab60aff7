#include "extract/resource_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace crau {

void PrintTo(const MemoryPlan& plan, std::ostream* out) {
  *out << "{workers " << plan.workers << ", budget " << plan.budget << "}";
}

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The least limit at which `workers` workers fit beside `in_use` resident
// bytes.
constexpr std::uint64_t least_limit(int workers, std::uint64_t in_use) {
  return in_use + kLimitReserve + threaded_resident(workers);
}

TEST(PlanForMemory, SizesWorkersToTheLimit) {
  struct Case {
    const char* name;
    int cpus;
    std::uint64_t limit;
    std::uint64_t in_use;
    MemoryPlan plan;
  };
  const Case kCases[] = {
      {"no limit", 15, UINT64_MAX, 8 * kMiB, {15, memory_budget(15)}},
      {"no limit, two CPUs", 2, UINT64_MAX, 8 * kMiB, {2, memory_budget(2)}},
      {"one CPU", 1, UINT64_MAX, 8 * kMiB, {}},
      // Where one partition at a time needs some 20 MiB: the main thread
      // alone.
      {"48 MiB", 15, 48 * kMiB, 8 * kMiB, {}},
      {"80 MiB", 15, 80 * kMiB, 8 * kMiB, {}},
      {"150 MiB", 15, 150 * kMiB, 8 * kMiB, {}},
      {"200 MiB", 15, 200 * kMiB, 8 * kMiB, {4, memory_budget(4)}},
      {"512 MiB", 15, 512 * kMiB, 8 * kMiB, {15, memory_budget(15)}},
      // What the process holds already is taken off.
      {"200 MiB, 100 in use", 15, 200 * kMiB, 100 * kMiB, {}},
      {"in use past the limit", 15, 64 * kMiB, 80 * kMiB, {}},
      // The edge: two workers.
      {"two workers just fit",
       15,
       least_limit(2, 8 * kMiB),
       8 * kMiB,
       {2, memory_budget(2)}},
      {"a byte short of two workers",
       15,
       least_limit(2, 8 * kMiB) - 1,
       8 * kMiB,
       {}},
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
      EXPECT_LE(least_limit(plan.workers, in_use), limit);
      EXPECT_EQ(plan.budget, memory_budget(plan.workers));
    }
    if (plan.workers < 15) {
      EXPECT_GT(least_limit(plan.workers + 1, in_use), limit);
    }
  }
}

TEST(ThreadedResident, GrowsWithWorkers) {
  for (int workers = 2; workers < 64; ++workers) {
    EXPECT_LT(threaded_resident(workers), threaded_resident(workers + 1));
    // Never below the budget and the image whose turn it is.
    EXPECT_GT(threaded_resident(workers),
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

TEST(WorkersForAddressSpace, FitTheLimitDownToTheMainThread) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    int cpus;
    std::uint64_t limit;
    std::uint64_t in_use;
    int workers;
    std::uint64_t decoder = 0;
  };
  const Case kCases[] = {
      {"no limit", 16, UINT64_MAX, 100 * kMiB, 16},
      {"no limit, a GiB dictionary", 16, UINT64_MAX, 100 * kMiB, 16, 1 * kGiB},
      // A decoder within its share takes nothing more.
      {"room for two, a decoder at its share", 16,
       100 * kMiB + threaded_address_space(2), 100 * kMiB, 2,
       kDecoderMemoryShare},
      {"room for two beside a GiB dictionary", 16,
       100 * kMiB + threaded_address_space(2) + 1 * kGiB - kDecoderMemoryShare,
       100 * kMiB, 2, 1 * kGiB},
      {"a byte short of two beside a GiB dictionary", 16,
       100 * kMiB + threaded_address_space(2) + 1 * kGiB - kDecoderMemoryShare -
           1,
       100 * kMiB, 1, 1 * kGiB},
      {"a dictionary larger than the room", 16, 1 * kGiB, 100 * kMiB, 1,
       2 * kGiB},
      {"one CPU", 1, UINT64_MAX, 100 * kMiB, 1},
      {"all mapped already", 16, 1 * kGiB, 1 * kGiB, 1},
      {"more mapped than the limit", 16, 1 * kGiB, 2 * kGiB, 1},
      {"room for two exactly", 16, 100 * kMiB + threaded_address_space(2),
       100 * kMiB, 2},
      {"a byte short of two", 16, 100 * kMiB + threaded_address_space(2) - 1,
       100 * kMiB, 1},
      // A 32-bit process's 3 GiB.
      {"3 GiB", 16, 3 * kGiB, 200 * kMiB, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int workers =
        workers_for_address_space(c.cpus, c.limit, c.in_use, c.decoder);
    if (c.workers > 0) {
      EXPECT_EQ(workers, c.workers);
    } else {
      EXPECT_GE(workers, 2);
      EXPECT_LE(threaded_address_space(workers), c.limit - c.in_use);
    }
    const std::uint64_t past_share =
        c.decoder > kDecoderMemoryShare ? c.decoder - kDecoderMemoryShare : 0;
    if (workers > 1 && workers < c.cpus) {
      EXPECT_GT(threaded_address_space(workers + 1),
                c.limit - c.in_use - past_share);
    }
  }
}

// Where other processes share the limit: the budget holds what is used of
// it and what the group left beyond the reserve at its last reading, less
// what the budget has taken since, and never more than the budget itself.
TEST(BudgetWithinGroup, IsWhatTheGroupLeftLessWhatWasTakenSince) {
  struct Case {
    const char* name;
    std::uint64_t budget, used, room_at_read, used_at_read, within;
  };
  const Case kCases[] = {
      {"room to spare", 100 * kMiB, 10 * kMiB, 500 * kMiB, 10 * kMiB,
       100 * kMiB},
      {"room for some", 100 * kMiB, 10 * kMiB, 30 * kMiB, 10 * kMiB, 40 * kMiB},
      {"taken since the reading", 100 * kMiB, 30 * kMiB, 30 * kMiB, 10 * kMiB,
       40 * kMiB},
      {"taken all it left", 100 * kMiB, 50 * kMiB, 30 * kMiB, 10 * kMiB,
       50 * kMiB},
      // What was given back since may not be back in the group yet.
      {"given back since", 100 * kMiB, 5 * kMiB, 30 * kMiB, 10 * kMiB,
       35 * kMiB},
      {"nothing left", 100 * kMiB, 10 * kMiB, 0, 10 * kMiB, 10 * kMiB},
      {"used past the budget", 100 * kMiB, 120 * kMiB, 500 * kMiB, 0,
       100 * kMiB},
      {"no reading", 100 * kMiB, 10 * kMiB, UINT64_MAX, 0, 100 * kMiB},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(
        budget_within_group(c.budget, c.used, c.room_at_read, c.used_at_read),
        c.within)
        << c.name;
  }
}

// The plan counts what the whole group holds, other processes' share
// included, against its limit: a group that its other processes hold most
// of leaves the main thread alone.
TEST(PlanForMemory, CountsWhatTheGroupHolds) {
  const std::uint64_t limit = 400 * kMiB;
  const MemoryPlan alone = plan_for_memory(15, limit, 8 * kMiB);
  EXPECT_GT(alone.workers, 2);
  const MemoryPlan beside =
      plan_for_memory(15, limit, limit - threaded_resident(2) - kLimitReserve);
  EXPECT_EQ(beside.workers, 2);
  EXPECT_EQ(plan_for_memory(15, limit, limit - threaded_resident(2)),
            MemoryPlan{});
  EXPECT_EQ(plan_for_memory(15, limit, limit + kMiB), MemoryPlan{});
}

TEST(MemoryBudget, IsWhatTheCapLeavesOutsideIt) {
  EXPECT_EQ(memory_cap(2), 96 * kMiB);
  EXPECT_EQ(memory_cap(15), 304 * kMiB);
  for (int workers = 2; workers <= 256; ++workers) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(memory_budget(workers) + outside_budget(workers),
              memory_cap(workers));
    // Room for every worker to decode an xz operation at the usual
    // dictionary (8 MiB) with its queue.
    EXPECT_GE(
        memory_budget(workers),
        static_cast<std::uint64_t>(workers) *
            operation_charge(StoredKind::xz, 1 * kMiB, kJobQueue).total() / 2);
  }
  struct Case {
    const char* name;
    StoredKind kind;
    std::uint64_t stored;
    std::uint64_t cost;
  };
  const Case kCases[] = {
      {"plain, held", StoredKind::plain, 2 * kMiB, 2 * kMiB + kJobQueue},
      {"xz, held", StoredKind::xz, 2 * kMiB,
       2 * kMiB + kDecoderMemoryShare + kJobQueue},
      {"bzip2, held", StoredKind::bzip2, kHeldStoredData,
       kHeldStoredData + kBzip2DecoderMemory + kJobQueue},
      {"xz, read in pieces", StoredKind::xz, kHeldStoredData + 1,
       kReadPiece + kDecoderMemoryShare + kJobQueue},
      {"stored data of 2^64 - 1", StoredKind::plain, UINT64_MAX,
       kReadPiece + kJobQueue},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(operation_charge(c.kind, c.stored, kJobQueue).total(), c.cost);
  }
}

TEST(JobQueueRoom, IsTheOperationsOutputUpToTheQueue) {
  struct Case {
    const char* name;
    std::uint64_t blocks;
    std::uint32_t block_size;
    std::uint64_t room;
  };
  const Case kCases[] = {
      {"2 MiB of output", 512, 4096, 2 * kMiB},
      {"one block", 1, 4096, 4096},
      {"no destination", 0, 4096, 0},
      {"just under the queue", kJobQueue / 4096 - 1, 4096, kJobQueue - 4096},
      {"the queue", kJobQueue / 4096, 4096, kJobQueue},
      {"more than the queue", 1 << 20, 4096, kJobQueue},
      {"blocks near 2^64", UINT64_MAX, 4096, kJobQueue},
      {"blocks that do not divide the queue", 3, 3u << 20, kJobQueue},
      {"blocks of 2^32 - 1 bytes", 1, UINT32_MAX, kJobQueue},
      {"blocks of no bytes", 512, 0, kJobQueue},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(job_queue_room(c.blocks, c.block_size), c.room);
  }
}

TEST(HasDiskRoom, LeavesABlockAndAnInodeToSpare) {
  const DiskFigures disk{.block_size = 4096,
                         .blocks_available = 6500,
                         .files = 100,
                         .files_available = 10};
  struct Case {
    const char* name;
    DiskFigures disk;
    std::uint64_t bytes;
    std::uint64_t files;
    bool room;
  };
  const Case kCases[] = {
      {"nothing to write", disk, 0, 0, true},
      // 6400 blocks and their 100 of the file system's own: 6500 blocks,
      // one short of the block to spare.
      {"the last block", disk, 6400 * 4096, 1, false},
      {"a block less", disk, 6336 * 4096, 1, true},
      {"the last inode", disk, 0, 10, false},
      {"an inode to spare", disk, 0, 9, true},
      {"inodes not counted", {4096, 6500, 0, 0}, 0, 1000, true},
      {"2^64 - 1 bytes", disk, UINT64_MAX, 0, false},
      {"no block size", {0, 10, 0, 0}, 9, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_disk_room(c.disk, c.bytes, c.files), c.room);
  }
}

}  // namespace
}  // namespace crau
