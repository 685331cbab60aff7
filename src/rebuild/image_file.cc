#include "rebuild/image_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/cut_on_signal.h"
#include "base/failure.h"
#include "rebuild/direct_writes.h"
#include "rebuild/fault_injection.h"
#include "rebuild/memory_sizes.h"
#include "rebuild/where.h"

namespace crau {
namespace {

CheckFailure is_the_archive(const std::string& name) {
  return CheckFailure(Check::overwrites_archive,
                      name + " is the archive being read");
}

// Failures that dropping work ahead may mend: no space or quota left, no
// inode for a new file, no descriptor.
bool wants_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EMFILE ||
         error == ENFILE;
}

// 0, or -1 with errno set to the error that a test injects into `call` on
// `name`.
int injected_error(const char* call, const std::string& name) {
  const InjectedFaults* faults = injected_faults();
  if (faults == nullptr || !faults->file_error) return 0;
  const int error = faults->file_error(call, name);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

bool is_plain_name(const std::string& partition_name) {
  return partition_name.find_first_of(std::string_view("/\\\0", 3)) ==
         std::string::npos;
}

void check_name(const std::string& partition_name) {
  if (!is_plain_name(partition_name)) {
    throw CheckFailure(Check::name_not_plain, where_partition(partition_name));
  }
}

ImageFile::ImageFile(const std::string& name, const ArchiveFile& archive,
                     MakeRoom make_room)
    : name_(name), make_room_(std::move(make_room)) {
  if (const std::optional<FileStatus> existing = status_of(name);
      existing && archive.is_same_file(*existing)) {
    throw is_the_archive(name);
  }
  // Not truncated: nothing of the file is cut before it is known not to be
  // the archive, and an existing file is written over (below). A FIFO blocks
  // the creation until a reader comes, as for any writer.
  int error = 0;
  for (bool retried = false;; retried = true) {
    int injected = 0;
    do {
      injected = injected_error("create", name);
    } while (injected != 0 && errno == EINTR);
    if (injected == 0) file_ = File::create(name);
    error = errno;
    // Out of descriptors or of room for a new file: what work ahead holds
    // is the head's first.
    if (file_.valid() || retried || !wants_room(error) || !make_room_ ||
        !make_room_()) {
      break;
    }
  }
  if (!file_.valid()) {
    throw SystemFailure(
        describe_errno("cannot create \"" + name + "\"", error));
  }
  const std::optional<FileStatus> status = file_.status();
  if (!status) {
    throw SystemFailure(
        describe_errno("cannot create \"" + name + "\"", errno));
  }
  if (archive.is_same_file(*status)) throw is_the_archive(name);
  regular_ = status->kind == FileKind::regular;
  if (!regular_ || status->size == 0) return;
  // An existing file is written over from its start, and what is left of
  // its old bytes is cut off once the image ends, whether it is written
  // whole or fails. Truncating it first would cost far more: the kernel
  // drops its cached pages (some tenths of a second for an image of some
  // GiB, which holds up the run), the image then fills fresh ones, and on
  // ext4 the close of a file truncated to nothing writes out every page
  // written to it since. Should a signal stop the run, the old bytes are
  // cut off on the way out; where that cannot be set up, the file is
  // truncated at once.
  old_size_ = status->size;
  cut_on_signal_ = std::make_unique<CutOnSignal>(file_, 0);
  if (!cut_on_signal_->held() && !cut_old_bytes()) {
    throw SystemFailure(
        describe_errno("cannot truncate \"" + name + "\"", errno));
  }
}

ImageFile::ImageFile(std::string name, File file)
    : name_(std::move(name)), file_(std::move(file)) {}

ImageFile::~ImageFile() { cut_old_bytes(); }

void ImageFile::writes_done() { direct_.reset(); }

bool ImageFile::cut_old_bytes() noexcept {
  if (old_size_ <= size_) {
    old_size_ = 0;
  } else if (file_.truncate(size_)) {
    old_size_ = 0;
  } else {
    return false;
  }
  cut_on_signal_.reset();
  return true;
}

std::unique_ptr<ImageFile> ImageFile::unnamed(const std::string& name) {
  if (injected_error("create unnamed", name) != 0) return nullptr;
  File unnamed = File::create_unnamed(name);
  if (!unnamed.valid()) return nullptr;
  std::unique_ptr<ImageFile> file(new ImageFile(name, std::move(unnamed)));
  file->regular_ = true;
  return file;
}

ImageFile::Link ImageFile::link() {
  if (file_.link(name_)) return Link::made;
  return errno == EEXIST ? Link::name_exists : Link::failed;
}

std::size_t ImageFile::write_some(std::span<const char> bytes) {
  if (injected_error("write", name_) != 0) return 0;
  if (!regular_) return file_.write_all({bytes.data(), bytes.size()});
  if (!direct_) {
    direct_ = std::make_unique<DirectWrites>(file_, file_size_limit());
  }
  return direct_->write(size_, {bytes.data(), bytes.size()});
}

void ImageFile::wrote(std::size_t bytes) {
  size_ += bytes;
  if (old_size_ != 0) {
    if (size_ >= old_size_) {
      cut_old_bytes();
    } else {
      cut_on_signal_->set_length(size_);
    }
  }
}

void ImageFile::write(std::span<const char> bytes) {
  for (bool retried = false;; retried = true) {
    const std::size_t done = write_some(bytes);
    wrote(done);
    bytes = bytes.subspan(done);
    if (bytes.empty()) return;
    const int error = errno;
    // Out of space: what work ahead holds is the head's first.
    if (retried || !wants_room(error) || !make_room_ || !make_room_()) {
      throw SystemFailure(
          describe_errno("cannot write \"" + name_ + "\"", error));
    }
  }
}

void ImageFile::copy_from(ImageFile& source,
                          const std::function<void()>& between) {
  // Pieces large enough that the calls cost nothing beside the copying,
  // small enough that `between` comes often.
  constexpr std::size_t kCopyPiece = std::size_t{16} << 20;
  // The source is read through the page cache, whatever way it was
  // written: a direct read would want aligned buffers and lengths.
  source.writes_done();
  source.file_.set_direct(false);
  // copy_file_range: regular files only, and not into a file open for
  // direct writes. Where it fails, for whatever reason, the rest goes
  // through write(), which meets again and reports what can be reported.
  bool in_system = regular_ && !direct_;
  std::unique_ptr<char[]> buffer;
  for (std::uint64_t done = 0; done < source.size_;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(source.size_ - done, kCopyPiece));
    if (in_system) {
      const std::int64_t copied =
          injected_error("copy", name_) != 0
              ? -1
              : source.file_.copy_to(done, file_, size_, want);
      if (copied > 0) {
        wrote(static_cast<std::size_t>(copied));
        done += static_cast<std::uint64_t>(copied);
        between();
        continue;
      }
      in_system = false;
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kOutputPiece);
    const std::int64_t got = source.file_.read_at(
        done, {buffer.get(), std::min(want, kOutputPiece)});
    if (got <= 0) {
      throw SystemFailure(
          describe_errno("cannot read \"" + name_ + "\" as written ahead",
                         got < 0 ? errno : EIO));
    }
    write({buffer.get(), static_cast<std::size_t>(got)});
    done += static_cast<std::uint64_t>(got);
    between();
  }
}

void ImageFile::truncate_to(std::uint64_t size) noexcept {
  if (!regular_ || size >= size_) return;
  // Writes are positional (DirectWrites): the file offset plays no part.
  if (file_.truncate(size)) {
    size_ = size;
    old_size_ = 0;
    cut_on_signal_.reset();
  }
}

void ImageFile::touch() noexcept {
  if (regular_) file_.touch();
}

void ImageFile::close() {
  if (!cut_old_bytes()) {
    throw SystemFailure(
        describe_errno("cannot truncate \"" + name_ + "\"", errno));
  }
  if (file_.close() < 0) {
    throw SystemFailure(
        describe_errno("cannot close \"" + name_ + "\"", errno));
  }
}

}  // namespace crau
