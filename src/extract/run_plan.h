#ifndef CRAU_EXTRACT_RUN_PLAN_H_
#define CRAU_EXTRACT_RUN_PLAN_H_

// How a run is sized to the machine as it begins: its workers, the budget
// they share, the images that may be held open ahead, and malloc's setting.
// Called once, on the thread that runs the extraction, before it starts any
// other.

#include <cstdint>

#include "base/memory_group.h"

namespace crau {

struct RunPlan {
  int workers = 1;  // 1: none, everything on the extraction's thread
  std::uint64_t budget = 0;
  // Images that may be open ahead, each holding a descriptor.
  std::uint64_t descriptors_ahead = 0;
  // Other runs of the tool in the memory group, each taking its share.
  int runs_beside = 0;
};

// The workers and the images ahead that the CPUs, the address space, the
// memory limit and the descriptor limit leave room for, each beyond what is
// held now: by the whole `group` where the limit is on one, whose other
// processes hold their share, else by this process. `largest_decoder` is
// what the largest decoder of the run declares it takes, where that matters
// (an address-space limit is set), else 0. Where the run may come near its
// memory limit, sets malloc to give large blocks back as they are freed.
RunPlan plan_run(MemoryGroup& group, std::uint64_t largest_decoder);

}  // namespace crau

#endif  // CRAU_EXTRACT_RUN_PLAN_H_
