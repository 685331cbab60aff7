#include "rebuild/image_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/cut_on_signal.h"
#include "base/failure.h"
#include "base/system_call.h"
#include "base/system_limits.h"
#include "rebuild/direct_writes.h"
#include "rebuild/fault_injection.h"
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
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && archive.is_same_file(st)) {
    throw is_the_archive(name);
  }
  // Not O_TRUNC: nothing of the file is cut before it is known not to be
  // the archive, and an existing file is written over (below). A FIFO blocks
  // the open until a reader comes, as for any writer.
  int fd = -1;
  int error = 0;
  for (bool retried = false;; retried = true) {
    fd = retry_interrupted([&] {
      if (injected_error("create", name) != 0) return -1;
      return ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY,
                    0666);
    });
    error = errno;
    // Out of descriptors or of room for a new file: what work ahead holds
    // is the head's first.
    if (fd >= 0 || retried || !wants_room(error) || !make_room_ ||
        !make_room_()) {
      break;
    }
  }
  if (fd < 0) {
    throw SystemFailure(
        describe_errno("cannot create \"" + name + "\"", error));
  }
  fd_ = FileDescriptor(fd);
  if (::fstat(fd, &st) < 0) {
    throw SystemFailure(
        describe_errno("cannot create \"" + name + "\"", errno));
  }
  if (archive.is_same_file(st)) throw is_the_archive(name);
  regular_ = S_ISREG(st.st_mode);
  if (!regular_ || st.st_size == 0) return;
  // An existing file is written over from its start, and what is left of
  // its old bytes is cut off once the image ends, whether it is written
  // whole or fails. Truncating it first would cost far more: the kernel
  // drops its cached pages (some tenths of a second for an image of some
  // GiB, which holds up the run), the image then fills fresh ones, and on
  // ext4 the close of a file truncated to nothing writes out every page
  // written to it since. Should a signal stop the run, the old bytes are
  // cut off on the way out; where that cannot be set up, the file is
  // truncated at once.
  old_size_ = static_cast<std::uint64_t>(st.st_size);
  cut_on_signal_ = std::make_unique<CutOnSignal>(fd, 0);
  if (!cut_on_signal_->held() && !cut_old_bytes()) {
    throw SystemFailure(
        describe_errno("cannot truncate \"" + name + "\"", errno));
  }
}

ImageFile::ImageFile(std::string name, FileDescriptor fd)
    : name_(std::move(name)), fd_(std::move(fd)) {}

ImageFile::~ImageFile() { cut_old_bytes(); }

void ImageFile::writes_done() { direct_.reset(); }

bool ImageFile::cut_old_bytes() noexcept {
  if (old_size_ <= size_) {
    old_size_ = 0;
  } else if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) == 0) {
    old_size_ = 0;
  } else {
    return false;
  }
  cut_on_signal_.reset();
  return true;
}

std::unique_ptr<ImageFile> ImageFile::unnamed(const std::string& name) {
  if (injected_error("create unnamed", name) != 0) return nullptr;
  const int fd = ::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::unique_ptr<ImageFile> file(new ImageFile(name, FileDescriptor(fd)));
  file->regular_ = true;
  return file;
}

bool ImageFile::link() {
  // linkat with AT_EMPTY_PATH needs a privilege; the descriptor's entry in
  // /proc names the same file for any user.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name_.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  return errno != EEXIST &&
         ::linkat(fd_.get(), "", AT_FDCWD, name_.c_str(), AT_EMPTY_PATH) == 0;
}

std::size_t ImageFile::write_some(std::span<const char> bytes) {
  if (injected_error("write", name_) != 0) return 0;
  if (!regular_) return write_all(fd_.get(), {bytes.data(), bytes.size()});
  if (!direct_) {
    direct_ =
        std::make_unique<DirectWrites>(fd_.get(), soft_limit(RLIMIT_FSIZE));
  }
  return direct_->write(size_, {bytes.data(), bytes.size()});
}

void ImageFile::write(std::span<const char> bytes) {
  for (bool retried = false;; retried = true) {
    const std::size_t done = write_some(bytes);
    size_ += done;
    if (old_size_ != 0) {
      if (size_ >= old_size_) {
        cut_old_bytes();
      } else {
        cut_on_signal_->set_length(size_);
      }
    }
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

void ImageFile::truncate_to(std::uint64_t size) noexcept {
  if (!regular_ || size >= size_) return;
  // Writes are positional (DirectWrites): the file offset plays no part.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0) {
    size_ = size;
    old_size_ = 0;
    cut_on_signal_.reset();
  }
}

void ImageFile::touch() noexcept {
  if (regular_) ::futimens(fd_.get(), nullptr);
}

void ImageFile::close() {
  if (!cut_old_bytes()) {
    throw SystemFailure(
        describe_errno("cannot truncate \"" + name_ + "\"", errno));
  }
  if (fd_.close() < 0) {
    throw SystemFailure(
        describe_errno("cannot close \"" + name_ + "\"", errno));
  }
}

}  // namespace crau
