#include "extract/run_plan.h"

#include <algorithm>

#include "base/malloc_tuning.h"
#include "base/system_limits.h"
#include "base/threads.h"
#include "extract/resource_policy.h"
#include "rebuild/fault_injection.h"

namespace crau {
namespace {

// Descriptors kept free beyond the head's image, for what the libraries and
// the system may open during the run.
constexpr std::uint64_t kDescriptorReserve = 4;

}  // namespace

RunPlan plan_run(MemoryGroup& group, std::uint64_t largest_decoder) {
  RunPlan run;
  const std::uint64_t memory = memory_limit();
  std::uint64_t resident = resident_memory();
  run.runs_beside = group.limited() ? group.runs_beside() : 0;
  if (const auto headroom = group.headroom()) {
    // Other runs that start beside this one take their shares too.
    const std::uint64_t share =
        *headroom / (static_cast<std::uint64_t>(run.runs_beside) + 1);
    const std::uint64_t room =
        std::min(share, memory > resident ? memory - resident : 0);
    resident = memory > room ? memory - room : memory;
  }
  const MemoryPlan plan = plan_for_memory(
      workers_for_address_space(usable_cpus(), soft_limit(Limit::address_space),
                                address_space_in_use(), largest_decoder),
      memory, resident);
  if (exact_memory(plan, memory, resident)) {
    map_blocks_from(kMmapThreshold);
  }
  run.workers = plan.workers;
  run.budget = plan.budget;
  if (const InjectedFaults* faults = injected_faults();
      faults != nullptr && faults->workers > 0) {
    run.workers = faults->workers;
    run.budget = memory_budget(faults->workers);
  }
  // Work ahead holds one descriptor per image; the head needs one for its
  // image and the reserve on top of what is open now.
  const std::uint64_t descriptors = soft_limit(Limit::open_files);
  const std::uint64_t needed =
      open_descriptors().value_or(3 + 1) + 1 + kDescriptorReserve;
  run.descriptors_ahead = descriptors > needed ? descriptors - needed : 0;
  return run;
}

}  // namespace crau
