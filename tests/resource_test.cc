// Runs short of disk space, inodes, descriptors and address space: the run
// ends as extracting one partition after the other would, however much work
// ahead of turn there is. Every case runs the real executable.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

// Sizes are given in units of a quarter MiB, operations take two: a 10 MiB
// file system behaves as a 40 MiB one with 2 MiB operations.
constexpr std::size_t kUnit = std::size_t{1} << 18;
constexpr std::size_t kOp = 2 * kUnit;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Partition {
  std::string name;
  std::size_t units;
  InstallOperation::Type type;
};

// The archive of `partitions` in operations of two units, written as `path`;
// the images by name.
std::vector<std::string> make_archive(
    const std::string& path, const std::vector<Partition>& partitions) {
  ArchiveBuilder builder;
  std::vector<std::string> images;
  std::uint32_t seed = 1;
  for (const Partition& p : partitions) {
    images.push_back(test_image(p.units * kUnit, seed++));
    builder.partition(p.name, images.back(), p.type, kOp);
  }
  write_file(path, builder.build());
  return images;
}

// A tmpfs mounted on a fresh directory, for as long as it lives. Needs the
// privilege to mount.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& options) {
    mounted_ =
        ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

#define REQUIRE_MOUNT(fs)                                                \
  if (!(fs).mounted()) {                                                 \
    GTEST_SKIP() << "mounting a tmpfs needs privileges this test lacks"; \
  }

TEST(NearlyFullDisk, FailsWhereOnePartitionAtATimeFails) {
  TempDir archive_dir;
  const std::string archive = archive_dir / "update.bin";
  const auto images =
      make_archive(archive, {{"a", 24, InstallOperation::REPLACE_XZ},
                             {"b", 24, InstallOperation::REPLACE_BZ},
                             {"c", 8, InstallOperation::REPLACE}});
  SmallFileSystem fs("size=10m");
  REQUIRE_MOUNT(fs);
  const RunResult r = run_tool({archive}, {.cwd = fs.path()});
  expect_failure(r, start_text(archive) + progress("a") + progress("b"),
                 {"b.img", "No space left on device"});
  EXPECT_EQ(read_file(fs.path() + "/a.img"), images[0]);
  // b keeps the operations that fit beside a: 16 units.
  EXPECT_EQ(read_file(fs.path() + "/b.img"), images[1].substr(0, 16 * kUnit));
  EXPECT_EQ(list_dir(fs.path()), (std::set<std::string>{"a.img", "b.img"}));
}

TEST(NearlyFullDisk, RoomMadeByTruncatingAnOldImageIsUsed) {
  TempDir archive_dir;
  const std::string archive = archive_dir / "update.bin";
  const auto images =
      make_archive(archive, {{"a", 8, InstallOperation::REPLACE_XZ},
                             {"b", 4, InstallOperation::REPLACE_XZ},
                             {"c", 20, InstallOperation::REPLACE_XZ}});
  SmallFileSystem fs("size=10m");
  REQUIRE_MOUNT(fs);
  write_file(fs.path() + "/b.img", std::string(28 * kUnit, 'o'));
  const RunResult r = run_tool({archive}, {.cwd = fs.path()});
  expect_success(r, start_text(archive) + progress("a") + progress("b") +
                        progress("c") + end_text(archive));
  EXPECT_EQ(read_file(fs.path() + "/a.img"), images[0]);
  EXPECT_EQ(read_file(fs.path() + "/b.img"), images[1]);
  EXPECT_EQ(read_file(fs.path() + "/c.img"), images[2]);
}

TEST(NearlyFullDisk, LastInodeGoesToThePartitionWhoseTurnItIs) {
  TempDir archive_dir;
  const std::string archive = archive_dir / "update.bin";
  const auto images =
      make_archive(archive, {{"a", 1, InstallOperation::REPLACE_XZ},
                             {"b", 1, InstallOperation::REPLACE_XZ},
                             {"c", 1, InstallOperation::REPLACE_XZ},
                             {"d", 1, InstallOperation::REPLACE_XZ}});
  // The root directory takes one of the three inodes.
  SmallFileSystem fs("size=10m,nr_inodes=3");
  REQUIRE_MOUNT(fs);
  const RunResult r = run_tool({archive}, {.cwd = fs.path()});
  expect_failure(
      r, start_text(archive) + progress("a") + progress("b") + progress("c"),
      {"cannot create \"c.img\"", "No space left on device"});
  EXPECT_EQ(read_file(fs.path() + "/a.img"), images[0]);
  EXPECT_EQ(read_file(fs.path() + "/b.img"), images[1]);
  EXPECT_EQ(list_dir(fs.path()), (std::set<std::string>{"a.img", "b.img"}));
}

// Work ahead that a full disk ends gives back all it held: the image whose
// turn it is then holds as many operations as it does on one CPU.
TEST(NearlyFullDisk, PartialImageIsThatOfOneCPU) {
  TempDir archive_dir;
  const std::string archive = archive_dir / "update.bin";
  make_archive(archive, {{"a", 16, InstallOperation::REPLACE_XZ},
                         {"b", 120, InstallOperation::REPLACE},
                         {"c", 16, InstallOperation::REPLACE_XZ},
                         {"d", 16, InstallOperation::REPLACE_BZ},
                         {"e", 16, InstallOperation::REPLACE_XZ}});
  std::vector<std::pair<RunResult, std::string>> runs;
  for (const bool one_cpu : {true, false}) {
    SmallFileSystem fs("size=25m");
    REQUIRE_MOUNT(fs);
    const RunResult r =
        run_tool({archive}, {.cwd = fs.path(), .one_cpu = one_cpu});
    std::string files;
    for (const std::string& name : list_dir(fs.path())) {
      files += name + " " +
               std::to_string(read_file(fs.path() + "/" + name)->size()) + "\n";
    }
    runs.push_back({r, files});
  }
  EXPECT_EQ(runs[0].first.status, 1);
  EXPECT_EQ(runs[1].first.status, runs[0].first.status);
  EXPECT_EQ(runs[1].first.out, runs[0].first.out);
  EXPECT_EQ(runs[1].first.err, runs[0].first.err);
  EXPECT_EQ(runs[1].second, runs[0].second);
}

// One partition at a time needs the three standard descriptors, the archive
// and one image; the test harness may pass on one more.
TEST(ResourceLimits, FewDescriptorsAreEnoughForOnePartitionAtATime) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime opens files itself";
  TempDir dir;
  const std::string archive = dir / "update.bin";
  std::vector<Partition> partitions;
  std::string out = start_text(archive);
  for (const char* name : {"boot", "system", "vendor", "odm", "product"}) {
    partitions.push_back({name, 4, InstallOperation::REPLACE_XZ});
    out += progress(name);
  }
  out += end_text(archive);
  const auto images = make_archive(archive, partitions);
  for (const rlim_t limit : {6, 8, 20}) {
    SCOPED_TRACE(limit);
    for (const auto& p : partitions)
      ::unlink((dir / (p.name + ".img")).c_str());
    const RunResult r = run_tool(
        {archive},
        {.cwd = dir.path(), .limits = {{RLIMIT_NOFILE, limit, std::nullopt}}});
    expect_success(r, out);
    for (std::size_t i = 0; i < partitions.size(); ++i) {
      EXPECT_TRUE(read_file(dir / (partitions[i].name + ".img")) == images[i])
          << partitions[i].name;
    }
  }
}

TEST(ResourceLimits, SmallAddressSpaceRunsFewerThreads) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space";
  TempDir dir;
  const std::string archive = dir / "update.bin";
  const auto images =
      make_archive(archive, {{"a", 8, InstallOperation::REPLACE_XZ},
                             {"b", 16, InstallOperation::REPLACE_XZ},
                             {"c", 12, InstallOperation::REPLACE_XZ},
                             {"d", 4, InstallOperation::REPLACE_XZ}});
  for (const rlim_t kib : {100000, 150000, 200000}) {
    SCOPED_TRACE(kib);
    const RunResult r = run_tool(
        {archive},
        {.cwd = dir.path(), .limits = {{RLIMIT_AS, kib * 1024, std::nullopt}}});
    expect_success(r, start_text(archive) + progress("a") + progress("b") +
                          progress("c") + progress("d") + end_text(archive));
    const char* names[] = {"a", "b", "c", "d"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(read_file(dir / (std::string(names[i]) + ".img")) ==
                  images[i])
          << names[i];
    }
  }
}

}  // namespace
}  // namespace crau::testing
