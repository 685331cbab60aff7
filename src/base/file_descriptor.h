#ifndef CRAU_BASE_FILE_DESCRIPTOR_H_
#define CRAU_BASE_FILE_DESCRIPTOR_H_

#include <utility>

namespace crau {

// An open file descriptor, closed when it goes, without a report; close()
// reports.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor; returns what close(2) returned (errno set).
  int close();

 private:
  void reset();

  int fd_ = -1;
};

}  // namespace crau

#endif  // CRAU_BASE_FILE_DESCRIPTOR_H_
