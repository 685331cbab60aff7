#include "archive/archive_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "testing/temp_file.h"

namespace crau {
namespace {

using testing::TempFile;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Stored data is sized by what the file holds, not by the announced length.
TEST(ArchiveFile, BytesAvailableStopAtTheEndOfTheFile) {
  const TempFile file(std::string(100, 'x'));
  const ArchiveFile archive(file.path());
  const struct {
    std::uint64_t offset, length, available;
  } kCases[] = {
      {0, 100, 100},     {0, 32u << 20, 100},   {40, 100, 60},    {100, 10, 0},
      {1u << 31, 10, 0}, {kU64Max, kU64Max, 0}, {99, kU64Max, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(archive.bytes_available(c.offset, c.length), c.available);
  }
  file.extend_to(1000);  // the file as it is now counts, not as opened
  EXPECT_EQ(archive.bytes_available(0, 32u << 20), 1000u);
}

}  // namespace
}  // namespace crau
