#include "base/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_file.h"

namespace crau {
namespace {

// Only a name that nothing goes by is free: work ahead writes nothing where
// a file, a link (even one that leads nowhere) or a directory stands.
TEST(NameIsFree, OnlyWhereNothingGoesByTheName) {
  const testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  std::ofstream(root / "file") << "x";
  std::filesystem::create_symlink(root / "nowhere", root / "dangling");
  std::filesystem::create_directory(root / "directory");
  struct Case {
    const char* name;
    bool free;
  };
  const Case kCases[] = {
      {"missing", true},    {"file", false},       {"dangling", false},
      {"directory", false}, {"file/under", false},  // ENOTDIR: the system
                                                    // cannot say it is free
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_is_free((root / c.name).string()), c.free);
  }
}

TEST(DiskFigures, OfADirectoryAndOfNone) {
  const testing::TempDir dir;
  const auto figures = disk_figures(dir.path());
  ASSERT_TRUE(figures.has_value());
  EXPECT_GT(figures->block_size, 0u);
  EXPECT_FALSE(disk_figures(dir.path() + "/missing").has_value());
}

}  // namespace
}  // namespace crau
