#ifndef CRAU_TESTING_TEMP_FILE_H_
#define CRAU_TESTING_TEMP_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crau::testing {

// A file in the temporary directory holding `bytes`, removed at
// destruction. Throws std::runtime_error if it cannot be written.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes) {
    path_ =
        (std::filesystem::temp_directory_path() / "crau-file-XXXXXX").string();
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp");
    const bool ok = ::write(fd, bytes.data(), bytes.size()) ==
                    static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("write");
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Extends the file with a hole (reads as zeros) to `length` bytes.
  void extend_to(std::uint64_t length) const {
    if (::truncate(path_.c_str(), static_cast<off_t>(length)) != 0) {
      throw std::runtime_error("truncate");
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh directory in the temporary directory, removed with its content at
// destruction. Throws std::runtime_error if it cannot be made.
class TempDir {
 public:
  TempDir() {
    path_ =
        (std::filesystem::temp_directory_path() / "crau-test-XXXXXX").string();
    if (::mkdtemp(path_.data()) == nullptr) {
      throw std::runtime_error("mkdtemp");
    }
  }
  ~TempDir() {
    std::error_code ignored;
    // Tests may leave directories without write or search permission.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied,
             ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        ::chmod(entry.path().c_str(), 0700);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// A fresh TempDir as the working directory for its lifetime; the one before
// comes back at destruction.
class InTempDir {
 public:
  InTempDir() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~InTempDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;

  const std::string& path() const { return dir_.path(); }

 private:
  std::filesystem::path old_;
  TempDir dir_;
};

// The bytes of the file at `path`, or nothing when it cannot be read.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Makes the file at `path` hold `bytes`. Throws std::runtime_error if it
// cannot.
inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The names in directory `dir`, without "." and ".."; none when it cannot
// be read.
inline std::set<std::string> list_dir(const std::string& dir = ".") {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace crau::testing

#endif  // CRAU_TESTING_TEMP_FILE_H_
