#ifndef CRAU_BASE_FILE_H_
#define CRAU_BASE_FILE_H_

// Files as the code above base/ sees them: the archive, read in sequence
// and at offsets, and the images, created, written at offsets, cut back,
// made without a name and named later or copied into another. A File is owned
// by whoever opened it and used by one thread at a time, but for the positional
// reads, which any number of threads may make at once.
//
// The calls return as the system's do: a count, or -1 (nothing, false)
// with errno set; interrupted calls are made again, and a call on a
// descriptor that is not ready (EAGAIN) waits for it. Those that a test
// makes fail go through one replaceable point (FileCalls, below), the
// system's own unless a test installs others.
//
// One implementation, Linux's (file.cc). A port gives positional reads and
// writes, a file's device and inode (or whatever tells two files apart),
// truncation and times; where it has no unnamed files, no direct writes or
// no read-ahead, create_unnamed() gives no file, set_direct() fails and
// will_need() does nothing, and the callers go on as they do on file
// systems without them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_descriptor.h"

namespace crau {

class CutOnSignal;
class FileCalls;

// The largest offset a file can have.
inline constexpr std::uint64_t kMaxFileOffset = INT64_MAX;

enum class FileKind { regular, directory, other };

// What the system tells of a file.
struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;    // as reported: regular files only
  std::uint64_t device = 0;  // the file system that holds it
  std::uint64_t inode = 0;
  std::uint64_t links = 0;  // names: 0 for a file without one

  // Whether both describe one file, by device and inode.
  bool same_file(const FileStatus& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The status of what `path` names, links followed, or nothing (errno set).
std::optional<FileStatus> status_of(const std::string& path);

// The largest file the process may write (the soft RLIMIT_FSIZE), or
// UINT64_MAX where there is no limit.
std::uint64_t file_size_limit();

// Whether direct writes (set_direct) to files on `device` reach the device
// rather than its page cache: false for a loop device whose own writes to
// its backing file go through the page cache, as losetup leaves it.
bool device_takes_direct_writes(std::uint64_t device);

class File {
 public:
  // No file: valid() is false.
  File() = default;
  File(File&&) = default;
  File& operator=(File&&) = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`, taken unchanged, to be read; a FIFO without waiting for a
  // writer. Invalid, errno set, when it cannot.
  static File open_for_reading(const std::string& path);
  // Opens `name` to be written, creating it (mode 0666 less the umask) where
  // it does not exist; neither truncated nor appended to. An existing FIFO
  // waits for a reader. Invalid, errno set, when it cannot.
  static File create(const std::string& name);
  // A regular file without a name in the directory that `name` would be in,
  // open to be written and read, which vanishes when closed unless link()
  // names it. Invalid, errno set, where the file system cannot make one.
  static File create_unnamed(const std::string& name);

  bool valid() const { return fd_.valid(); }

  // What the system tells of the open file, or nothing (errno set).
  std::optional<FileStatus> status() const;

  // Reads some of `out` at the read position and moves it on: the bytes
  // read, 0 at the end of the file, -1 on an error.
  std::int64_t read(std::span<char> out);
  // The read position, or nothing where the file has none (a pipe).
  std::optional<std::uint64_t> position() const;
  // Moves the read position to `offset`. False on an error.
  bool seek(std::uint64_t offset);

  // Reads some of `out` at `offset`, leaving the read position alone: the
  // bytes read, 0 at or past the end, -1 on an error (EINVAL where the
  // range ends past kMaxFileOffset). Any thread may call it at any time.
  std::int64_t read_at(std::uint64_t offset, std::span<char> out) const;
  // Writes some of `bytes` at `offset`: the bytes written, -1 on an error.
  std::int64_t write_at(std::uint64_t offset, std::span<const char> bytes);
  // Writes all of `bytes` in sequence: all of them, or fewer with errno set
  // by the call that failed.
  std::size_t write_all(std::string_view bytes);
  // Copies some of the `length` bytes at `offset` in this file to
  // `target_offset` in `target`, inside the system (copy_file_range), which
  // may share the blocks rather than copy them: the bytes copied, 0 at or
  // past this file's end, -1 on an error, which is EXDEV, EINVAL, ENOSYS or
  // EOPNOTSUPP where the system cannot copy between these two files.
  std::int64_t copy_to(std::uint64_t offset, File& target,
                       std::uint64_t target_offset, std::size_t length) const;

  // Cuts or extends the file to `size` bytes. False on an error.
  bool truncate(std::uint64_t size);
  // Sets the file's access and modification times to now, as far as the
  // system lets it.
  void touch() noexcept;
  // Gives a file from create_unnamed() the name `name`. False, errno set,
  // when it cannot: EEXIST where the name exists by now.
  bool link(const std::string& name);

  // Turns direct writes, which go around the page cache, on or off for
  // what is written from now on. False where the file system refuses them.
  bool set_direct(bool on);
  // Tells the system that `length` bytes at `offset` will be read soon;
  // a hint, which may do nothing.
  void will_need(std::uint64_t offset, std::uint64_t length) const noexcept;

  // Closes the file; returns what close(2) returned (errno set).
  int close() { return fd_.close(); }

 private:
  friend class CutOnSignal;
  friend class FileCalls;
  explicit File(int fd) : fd_(fd) {}

  FileDescriptor fd_;
};

// The calls of File that a test replaces to inject faults, chosen by what
// a call touches: positional reads, writes and copies, the creation of a file,
// named or not, and the link of an unnamed one. Each is one call as the
// system makes it: File makes an interrupted one again, and waits and makes
// it again where a descriptor is not ready. This class is the system's
// calls; a test derives from it, calls these for what it lets through, and
// installs its own with set_file_calls().
class FileCalls {
 public:
  constexpr FileCalls() = default;
  constexpr virtual ~FileCalls() = default;
  FileCalls(const FileCalls&) = delete;
  FileCalls& operator=(const FileCalls&) = delete;

  // May be called on any thread, at once.
  virtual std::int64_t read_at(const File& file, std::uint64_t offset,
                               std::span<char> out) const;
  virtual std::int64_t write_at(const File& file, std::uint64_t offset,
                                std::span<const char> bytes) const;
  virtual std::int64_t copy_range(const File& from, std::uint64_t offset,
                                  const File& to, std::uint64_t to_offset,
                                  std::size_t length) const;
  virtual File create(const std::string& name) const;
  virtual File create_unnamed(const std::string& name) const;
  virtual bool link(const File& file, const std::string& name) const;
};

// Has every File use `calls` from now on, or the system's again for null.
// Set before any thread that uses files starts, and reset after they have
// ended; `calls` lives until then.
void set_file_calls(const FileCalls* calls);

}  // namespace crau

#endif  // CRAU_BASE_FILE_H_
