/*
 * Gives two independent ways through one open file: read() and skip() advance its read position,
 * while read_at() loops over positional reads. The status taken at opening tells whether the file
 * is regular and serves those two as a size hint, not as the end: the loops go on until a read
 * returns 0 bytes or the request is met. Read errors go through fail(), which turns errno into a
 * SystemFailure naming the path.
 */
#include "archive/archive_file.h"

#include <algorithm>
#include <cerrno>

#include "base/failure.h"

namespace crau {
namespace {

// The most that read() grows its string by in one step, so that a huge `n` on a tiny file costs
// about 1 MiB.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

[[noreturn]] void fail(const std::string& what, const std::string& path,
                       int error) {
  throw SystemFailure(describe_errno(what + " \"" + path + "\"", error));
}

}  // namespace

ArchiveFile::ArchiveFile(const std::string& path)
    : path_(path), file_(File::open_for_reading(path)) {
  if (!file_.valid()) fail("cannot open", path, errno);
  const std::optional<FileStatus> status = file_.status();
  if (!status) fail("cannot open", path, errno);
  status_ = *status;
  // Opening a directory read-only succeeds on POSIX systems, so it has to be refused here.
  if (status_.kind == FileKind::directory) fail("cannot open", path, EISDIR);
}

std::string ArchiveFile::read(std::uint64_t n) {
  std::string bytes;
  if (regular()) {
    const std::optional<std::uint64_t> here = file_.position();
    // The comparison keeps the subtraction below from wrapping. At position 24 of 100 bytes, n =
    // 1000 reserves 76.
    if (here && *here < status_.size) {
      bytes.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(n, status_.size - *here)));
    }
  }
  while (bytes.size() < n) {
    const std::size_t old_size = bytes.size();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(n - old_size, kReadChunk));
    bytes.resize(old_size + want);
    const std::int64_t got = file_.read({bytes.data() + old_size, want});
    if (got < 0) fail("cannot read", path_, errno);
    // Drops the part of the chunk that was not filled; a short read then just leads to another
    // round.
    bytes.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

void ArchiveFile::skip(std::uint64_t n) {
  if (regular()) {
    if (const std::optional<std::uint64_t> here = file_.position()) {
      // Seek over what the reported size covers; the rest is read below,
      // which ends at once at the real end of the file and goes on where the
      // file holds more than it reports (procfs, some FUSE files).
      // *here + n cannot overflow: *here < 2^63 and n < 2^33.
      const std::uint64_t end = std::max(*here, status_.size);
      // At position 24 of 100 bytes, n = 200 seeks to 100 and leaves 124 for the loop. With a
      // reported size of 0 the target is the position itself.
      const std::uint64_t target = std::min(*here + n, end);
      if (!file_.seek(target)) fail("cannot read", path_, errno);
      n -= target - *here;
    }
  }
  char buffer[64 * 1024];
  while (n > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buffer));
    const std::int64_t got = file_.read({buffer, want});
    if (got < 0) fail("cannot read", path_, errno);
    if (got == 0) return;
    n -= static_cast<std::uint64_t>(got);
  }
}

std::uint64_t ArchiveFile::position() const {
  const std::optional<std::uint64_t> here = file_.position();
  if (!here) fail("cannot get the read position of", path_, errno);
  return *here;
}

std::size_t ArchiveFile::read_at(std::uint64_t offset,
                                 std::span<char> out) const {
  std::size_t done = 0;
  // Keeps offset + done from wrapping or passing kMaxFileOffset; an offset beyond that reads
  // nothing and returns 0.
  while (done < out.size() && offset <= kMaxFileOffset - done) {
    const std::int64_t got = file_.read_at(offset + done, out.subspan(done));
    if (got < 0) fail("cannot read", path_, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::uint64_t ArchiveFile::bytes_available(std::uint64_t offset,
                                           std::uint64_t length) const {
  return bytes_available(offset, length, reported_size());
}

std::optional<std::uint64_t> ArchiveFile::reported_size() const {
  if (!regular()) return std::nullopt;
  const std::optional<FileStatus> now = file_.status();
  if (!now) return std::nullopt;
  return now->size;
}

std::uint64_t ArchiveFile::bytes_available(
    std::uint64_t offset, std::uint64_t length,
    std::optional<std::uint64_t> reported) const {
  if (!reported) return length;
  const std::uint64_t size = *reported;
  // Subtracting avoids overflow in offset + length: offset 99 of 100 bytes compares the length
  // with 1.
  if (offset <= size && length <= size - offset) return length;
  // The range runs past the reported size, which is the end only if nothing
  // can be read there: files in procfs report 0, some FUSE files too little.
  char byte;
  // One byte found at or past the reported size disproves it as the end.
  if (read_at(std::max(offset, size), {&byte, 1}) == 1) return length;
  // Offset 40 with length 100 in 100 bytes gives 60.
  return offset >= size ? 0 : size - offset;
}

void ArchiveFile::will_need(std::uint64_t offset,
                            std::uint64_t length) const noexcept {
  if (regular()) file_.will_need(offset, length);
}

}  // namespace crau
