#include "fault_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "testing/temp_file.h"

namespace crau::testing {

void expect_file(const std::string& path, const std::string& content) {
  const std::string bytes = read_file(path).value_or("");
  EXPECT_EQ(bytes.size(), content.size()) << path;
  EXPECT_TRUE(bytes == content) << path << " differs from the expected image";
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0
             ? static_cast<std::uint64_t>(st.st_size)
             : 0;
}

}  // namespace crau::testing
