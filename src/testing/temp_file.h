#ifndef CRAU_TESTING_TEMP_FILE_H_
#define CRAU_TESTING_TEMP_FILE_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The bytes of the file at `path`, or nothing when it cannot be read.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace crau::testing

#endif  // CRAU_TESTING_TEMP_FILE_H_
