#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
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

// Has this process refuse linkat with AT_EMPTY_PATH as a kernel before 6.10
// refuses it to a user without the privilege (ENOENT), for good; false
// where seccomp filters cannot be set (under an emulator, say).
bool refuse_empty_path_links() {
  // The low half of linkat's flags argument.
  constexpr std::size_t kFlags =
      offsetof(seccomp_data, args[4]) +
      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{.len = sizeof code / sizeof code[0], .filter = code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the system refuses to name a file by its descriptor alone, files
// are named through /proc, the first and every later one, and a name taken
// is still refused.
TEST(FileLinkDeathTest, NamesThroughProcWhereTheDirectWayIsRefused) {
  const TempDir dir;
  File probe = File::create_unnamed(dir / "probe.img");
  if (!probe.valid())
    GTEST_SKIP() << "the file system makes no files without a name";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(refuse_empty_path_links() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "no seccomp filters here";
  }
  write_file(dir / "taken.img", "old");
  EXPECT_EXIT(
      {
        if (!refuse_empty_path_links()) std::_Exit(2);
        File first = File::create_unnamed(dir / "boot.img");
        File second = File::create_unnamed(dir / "vendor.img");
        File third = File::create_unnamed(dir / "taken.img");
        const bool named = first.write_at(0, {"boot", 4}) == 4 &&
                           first.link(dir / "boot.img") &&
                           second.link(dir / "vendor.img") &&
                           !third.link(dir / "taken.img") && errno == EEXIST;
        std::_Exit(named ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(dir / "boot.img"), "boot");
  EXPECT_TRUE(status_of(dir / "vendor.img"));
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
