#ifndef CRAU_REBUILD_DIRECT_WRITES_H_
#define CRAU_REBUILD_DIRECT_WRITES_H_

// Writes into a regular file, each aligned stretch either through the page
// cache or around it (O_DIRECT), whichever the writes to its file system
// have shown to be faster. Owned by one image file and used by the one
// thread that writes it; the choice of the way is shared by all the image
// files of the run on the same file system, whose writers all feed it their
// timings, behind its mutex.
//
// On many virtual machines a page of the page cache that the guest has not
// used lately costs far more than the copy into it, so ordinary writes of a
// large image run at a fraction of the disk's speed; direct writes skip the
// page cache. On a disk slower than memory, or one whose direct writes are
// throttled, it is the other way round. WriteWayChoice (write_way.h) makes
// the choice from sustained timings.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/file.h"
#include "rebuild/memory_sizes.h"
#include "rebuild/write_way.h"

namespace crau {

class DirectWrites {
 public:
  // Direct writes start at offsets, and take lengths, that are multiples of
  // kAlign, from a buffer of kChunk bytes aligned the same.
  static constexpr std::size_t kAlign = 4096;
  static constexpr std::size_t kChunk = kDirectWriteBuffer;
  // An aligned stretch shorter than this goes the ordinary way, whatever
  // the choice, and is not timed: a direct write waits for the device, and
  // for a few KiB that wait costs many times the copy into the page cache.
  // Trying direct writes on an image of small operations would otherwise
  // stall its writer for the length of the trial.
  static constexpr std::size_t kLeastDirect = std::size_t{256} << 10;
  static_assert(kLeastDirect % kAlign == 0 && kLeastDirect <= kChunk);

  // For the regular file `file`, which must outlive it. Files larger than
  // `size_limit` (file_size_limit()) are never written directly past it, so
  // that the limit cuts the write where an ordinary write would be cut. The
  // way is chosen with the run's other files on the same file system.
  DirectWrites(File& file, std::uint64_t size_limit);
  // The same, but every aligned stretch is written `way` where the file
  // system takes it.
  DirectWrites(File& file, std::uint64_t size_limit, WriteWay way);
  ~DirectWrites();
  DirectWrites(const DirectWrites&) = delete;
  DirectWrites& operator=(const DirectWrites&) = delete;

  // Writes `bytes` at `offset`. Returns the bytes written: all of them, or
  // fewer when a write failed, errno set by it.
  std::size_t write(std::uint64_t offset, std::string_view bytes);

  // The bytes written so far around the page cache.
  std::uint64_t direct_bytes() const { return direct_bytes_; }

  struct SharedChoice;  // a WriteWayChoice behind a mutex

 private:
  WriteWay choose(std::uint64_t offset, std::size_t length);
  bool set_direct(bool on);

  File& file_;
  const std::uint64_t size_limit_;
  // Made for the first direct write.
  std::unique_ptr<char, void (*)(void*)> buffer_;
  std::unique_ptr<SharedChoice> own_choice_;  // a forced way's
  SharedChoice* const choice_;  // own_choice_, or its file system's
  bool usable_ = true;          // false once the file system refuses them
  bool file_direct_ = false;    // direct writes are on for the file
  std::uint64_t direct_bytes_ = 0;
};

}  // namespace crau

#endif  // CRAU_REBUILD_DIRECT_WRITES_H_
