// What the fault tests (tests/fault_*_test.cc) share: the widest sizes an
// archive can announce, and checks of the files that a run leaves.

#ifndef CRAU_TESTS_FAULT_HELPERS_H_
#define CRAU_TESTS_FAULT_HELPERS_H_

#include <cstdint>
#include <limits>
#include <string>

namespace crau::testing {

inline constexpr std::uint64_t kMax64 =
    std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t kMax32 =
    std::numeric_limits<std::uint32_t>::max();

// The file at `path` holds exactly `content`; told by size and equality, so
// that a large image that differs does not flood the log.
void expect_file(const std::string& path, const std::string& content);

// The size that lstat(2) gives `path`: a link's own, 0 for a path that
// cannot be examined.
std::uint64_t file_size(const std::string& path);

}  // namespace crau::testing

#endif  // CRAU_TESTS_FAULT_HELPERS_H_
