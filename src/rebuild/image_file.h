#ifndef CRAU_REBUILD_IMAGE_FILE_H_
#define CRAU_REBUILD_IMAGE_FILE_H_

// One partition's image file. Made by the engine on the thread that runs the
// extraction and handed to the image's writer, whose thread alone uses it
// until the writer hands it back with its outcome; the engine then names it,
// closes it or lets it go.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "archive/archive_file.h"
#include "base/cut_on_signal.h"
#include "base/file.h"

namespace crau {

class DirectWrites;

// Images are named after their partition, with this suffix, in the current
// working directory.
inline constexpr std::string_view kImageSuffix = ".img";

// Whether a partition's name can make an image file name: it holds no slash,
// backslash or NUL, so that the image stays in the working directory.
bool is_plain_name(const std::string& partition_name);
// Throws CheckFailure (Check::name_not_plain), naming the partition, for a
// name that is not plain.
void check_name(const std::string& partition_name);

// One partition's image file, written strictly in sequence from position 0.
class ImageFile {
 public:
  // Creates `name` in the current working directory, or opens it to be
  // written over from its start if it exists: its old bytes past those
  // written are cut off when the file is closed or goes, or when SIGINT,
  // SIGTERM, SIGHUP or SIGQUIT ends the process. Throws CheckFailure
  // (Check::overwrites_archive), before anything is opened for writing, when
  // `name` is the archive itself (by device and inode, also through links);
  // SystemFailure naming the file and the OS error when it cannot be
  // created. An existing FIFO is opened as any writer opens it: the call
  // waits until it has a reader.
  //
  // Where creating it, or any write, fails for want of space, quota, inodes
  // or descriptors, `make_room` (if given) is called to free what work
  // ahead of its turn holds; when it returns true, the call is tried once
  // more before it fails.
  using MakeRoom = std::function<bool()>;
  ImageFile(const std::string& name, const ArchiveFile& archive,
            MakeRoom make_room = nullptr);
  // Going, it cuts off the old bytes and closes the file without
  // reporting; call close() to report.
  ~ImageFile();

  // An image written ahead of its turn: a file without a name in the current
  // working directory (File::create_unnamed), which vanishes with the process
  // unless link() names it `name`. Returns nothing where the file system cannot
  // make one.
  static std::unique_ptr<ImageFile> unnamed(const std::string& name);
  // Gives an unnamed file its name; otherwise leaves everything as it is.
  enum class Link { made, name_exists, failed };
  Link link();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Appends `bytes`. Throws SystemFailure naming the file and the OS error.
  void write(std::span<const char> bytes);
  // Appends all that `source` (an unnamed file, written whole) holds, in
  // pieces, calling `between` after each: inside the system where it can
  // copy between the two files, else read and written here. Throws
  // SystemFailure as write() does, or naming `source` where it cannot be
  // read.
  void copy_from(ImageFile& source, const std::function<void()>& between);

  // Whether the file is a regular file, which truncate_to can cut back;
  // otherwise (a FIFO, a device, a socket) written bytes are gone for good.
  bool regular() const { return regular_; }

  // Bytes written so far.
  std::uint64_t size() const { return size_; }

  // Lets go of what writing takes (the direct writes' buffer) once the
  // image is written; a later write takes it again.
  void writes_done();

  // Cuts the file back to `size` bytes (no further than its current size),
  // dropping what was written after it. Files that cannot be cut (devices)
  // are left as they are.
  void truncate_to(std::uint64_t size) noexcept;

  // Sets the file's modification time to now (regular files only), so
  // that images worked on ahead carry the time their turn ended.
  void touch() noexcept;

  // Cuts off the old bytes and closes the file. Throws SystemFailure if
  // either fails.
  void close();

  const std::string& name() const { return name_; }

 private:
  ImageFile(std::string name, File file);
  // Writes what it can of `bytes` at the end; the bytes written, errno set
  // when fewer than all.
  std::size_t write_some(std::span<const char> bytes);
  // Counts `bytes` more as written, and moves the cut of the old bytes.
  void wrote(std::size_t bytes);
  // Cuts the file to the bytes written, where its old bytes reach past
  // them. False, errno set, when that fails.
  bool cut_old_bytes() noexcept;

  std::string name_;
  File file_;
  MakeRoom make_room_;
  std::unique_ptr<DirectWrites> direct_;  // regular files, once written to
  bool regular_ = false;
  std::uint64_t size_ = 0;
  // While the file written over still has old bytes past size_: its old
  // size, and its cut should a signal end the process (declared after
  // file_, so that it goes before the file is closed). 0 and null after.
  std::uint64_t old_size_ = 0;
  std::unique_ptr<CutOnSignal> cut_on_signal_;
};

// Until committed, cuts the image back to where an operation began, so that
// an operation that fails part-way leaves none of its output behind.
class OperationOutput {
 public:
  explicit OperationOutput(ImageFile& image)
      : image_(image), start_(image.size()) {}
  ~OperationOutput() {
    if (!committed_) image_.truncate_to(start_);
  }
  OperationOutput(const OperationOutput&) = delete;
  OperationOutput& operator=(const OperationOutput&) = delete;
  void commit() { committed_ = true; }

 private:
  ImageFile& image_;
  const std::uint64_t start_;
  bool committed_ = false;
};

}  // namespace crau

#endif  // CRAU_REBUILD_IMAGE_FILE_H_
