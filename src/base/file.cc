/*
 * Puts file operations on Linux system calls. Positional reads and writes, range copies, creation
 * and naming go from a File method through calls() to the FileCalls object in force; status,
 * sequential reads, seeking, truncation and flags go to the system directly. The FileCalls methods
 * do not repeat an interrupted call: the File methods for reading, writing, copying and create()
 * do that around them. The object in force is one atomic pointer for the whole process, so a
 * replacement has to be installed before threads use files and must outlive that use.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "base/system_call.h"
#include "base/system_limits.h"

namespace crau {
namespace {

// The casts from 64-bit offsets to off_t below rely on this: with a 32-bit off_t, an offset past 2
// GiB would lose its high bits.
static_assert(std::numeric_limits<off_t>::max() == kMaxFileOffset,
              "off_t of 64 bits (_FILE_OFFSET_BITS=64)");

FileStatus status_from(const struct stat& st) {
  FileStatus status;
  status.kind = S_ISREG(st.st_mode)   ? FileKind::regular
                : S_ISDIR(st.st_mode) ? FileKind::directory
                                      : FileKind::other;
  // A negative size would become a huge unsigned one, so it counts as 0.
  status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.inode = static_cast<std::uint64_t>(st.st_ino);
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  return status;
}

constinit const FileCalls system_calls;
// Written by a test between runs, read by any thread that uses a file.
constinit std::atomic<const FileCalls*> calls_in_force{&system_calls};

const FileCalls& calls() {
  return *calls_in_force.load(std::memory_order_acquire);
}

}  // namespace

void set_file_calls(const FileCalls* calls) {
  // Null is replaced by system_calls, so calls() has no null pointer to dereference. The release
  // pairs with the acquire in calls(): a thread that sees the new pointer also sees the object
  // behind it fully built.
  calls_in_force.store(calls != nullptr ? calls : &system_calls,
                       std::memory_order_release);
}

std::int64_t FileCalls::read_at(const File& file, std::uint64_t offset,
                                std::span<char> out) const {
  // An offset above kMaxFileOffset turns negative in the cast, and pread refuses that with EINVAL.
  return ::pread(file.fd_.get(), out.data(), out.size(),
                 static_cast<off_t>(offset));
}

std::int64_t FileCalls::write_at(const File& file, std::uint64_t offset,
                                 std::span<const char> bytes) const {
  return ::pwrite(file.fd_.get(), bytes.data(), bytes.size(),
                  static_cast<off_t>(offset));
}

std::int64_t FileCalls::copy_range(const File& from, std::uint64_t offset,
                                   const File& to, std::uint64_t to_offset,
                                   std::size_t length) const {
  // copy_file_range advances the offsets it is given by pointer, so it gets local copies. As both
  // are given, neither descriptor's own position moves.
  auto in = static_cast<off_t>(offset);
  auto out = static_cast<off_t>(to_offset);
  return ::copy_file_range(from.fd_.get(), &in, to.fd_.get(), &out, length, 0);
}

File FileCalls::create(const std::string& name) const {
  return File(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
}

File FileCalls::create_unnamed(const std::string& name) const {
  const std::size_t slash = name.rfind('/');
  // O_TMPFILE takes a directory: "out/boot.img" gives "out", "boot.img" gives "." and "/boot.img"
  // gives "/", where the part before the slash would be empty. The directory of the later name
  // also puts the file on the file system where link() needs it, as a hard link cannot cross file
  // systems.
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                             : name.substr(0, slash);
  return File(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
}

bool FileCalls::link(const File& file, const std::string& name) const {
  // linkat with AT_EMPTY_PATH names the descriptor's file directly. Before
  // Linux 6.10 it needs a privilege, and refuses with ENOENT without it;
  // the descriptor's entry in /proc names the same file for any user, at
  // the cost of a walk through /proc for every name. Once refused, the run
  // goes the /proc way for every later file. Written by whichever thread
  // is refused first, only from false to true; a thread that has not seen
  // it yet is refused once more, no more.
  static std::atomic<bool> empty_path_refused{false};
  const int fd = file.fd_.get();
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
      return true;
    }
    // The name is taken, which the /proc way would not change; returning here leaves EEXIST for
    // the caller.
    if (errno == EEXIST) return false;
    // Other errors also fall through to the /proc way for this file, but leave the direct way open
    // for later ones.
    if (errno == ENOENT || errno == EPERM) {
      empty_path_refused.store(true, std::memory_order_relaxed);
    }
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW leads from the /proc entry to the open file; without it linkat would try to
  // link the symbolic link itself. On failure errno is the one from this call.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

std::optional<FileStatus> status_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return status_from(st);
}

std::uint64_t file_size_limit() { return soft_limit(Limit::file_size); }

bool device_takes_direct_writes(std::uint64_t device) {
  const auto dev = static_cast<dev_t>(device);
  const std::optional<std::string> dio =
      read_text("/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                std::to_string(minor(dev)) + "/loop/dio");
  // Only a text that starts with '0' gives false. No text, as for a device without a loop
  // directory, or an empty one gives true.
  return !(dio && !dio->empty() && dio->front() == '0');
}

File File::open_for_reading(const std::string& path) {
  // O_NONBLOCK only so that opening a FIFO does not wait for a writer; it is
  // cleared again before anything is read.
  File file(retry_interrupted([&] {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }));
  if (!file.valid()) return file;
  const int flags = ::fcntl(file.fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd_.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    // Assigning an empty File closes the descriptor, which may change errno, so the error of fcntl
    // is carried across it.
    const int error = errno;
    file = File();
    errno = error;
  }
  return file;
}

File File::create(const std::string& name) {
  File file;
  // The result is a File rather than a count, so the loop tests valid() and errno itself. An open
  // that waits for a FIFO's reader can be interrupted by a signal.
  do {
    file = calls().create(name);
  } while (!file.valid() && errno == EINTR);
  return file;
}

File File::create_unnamed(const std::string& name) {
  return calls().create_unnamed(name);
}

std::optional<FileStatus> File::status() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return status_from(st);
}

std::int64_t File::read(std::span<char> out) {
  const int fd = fd_.get();
  return retry_io(fd, POLLIN,
                  [&] { return ::read(fd, out.data(), out.size()); });
}

std::optional<std::uint64_t> File::position() const {
  // A move by 0 from the current position changes nothing and returns that position; a pipe fails
  // with ESPIPE.
  const off_t here = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (here < 0) return std::nullopt;
  return static_cast<std::uint64_t>(here);
}

bool File::seek(std::uint64_t offset) {
  return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::int64_t File::read_at(std::uint64_t offset, std::span<char> out) const {
  return retry_io(fd_.get(), POLLIN,
                  [&] { return calls().read_at(*this, offset, out); });
}

std::int64_t File::write_at(std::uint64_t offset, std::span<const char> bytes) {
  return retry_io(fd_.get(), POLLOUT,
                  [&] { return calls().write_at(*this, offset, bytes); });
}

std::int64_t File::copy_to(std::uint64_t offset, File& target,
                           std::uint64_t target_offset,
                           std::size_t length) const {
  // copy_range() casts both offsets to off_t, where a larger one would turn negative. Such offsets
  // fail here, before the call in force is reached.
  if (offset > kMaxFileOffset || target_offset > kMaxFileOffset) {
    errno = EINVAL;
    return -1;
  }
  return retry_interrupted([&] {
    return calls().copy_range(*this, offset, target, target_offset, length);
  });
}

std::size_t File::write_all(std::string_view bytes) {
  return crau::write_all(fd_.get(), bytes);
}

bool File::truncate(std::uint64_t size) {
  return ::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0;
}

void File::touch() noexcept { ::futimens(fd_.get(), nullptr); }

bool File::link(const std::string& name) { return calls().link(*this, name); }

bool File::set_direct(bool on) {
  // F_SETFL replaces the status flags as a whole, so they are read first and only O_DIRECT is
  // changed.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd_.get(), F_SETFL,
                               on ? flags | O_DIRECT : flags & ~O_DIRECT) >= 0;
}

void File::will_need(std::uint64_t offset,
                     std::uint64_t length) const noexcept {
  // A length of 0 means "to the end of the file" to posix_fadvise, so it returns early. A longer
  // range is cut at kMaxFileOffset to keep the cast from going negative: 100 bytes at
  // kMaxFileOffset - 10 become 10.
  if (offset > kMaxFileOffset || length == 0) return;
  ::posix_fadvise(fd_.get(), static_cast<off_t>(offset),
                  static_cast<off_t>(std::min(length, kMaxFileOffset - offset)),
                  POSIX_FADV_WILLNEED);
}

}  // namespace crau
