#include "archive/archive_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/failure.h"
#include "base/system_call.h"

namespace crau {
namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;

[[noreturn]] void fail(const std::string& what, const std::string& path,
                       int error) {
  throw SystemFailure(describe_errno(what + " \"" + path + "\"", error));
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  return retry_io(fd, POLLIN, [&] { return ::read(fd, buffer, size); });
}

}  // namespace

ArchiveFile::ArchiveFile(const std::string& path) : path_(path) {
  // O_NONBLOCK only so that opening a FIFO does not wait for a writer; it is
  // cleared again before anything is read.
  fd_ = FileDescriptor(retry_interrupted([&] {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }));
  if (!fd_.valid()) fail("cannot open", path, errno);
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) < 0 ||
      ::fstat(fd_.get(), &stat_) < 0) {
    fail("cannot open", path, errno);
  }
  if (S_ISDIR(stat_.st_mode)) fail("cannot open", path, EISDIR);
}

std::string ArchiveFile::read(std::uint64_t n) {
  std::string bytes;
  if (S_ISREG(stat_.st_mode)) {
    const auto here = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (here >= 0 && here < stat_.st_size) {
      bytes.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(n, stat_.st_size - here)));
    }
  }
  while (bytes.size() < n) {
    const std::size_t old_size = bytes.size();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(n - old_size, kReadChunk));
    bytes.resize(old_size + want);
    const ssize_t got = read_some(fd_.get(), bytes.data() + old_size, want);
    if (got < 0) fail("cannot read", path_, errno);
    bytes.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

void ArchiveFile::skip(std::uint64_t n) {
  if (S_ISREG(stat_.st_mode)) {
    const auto here = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (here >= 0) {
      // Seek over what the reported size covers; the rest is read below,
      // which ends at once at the real end of the file and goes on where the
      // file holds more than it reports (procfs, some FUSE files).
      // here + n cannot overflow: here < 2^63 and n < 2^33.
      const std::uint64_t end = std::max<std::uint64_t>(here, stat_.st_size);
      const std::uint64_t target = std::min<std::uint64_t>(here + n, end);
      if (::lseek(fd_.get(), static_cast<off_t>(target), SEEK_SET) < 0) {
        fail("cannot read", path_, errno);
      }
      n -= target - static_cast<std::uint64_t>(here);
    }
  }
  char buffer[64 * 1024];
  while (n > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buffer));
    const ssize_t got = read_some(fd_.get(), buffer, want);
    if (got < 0) fail("cannot read", path_, errno);
    if (got == 0) return;
    n -= static_cast<std::uint64_t>(got);
  }
}

std::uint64_t ArchiveFile::position() const {
  const off_t here = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (here < 0) {
    fail("cannot get the read position of", path_, errno);
  }
  return static_cast<std::uint64_t>(here);
}

std::size_t ArchiveFile::read_at(std::uint64_t offset,
                                 std::span<char> out) const {
  constexpr auto kMaxOffset =
      static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  while (done < out.size() && offset <= kMaxOffset - done) {
    const ssize_t got = retry_io(fd_.get(), POLLIN, [&] {
      return ::pread(fd_.get(), out.data() + done, out.size() - done,
                     static_cast<off_t>(offset + done));
    });
    if (got < 0) fail("cannot read", path_, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::uint64_t ArchiveFile::bytes_available(std::uint64_t offset,
                                           std::uint64_t length) const {
  struct stat now {};
  if (!S_ISREG(stat_.st_mode) || ::fstat(fd_.get(), &now) < 0) return length;
  const auto size = static_cast<std::uint64_t>(now.st_size);
  if (offset <= size && length <= size - offset) return length;
  // The range runs past the reported size, which is the end only if nothing
  // can be read there: files in procfs report 0, some FUSE files too little.
  char byte;
  if (read_at(std::max(offset, size), {&byte, 1}) == 1) return length;
  return offset >= size ? 0 : size - offset;
}

void ArchiveFile::will_need(std::uint64_t offset,
                            std::uint64_t length) const noexcept {
  constexpr auto kMaxOffset =
      static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (!S_ISREG(stat_.st_mode) || offset > kMaxOffset || length == 0) return;
  ::posix_fadvise(fd_.get(), static_cast<off_t>(offset),
                  static_cast<off_t>(std::min(length, kMaxOffset - offset)),
                  POSIX_FADV_WILLNEED);
}

bool ArchiveFile::is_same_file(const struct stat& st) const {
  return st.st_dev == stat_.st_dev && st.st_ino == stat_.st_ino;
}

}  // namespace crau
