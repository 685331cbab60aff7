#include "rebuild/direct_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "testing/temp_file.h"

namespace crau {
namespace {

// Whether the file system of `directory` takes an aligned direct write.
bool takes_direct_writes(const std::string& directory) {
  const std::string path = directory + "/probe";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_DIRECT, 0644);
  if (fd < 0) return false;
  void* block = nullptr;
  bool took = false;
  if (::posix_memalign(&block, DirectWrites::kAlign, DirectWrites::kAlign) ==
      0) {
    std::unique_ptr<void, void (*)(void*)> owned(block, std::free);
    took = ::pwrite(fd, block, DirectWrites::kAlign, 0) ==
           static_cast<ssize_t>(DirectWrites::kAlign);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return took;
}

// Whatever way each stretch goes, the file gets exactly the bytes written,
// at their offsets: aligned and unaligned stretches, and up to a size limit.
// Forced to write directly, it writes each aligned stretch of kLeastDirect
// or more at an aligned offset so, and the rest the ordinary way; left to
// choose, it chooses with the other files of its file system.
TEST(DirectWrites, FileHoldsExactlyWhatWasWritten) {
  constexpr std::size_t kA = DirectWrites::kAlign;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::uint64_t size_limit;
    std::uint64_t direct_bytes;  // when forced to write directly
  };
  const Case kCases[] = {
      {"aligned pieces", std::vector<std::size_t>(40, kMiB), UINT64_MAX,
       40 * kMiB},
      // Once an offset is unaligned, every later stretch is. The first
      // write's last 44 blocks, and the one block of the 5000 bytes, are too
      // short to go directly.
      {"unaligned lengths between aligned ones",
       {kA * 300, 100, kA * 3 - 100, 5000, kA, 3 * kMiB + 7, 20 * kMiB},
       UINT64_MAX,
       kMiB},
      {"aligned writes too short to go directly",
       std::vector<std::size_t>(64, DirectWrites::kLeastDirect - kA),
       UINT64_MAX, 0},
      {"a size limit within a piece",
       {20 * kMiB, kA * 10},
       20 * kMiB + kA * 5 + 9,
       20 * kMiB},
  };
  struct Way {
    const char* name;
    std::optional<WriteWay> forced;
  };
  const Way kWays[] = {{"ordinary", WriteWay::ordinary},
                       {"direct", WriteWay::direct},
                       {"chosen", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const Way& way : kWays) {
      SCOPED_TRACE(way.name);
      const testing::TempDir dir;
      const bool direct_taken = takes_direct_writes(dir.path());
      const std::string path = dir.path() + "/image";
      File file = File::create(path);
      ASSERT_TRUE(file.valid());
      std::string expected;
      {
        std::optional<DirectWrites> writes;
        if (way.forced) {
          writes.emplace(file, c.size_limit, *way.forced);
        } else {
          writes.emplace(file, c.size_limit);
        }
        std::uint32_t seed = 1;
        for (const std::size_t length : c.lengths) {
          const std::string bytes = testing::test_image(length, seed++);
          ASSERT_EQ(writes->write(expected.size(), bytes), length);
          expected += bytes;
        }
        if (way.forced == WriteWay::ordinary) {
          EXPECT_EQ(writes->direct_bytes(), 0u);
        } else if (way.forced == WriteWay::direct) {
          // A file system that takes no direct writes gets ordinary ones.
          EXPECT_EQ(writes->direct_bytes(), direct_taken ? c.direct_bytes : 0);
        }
      }
      ASSERT_EQ(file.close(), 0);
      const auto held = testing::read_file(path);
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(held->size(), expected.size());
      EXPECT_TRUE(*held == expected);
    }
  }
}

}  // namespace
}  // namespace crau
