#include "extract/direct_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/temp_file.h"

namespace crau {
namespace {

// Whatever way each stretch goes, the file gets exactly the bytes written,
// at their offsets: aligned and unaligned stretches, past the timed samples
// into the chosen way, and up to a size limit.
TEST(DirectWrites, FileHoldsExactlyWhatWasWritten) {
  constexpr std::size_t kA = DirectWrites::kAlign;
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::uint64_t size_limit;
  };
  const Case kCases[] = {
      {"aligned pieces through both samples and the choice",
       std::vector<std::size_t>(40, std::size_t{1} << 20), UINT64_MAX},
      {"unaligned lengths between aligned ones",
       {kA * 300, 100, kA * 3 - 100, 5000, kA, (std::size_t{3} << 20) + 7,
        std::size_t{20} << 20},
       UINT64_MAX},
      {"a size limit within a piece",
       {std::size_t{20} << 20, kA * 10},
       (std::uint64_t{20} << 20) + kA * 5 + 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const std::string path = dir.path() + "/image";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
      DirectWrites writes(fd, c.size_limit);
      std::uint32_t seed = 1;
      for (const std::size_t length : c.lengths) {
        const std::string bytes = testing::test_image(length, seed++);
        ASSERT_EQ(writes.write(expected.size(), bytes), length);
        expected += bytes;
      }
    }
    ASSERT_EQ(::close(fd), 0);
    const auto held = testing::read_file(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->size(), expected.size());
    EXPECT_TRUE(*held == expected);
  }
}

}  // namespace
}  // namespace crau
