#include "archive/archive_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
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
  const std::optional<std::uint64_t> size = archive.reported_size();
  EXPECT_EQ(size, std::optional<std::uint64_t>(100));
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(archive.bytes_available(c.offset, c.length), c.available);
    // The same from a size read once for many ranges.
    EXPECT_EQ(archive.bytes_available(c.offset, c.length, size), c.available);
  }
  file.extend_to(1000);  // the file as it is now counts, not as opened
  EXPECT_EQ(archive.bytes_available(0, 32u << 20), 1000u);
}

// Files in procfs report a size of 0 whatever they hold: there the size is
// no end, and only what a read finds counts.
TEST(ArchiveFile, ReportedSizeZeroIsNotTheEnd) {
  const std::string path = "/proc/self/environ";
  std::string content;
  {
    std::ifstream in(path);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(content.size(), 60u);
  ArchiveFile archive(path);
  EXPECT_EQ(archive.bytes_available(0, 32u << 20), 32u << 20);
  EXPECT_EQ(archive.bytes_available(50, 10), 10u);
  EXPECT_EQ(archive.bytes_available(1u << 30, 10), 0u);
  EXPECT_EQ(archive.bytes_available(50, 10, archive.reported_size()), 10u);
  archive.skip(40);
  EXPECT_EQ(archive.position(), 40u);
  EXPECT_EQ(archive.read(10), content.substr(40, 10));
  archive.skip(kU64Max >> 31);  // up to the real end, no further
  EXPECT_EQ(archive.read(10), "");
}

}  // namespace
}  // namespace crau
