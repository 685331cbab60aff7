#ifndef CRAU_EXTRACT_DIRECT_WRITES_H_
#define CRAU_EXTRACT_DIRECT_WRITES_H_

// Writes into a regular file, each aligned stretch either through the page
// cache or around it (O_DIRECT), whichever the file's own writes have shown
// to be faster. Owned by one image file and used by the one thread that
// writes it.
//
// On many virtual machines a page of the page cache that the guest has not
// used lately costs far more than the copy into it, so ordinary writes of a
// large image run at a fraction of the disk's speed; direct writes skip the
// page cache. On a disk slower than memory it is the other way round. Both
// are timed as the file is written: a stretch of kSample bytes one way, then
// the other, then the faster for kRecheck bytes before both are timed again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "extract/memory_sizes.h"

namespace crau {

class DirectWrites {
 public:
  // Direct writes start at offsets, and take lengths, that are multiples of
  // kAlign, from a buffer of kChunk bytes aligned the same.
  static constexpr std::size_t kAlign = 4096;
  static constexpr std::size_t kChunk = kDirectWriteBuffer;
  static constexpr std::uint64_t kSample = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kRecheck = std::uint64_t{256} << 20;

  // For the regular file open as `fd`, which it does not own. Files larger
  // than `size_limit` (RLIMIT_FSIZE) are never written directly past it, so
  // that the limit cuts the write where an ordinary write would be cut.
  DirectWrites(int fd, std::uint64_t size_limit);
  DirectWrites(const DirectWrites&) = delete;
  DirectWrites& operator=(const DirectWrites&) = delete;

  // Writes `bytes` at `offset`. Returns the bytes written: all of them, or
  // fewer when a write failed, errno set by it.
  std::size_t write(std::uint64_t offset, std::string_view bytes);

 private:
  bool choose_direct(std::uint64_t offset, std::size_t length);
  bool set_direct(bool on);
  void record(bool direct, std::size_t bytes,
              std::chrono::steady_clock::duration took);

  const int fd_;
  const std::uint64_t size_limit_;
  std::unique_ptr<char, void (*)(void*)> buffer_;
  bool usable_ = true;      // false once the file system refuses them
  bool fd_direct_ = false;  // O_DIRECT is set on the descriptor
  // Bytes of aligned writes so far, and the stretch being timed: the way,
  // where it began, and what each way has cost per byte when last timed.
  std::uint64_t aligned_bytes_ = 0;
  int phase_ = 0;  // 0: timing ordinary writes, 1: direct ones, 2: chosen
  std::uint64_t phase_start_ = 0;
  double ordinary_cost_ = 0;
  double direct_cost_ = 0;
  bool chosen_direct_ = false;
  std::uint64_t phase_bytes_ = 0;
  std::chrono::steady_clock::duration phase_time_{};
};

}  // namespace crau

#endif  // CRAU_EXTRACT_DIRECT_WRITES_H_
