#ifndef CRAU_BENCH_BENCH_SUPPORT_H_
#define CRAU_BENCH_BENCH_SUPPORT_H_

// Small pieces that the benchmark's archive generators share.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crau::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// "<what>: <strerror(errno)>".
inline std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Writes all of `bytes` to `fd`; throws std::runtime_error naming `path`.
inline void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("cannot write " + path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
}

}  // namespace crau::bench

#endif  // CRAU_BENCH_BENCH_SUPPORT_H_
