#include "base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "testing/temp_file.h"

namespace crau {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A file without a name is made in the directory of the name it is to get,
// has no name until it is linked, and a name taken by then is refused.
TEST(FileCreateUnnamed, IsMadeBesideItsNameAndLinkedOnce) {
  const TempDir dir;
  const std::string name = dir / "boot.img";
  File file = File::create_unnamed(name);
  if (!file.valid() && (errno == EOPNOTSUPP || errno == EISDIR)) {
    GTEST_SKIP() << "the file system makes no files without a name";
  }
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(file.write_at(0, {"image", 5}), 5);
  std::optional<FileStatus> status = file.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->links, 0u);
  EXPECT_EQ(status->device, status_of(dir.path())->device);

  ASSERT_TRUE(file.link(name));
  EXPECT_EQ(read_file(name), "image");
  status = file.status();
  EXPECT_EQ(status->links, 1u);
  EXPECT_TRUE(status->same_file(*status_of(name)));

  write_file(dir / "taken.img", "old");
  File other = File::create_unnamed(dir / "taken.img");
  ASSERT_TRUE(other.valid());
  EXPECT_FALSE(other.link(dir / "taken.img"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir / "taken.img"), "old");
}

// Positional reads end at the file's end, and a cut file ends where cut;
// neither moves the read position.
TEST(FileReadAt, EndsAtTheEndAndLeavesThePositionAlone) {
  const TempDir dir;
  write_file(dir / "archive", "0123456789");
  File file = File::open_for_reading(dir / "archive");
  ASSERT_TRUE(file.valid());
  char out[8];
  struct Case {
    std::uint64_t offset;
    std::int64_t read;
  };
  for (const Case& c : {Case{0, 8}, Case{6, 4}, Case{10, 0}, Case{99, 0}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(file.read_at(c.offset, out), c.read);
  }
  EXPECT_EQ(file.position(), 0u);
  EXPECT_EQ(status_of(dir / "archive")->kind, FileKind::regular);
  EXPECT_EQ(status_of(dir.path())->kind, FileKind::directory);
  EXPECT_FALSE(status_of(dir / "missing"));

  File written = File::create(dir / "archive");
  ASSERT_TRUE(written.valid());
  ASSERT_TRUE(written.truncate(3));
  EXPECT_EQ(file.read_at(0, out), 3);
  EXPECT_EQ(file.status()->size, 3u);
}

}  // namespace
}  // namespace crau
