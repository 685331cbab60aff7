/*
 * Answers two questions about the file system with one system call each, and reports a failed call
 * as no figures or as a name not free.
 */
#include "base/directory.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace crau {

std::optional<DiskFigures> disk_figures(const std::string& directory) {
  struct statvfs fs {};
  if (::statvfs(directory.c_str(), &fs) != 0) return std::nullopt;
  return DiskFigures{.block_size = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize,
                     .blocks_available = fs.f_bavail,
                     .files = fs.f_files,
                     .files_available = fs.f_favail};
}

bool name_is_free(const std::string& name) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as taken.
  return ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace crau
