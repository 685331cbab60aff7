#ifndef CRAU_BASE_CPU_WAIT_H_
#define CRAU_BASE_CPU_WAIT_H_

#include <cstdint>

namespace crau {

// The time the calling thread has spent waiting for a CPU, in nanoseconds,
// or 0 where the system keeps no such count. Linux: the second figure of
// /proc/thread-self/schedstat, which each thread keeps open once it has
// read it. A port without such a count gives 0.
std::int64_t time_waited_for_cpu();

}  // namespace crau

#endif  // CRAU_BASE_CPU_WAIT_H_
