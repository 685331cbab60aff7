#ifndef CRAU_BENCH_BENCH_SUPPORT_H_
#define CRAU_BENCH_BENCH_SUPPORT_H_

// Small pieces that the benchmark's archive generators share.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "archive/failure.h"
#include "archive/system_call.h"

namespace crau::bench {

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
