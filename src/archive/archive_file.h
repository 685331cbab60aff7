#ifndef CRAU_ARCHIVE_ARCHIVE_FILE_H_
#define CRAU_ARCHIVE_ARCHIVE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/file.h"

namespace crau {

// The update archive, open read-only for the whole run. Sequential reads move
// the file's read position (used by the header reader only); `read_at` is a
// positional read that leaves it alone and may run on several threads.
class ArchiveFile {
 public:
  // Opens `path`, taken unchanged. Throws SystemFailure naming the path and
  // the OS error; a directory is refused as EISDIR. A FIFO is opened without
  // waiting for a writer.
  explicit ArchiveFile(const std::string& path);
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Reads up to `n` bytes from the read position; fewer only where the file
  // really ends first, whatever size it reports. Memory grows with the bytes
  // that arrive, never with `n`.
  // Throws SystemFailure on a read error.
  std::string read(std::uint64_t n);

  // Moves the read position forward by up to `n` bytes, stopping at the end
  // of the file, as if the bytes had been read. The file's reported size
  // only speeds this up: it may hold more than it reports. Throws
  // SystemFailure on a read error.
  void skip(std::uint64_t n);

  // The current read position. Throws SystemFailure where the file has none
  // (a pipe).
  std::uint64_t position() const;

  // Reads up to `out.size()` bytes at absolute `offset` into `out` and
  // returns how many it read: fewer only at the end of the file, none at or
  // past it. Throws SystemFailure on a read error.
  std::size_t read_at(std::uint64_t offset, std::span<char> out) const;

  // How many of `length` bytes at absolute `offset` the file holds now, as
  // its reported size tells: fewer where it ends first, none at or past its
  // end. Where that size is not the end (files without one, such as devices
  // and pipes; files that hold more than they report, such as those in
  // procfs) all of them are assumed to be there. A hint for sizing buffers
  // and budgets: reads go on to the real end of the file either way. Throws
  // SystemFailure on a read error.
  std::uint64_t bytes_available(std::uint64_t offset,
                                std::uint64_t length) const;

  // The size the file reports now, read once for bytes_available() over
  // many ranges; none where it has none to report (see above) or its status
  // cannot be read, and then all of any range is assumed to be there.
  std::optional<std::uint64_t> reported_size() const;
  // bytes_available() as of the `reported` size.
  std::uint64_t bytes_available(std::uint64_t offset, std::uint64_t length,
                                std::optional<std::uint64_t> reported) const;

  // Tells the system that `length` bytes at `offset` will be read soon, so
  // that it reads them ahead; a hint, which may do nothing.
  void will_need(std::uint64_t offset, std::uint64_t length) const noexcept;

  // Whether `status` describes this same file.
  bool is_same_file(const FileStatus& status) const {
    return status.same_file(status_);
  }

 private:
  bool regular() const { return status_.kind == FileKind::regular; }

  std::string path_;
  File file_;
  FileStatus status_;  // as it was opened
};

}  // namespace crau

#endif  // CRAU_ARCHIVE_ARCHIVE_FILE_H_
