#ifndef CRAU_BENCH_BENCH_SUPPORT_H_
#define CRAU_BENCH_BENCH_SUPPORT_H_

// Small pieces that the benchmark's archive generators share.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/system_call.h"

namespace crau::bench {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// The block of the destination extents.
inline constexpr std::uint64_t kBlock = 4096;
// Images are cut into operations of this size, as real archives' full
// operations are.
inline constexpr std::uint64_t kOpSize = 2 * kMiB;
// data_offset is a uint32 field: every operation's stored data starts below.
inline constexpr std::uint64_t kMaxBlobOffset =
    std::numeric_limits<std::uint32_t>::max();

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Writes all of `bytes` to `fd`; throws std::runtime_error naming `path`.
inline void write_all(int fd, std::string_view bytes, const std::string& path) {
  if (crau::write_all(fd, bytes) < bytes.size()) {
    throw std::runtime_error(describe_errno("cannot write " + path, errno));
  }
}

}  // namespace crau::bench

#endif  // CRAU_BENCH_BENCH_SUPPORT_H_
