/*
 * Closes descriptors, setting the member to -1 first so that none is closed twice.
 */
#include "base/file_descriptor.h"

#include <unistd.h>

namespace crau {

int FileDescriptor::close() { return ::close(std::exchange(fd_, -1)); }

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace crau
