// Called only by the one thread that writes its image file (see
// direct_writes.h).

#include "extract/direct_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/system_call.h"

namespace crau {
namespace {

void* aligned_chunk() {
  void* memory = nullptr;
  if (::posix_memalign(&memory, DirectWrites::kAlign, DirectWrites::kChunk) !=
      0) {
    return nullptr;
  }
  return memory;
}

}  // namespace

DirectWrites::DirectWrites(int fd, std::uint64_t size_limit)
    : fd_(fd),
      size_limit_(size_limit),
      buffer_(static_cast<char*>(aligned_chunk()), std::free) {
  usable_ = buffer_ != nullptr;
}

bool DirectWrites::set_direct(bool on) {
  if (fd_direct_ == on) return true;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 ||
      ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) < 0) {
    return false;
  }
  fd_direct_ = on;
  return true;
}

bool DirectWrites::choose_direct(std::uint64_t offset, std::size_t length) {
  if (!usable_ || offset % kAlign != 0 || length < kAlign ||
      offset + length > size_limit_) {
    return false;
  }
#if defined(CRAU_FORCE_WRITES)
  return CRAU_FORCE_WRITES == 2;  // a benchmark's build with one way only
#endif
  switch (phase_) {
    case 0:
      return false;
    case 1:
      return true;
    default:
      return chosen_direct_;
  }
}

void DirectWrites::record(bool direct, std::size_t bytes,
                          std::chrono::steady_clock::duration took) {
  aligned_bytes_ += bytes;
  // Only the stretch being timed counts, and only writes of its way.
  if (phase_ < 2 && direct != (phase_ == 1)) return;
  phase_bytes_ += bytes;
  phase_time_ += took;
  const std::uint64_t length = phase_ < 2 ? kSample : kRecheck;
  if (aligned_bytes_ - phase_start_ < length) return;
  if (phase_ < 2) {
    const double cost = phase_bytes_ > 0
                            ? static_cast<double>(phase_time_.count()) /
                                  static_cast<double>(phase_bytes_)
                            : 0;
    (phase_ == 0 ? ordinary_cost_ : direct_cost_) = cost;
  }
  if (phase_ == 1) chosen_direct_ = direct_cost_ < ordinary_cost_;
  phase_ = (phase_ + 1) % 3;
  phase_start_ = aligned_bytes_;
  phase_bytes_ = 0;
  phase_time_ = {};
}

std::size_t DirectWrites::write(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = offset + done;
    const std::size_t left = bytes.size() - done;
    const std::size_t aligned = std::min(left - left % kAlign, kChunk);
    const bool direct = choose_direct(at, aligned);
    // Aligned stretches go one at a time, either way; an unaligned rest goes
    // the ordinary way whole.
    const std::size_t length = at % kAlign == 0 && aligned > 0 ? aligned : left;
    if (!set_direct(direct)) {
      usable_ = false;
      if (direct) continue;
    }
    const char* from = bytes.data() + done;
    if (direct) {
      std::memcpy(buffer_.get(), from, length);
      from = buffer_.get();
    }
    const auto started = std::chrono::steady_clock::now();
    const ssize_t wrote = retry_io(fd_, POLLOUT, [&] {
      return ::pwrite(fd_, from, length, static_cast<off_t>(at));
    });
    const auto took = std::chrono::steady_clock::now() - started;
    if (wrote < 0) {
      if (direct && errno == EINVAL) {
        // The file system takes no direct writes, or wants them aligned
        // further: ordinary writes from now on.
        usable_ = false;
        continue;
      }
      break;
    }
    done += static_cast<std::size_t>(wrote);
    if (at % kAlign == 0 && length % kAlign == 0) {
      record(direct, static_cast<std::size_t>(wrote), took);
    }
  }
  return done;
}

}  // namespace crau
