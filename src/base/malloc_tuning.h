#ifndef CRAU_BASE_MALLOC_TUNING_H_
#define CRAU_BASE_MALLOC_TUNING_H_

// Settings of the C library's allocator, made on the main thread before it
// starts any other. A port whose allocator has no such
// setting does nothing: they bound what the allocator keeps, not what the
// run does.

#include <cstddef>

namespace crau {

// Has malloc keep at most `arenas` heaps for all the threads.
void limit_malloc_arenas(int arenas);

// Blocks of `bytes` and more are mapped on their own and given back to the
// system as they are freed (glibc's M_MMAP_THRESHOLD), instead of being kept
// in the heaps for reuse.
void map_blocks_from(std::size_t bytes);

}  // namespace crau

#endif  // CRAU_BASE_MALLOC_TUNING_H_
