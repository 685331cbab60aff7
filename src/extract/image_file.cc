/*
 * Creates and fills an output file, either under its name at once or without a name until link()
 * gives it one. The naming constructor refuses the archive itself before it cuts anything. write()
 * keeps size_ equal to the bytes that got through, and truncate_to() relies on that count to cut a
 * regular file back.
 */
#include "extract/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "archive/failure.h"
#include "archive/system_call.h"

namespace crau {
namespace {

CheckFailure is_the_archive(const std::string& name) {
  return CheckFailure("refusing to overwrite the archive",
                      name + " is the archive being read");
}

}  // namespace

ImageFile::ImageFile(const std::string& name, const ArchiveFile& archive)
    : name_(name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && archive.is_same_file(st)) {
    throw is_the_archive(name);
  }
  // Not O_TRUNC: the file is cut only once it is known not to be the
  // archive. A FIFO blocks the open until a reader comes, as for any writer.
  const int fd = retry_interrupted([&] {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY,
                  0666);
  });
  if (fd < 0) {
    throw SystemFailure(
        describe_errno("cannot create \"" + name + "\"", errno));
  }
  fd_ = FileDescriptor(fd);
  if (::fstat(fd, &st) < 0) {
    throw SystemFailure(
        describe_errno("cannot create \"" + name + "\"", errno));
  }
  // Checked again on the open descriptor, since the name may have come to mean another file after
  // the stat().
  if (archive.is_same_file(st)) throw is_the_archive(name);
  regular_ = S_ISREG(st.st_mode);
  if (regular_ && ::ftruncate(fd, 0) < 0) {
    throw SystemFailure(
        describe_errno("cannot truncate \"" + name + "\"", errno));
  }
}

std::unique_ptr<ImageFile> ImageFile::unnamed(const std::string& name) {
  // Made in the current directory, against which link() also resolves a relative name: a hard link
  // cannot cross file systems.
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
  // A name already taken is final, so only other errors try the second way.
  return errno != EEXIST &&
         ::linkat(fd_.get(), "", AT_FDCWD, name_.c_str(), AT_EMPTY_PATH) == 0;
}

void ImageFile::write(std::span<const char> bytes) {
  const std::size_t done = write_all(fd_.get(), {bytes.data(), bytes.size()});
  // Counted before the throw: if 1000 of 4096 bytes land at size 8192, size_ becomes 9096 and
  // truncate_to(8192) can still remove them.
  size_ += done;
  if (done < bytes.size()) {
    throw SystemFailure(
        describe_errno("cannot write \"" + name_ + "\"", errno));
  }
}

void ImageFile::truncate_to(std::uint64_t size) noexcept {
  if (!regular_ || size >= size_) return;
  // ftruncate() leaves the file offset alone; without the seek the next write would leave a hole.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0 &&
      ::lseek(fd_.get(), static_cast<off_t>(size), SEEK_SET) >= 0) {
    size_ = size;
  }
}

void ImageFile::close() {
  if (fd_.close() < 0) {
    throw SystemFailure(
        describe_errno("cannot close \"" + name_ + "\"", errno));
  }
}

}  // namespace crau
