#ifndef CRAU_EXTRACT_RESOURCE_POLICY_H_
#define CRAU_EXTRACT_RESOURCE_POLICY_H_

// How much work ahead the run's resources leave room for: pure functions of
// the sizes in run_sizes.h and of figures read off the system (limits,
// what is in use, what a file system has free). Called on the thread that
// runs the extraction, and by the scheduler under its lock; none keeps any
// state.

#include <cstddef>
#include <cstdint>

#include "archive/stored_kind.h"
#include "base/directory.h"
#include "extract/ahead_policy.h"
#include "extract/run_sizes.h"
#include "rebuild/memory_sizes.h"

namespace crau {

// What decoding an operation holds of the budget, in its parts.
struct OperationCharge {
  // The stored data read at once.
  std::uint64_t held = 0;
  // Its decoder, at its share until it says what it takes.
  std::uint64_t decoder = 0;
  // Room for the output it queues, which its pieces take up as they are
  // made.
  std::uint64_t queue = 0;
  constexpr std::uint64_t total() const { return held + decoder + queue; }
};

// What decoding an operation of `kind` whose stored data the file holds
// `stored` bytes of takes of the budget: the stored data it reads at once,
// its decoder and, for a worker, `queue_room` for the output it queues
// (job_queue_room(); 0 for a writer, which queues nothing).
inline constexpr OperationCharge operation_charge(StoredKind kind,
                                                  std::uint64_t stored,
                                                  std::uint64_t queue_room) {
  return {stored <= kHeldStoredData ? stored : kReadPiece,
          kind == StoredKind::xz      ? kDecoderMemoryShare
          : kind == StoredKind::bzip2 ? kBzip2DecoderMemory
                                      : 0,
          queue_room};
}

// Room for the output that a worker's job may queue: kJobQueue, or all the
// output of an operation whose `blocks` destination blocks of `block_size`
// bytes take less. The job queues no more than its room (at least one
// piece), so what an operation makes beyond its destination still passes
// the budget by no more than kJobOverReserve.
inline constexpr std::uint64_t job_queue_room(std::uint64_t blocks,
                                              std::uint32_t block_size) {
  if (block_size == 0 || blocks >= kJobQueue / block_size) return kJobQueue;
  return blocks * block_size;
}

// Jobs (an operation each, or a run of small ones) that workers may have
// started, finished or not, for one image beyond the one its writer is
// taking: enough to keep every worker busy on the largest image while its
// writer runs at full speed.
inline constexpr std::size_t jobs_ahead_per_image(int workers) {
  return 2 * static_cast<std::size_t>(workers) + 2;
}

// The peak resident memory of a run with `workers` workers (at least 2).
inline constexpr std::uint64_t memory_cap(int workers) {
  return kCapBase + kCapPerWorker * static_cast<std::uint64_t>(workers);
}

// What such a run keeps outside the budget (see run_sizes.h): what the
// process holds as it starts and malloc's own, the buffer that each thread
// that decodes fills and its stack, the stacks that the rest of the pools'
// threads touch, the direct-write buffer of the image whose turn it is, the
// pieces that each worker's job may make past its room and those that the
// head's digest queue may hold past the budget. Images worked on ahead take
// what they hold from the budget.
inline constexpr std::uint64_t outside_budget(int workers) {
  const auto n = static_cast<std::uint64_t>(workers);
  const std::uint64_t threads = n + 2 + 1;  // workers, writers, main
  return kStartResident + kMallocSlack +
         threads * (kOutputPiece + kStackTouched) +
         (2 * kPoolThreads - 2) * kStackTouched + kDirectWriteBuffer +
         kJobOverReserve * n + kDigestQueue;
}

// The budget: what the cap leaves once what lives outside it is taken off,
// and never less than kLeastBudget.
inline constexpr std::uint64_t memory_budget(int workers) {
  const std::uint64_t cap = memory_cap(workers);
  const std::uint64_t outside = outside_budget(workers);
  return cap > outside + kLeastBudget ? cap - outside : kLeastBudget;
}

// The address space that a run with `workers` workers may take beyond what
// the process had when it began: the budget, the stacks of the workers and
// of the pools' threads, malloc's heaps and the image whose turn it is.
inline constexpr std::uint64_t threaded_address_space(int workers) {
  return memory_budget(workers) +
         kThreadStack *
             (static_cast<std::uint64_t>(workers) + 2 * kPoolThreads) +
         kArenaReserve * kMallocArenas + kPerImageWritten;
}

// The workers that fit an address-space limit (RLIMIT_AS) of `limit` bytes
// when `in_use` bytes are mapped already, at most `cpus`; 1 means none at
// all: the main thread alone, which needs what one operation at a time
// needs. Only the main thread's own needs are then left to the limit. An xz
// decoder that its stream declares to take `decoder` bytes, past its share,
// takes the difference beside them when its turn comes.
inline constexpr int workers_for_address_space(int cpus, std::uint64_t limit,
                                               std::uint64_t in_use,
                                               std::uint64_t decoder = 0) {
  const std::uint64_t past_share =
      decoder > kDecoderMemoryShare ? decoder - kDecoderMemoryShare : 0;
  if (in_use >= limit || past_share >= limit - in_use) return 1;
  const std::uint64_t room = limit - in_use - past_share;
  int workers = cpus;
  while (workers > 1 && threaded_address_space(workers) > room) --workers;
  return workers;
}

// The resident memory that a run with `workers` workers (at least 2) may
// take beyond what the process holds when it begins: the budget, which the
// images worked on ahead take their share of, and what lives outside it,
// with the head's writer past the budget (kPerImageResident).
inline constexpr std::uint64_t threaded_resident(int workers) {
  const auto n = static_cast<std::uint64_t>(workers);
  return memory_budget(workers) + kJobOverReserve * n + kPerImageResident +
         kDirectWriteBuffer + kOutputPiece * (n + 3) +
         kStackTouched * (n + 2 * kPoolThreads + 1) + kMallocSlack;
}

// How a run is sized to the memory it may take: its workers (1: none, the
// main thread alone) and the budget.
struct MemoryPlan {
  int workers = 1;
  std::uint64_t budget = 0;

  friend constexpr bool operator==(const MemoryPlan&,
                                   const MemoryPlan&) = default;
};

// The most workers, at most `cpus`, whose threaded_resident() and
// kLimitReserve fit a memory limit of `limit` bytes when `in_use` bytes of
// it are held already (by the whole group that the limit is on, other
// processes included); the main thread alone where two workers do not fit.
inline constexpr MemoryPlan plan_for_memory(int cpus, std::uint64_t limit,
                                            std::uint64_t in_use) {
  const std::uint64_t room = limit > in_use && limit - in_use > kLimitReserve
                                 ? limit - in_use - kLimitReserve
                                 : 0;
  for (int workers = cpus; workers > 1; --workers) {
    if (threaded_resident(workers) <= room) {
      return {workers, memory_budget(workers)};
    }
  }
  return {};
}

// The budget that work may use now, where the memory groups the run is in
// are shared with other processes: `budget`, but no more than what is
// `used` of it now and what the groups leave beyond the head's reserve.
// The groups were read when `used_at_read` was used, and left
// `room_at_read` beyond the reserve then; what the budget has taken since
// has taken that much of it.
inline constexpr std::uint64_t budget_within_group(std::uint64_t budget,
                                                   std::uint64_t used,
                                                   std::uint64_t room_at_read,
                                                   std::uint64_t used_at_read) {
  const std::uint64_t taken = used > used_at_read ? used - used_at_read : 0;
  const std::uint64_t room = room_at_read > taken ? room_at_read - taken : 0;
  return room < budget && used < budget - room ? used + room : budget;
}

// Whether a run planned as `plan` under a memory limit of `limit` bytes, with
// `in_use` resident, is to have malloc give large buffers back as they are
// freed (kMmapThreshold): where the limit leaves less than twice what the
// run may take (what two workers may take, for the main thread alone).
inline constexpr bool exact_memory(const MemoryPlan& plan, std::uint64_t limit,
                                   std::uint64_t in_use) {
  const std::uint64_t room = limit > in_use ? limit - in_use : 0;
  const int workers = plan.workers > 1 ? plan.workers : 2;
  return room / 2 < threaded_resident(workers) + kLimitReserve;
}

// Whether a file system of `disk` has room, as an unprivileged user sees it,
// for `bytes` more bytes in `files` new files: a block beyond the bytes and
// the file system's own blocks (indirect blocks, directories: 1/64 more),
// and an inode beyond the files where inodes are counted.
inline constexpr bool has_disk_room(const DiskFigures& disk,
                                    std::uint64_t bytes, std::uint64_t files) {
  const std::uint64_t with_own =
      bytes +
      (bytes / 64 < UINT64_MAX - bytes ? bytes / 64 : UINT64_MAX - bytes);
  const std::uint64_t block = disk.block_size != 0 ? disk.block_size : 1;
  return disk.blocks_available >= with_own / block + 1 &&
         (disk.files == 0 || disk.files_available >= files + 1);
}

}  // namespace crau

#endif  // CRAU_EXTRACT_RESOURCE_POLICY_H_
