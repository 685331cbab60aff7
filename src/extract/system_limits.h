#ifndef CRAU_EXTRACT_SYSTEM_LIMITS_H_
#define CRAU_EXTRACT_SYSTEM_LIMITS_H_

// What the process may still take of the system: descriptors, address
// space. Plain functions, called on the thread that runs the extraction.

#include <cstdint>
#include <optional>

namespace crau {

// Descriptors open now, or nothing where that cannot be told.
std::optional<std::uint64_t> open_descriptors();

// The soft limit of `resource` (RLIMIT_*), or UINT64_MAX where there is none.
std::uint64_t soft_limit(int resource);

// The address space mapped now, or 0 where that cannot be told.
std::uint64_t address_space_in_use();

}  // namespace crau

#endif  // CRAU_EXTRACT_SYSTEM_LIMITS_H_
