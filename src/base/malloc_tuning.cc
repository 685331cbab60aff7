/*
 * Hands two allocator settings to mallopt.
 */
#include "base/malloc_tuning.h"

#include <malloc.h>

#include <climits>

namespace crau {

void limit_malloc_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void map_blocks_from(std::size_t bytes) {
  // mallopt takes an int, so larger thresholds are capped at INT_MAX.
  mallopt(M_MMAP_THRESHOLD,
          bytes < INT_MAX ? static_cast<int>(bytes) : INT_MAX);
}

}  // namespace crau
