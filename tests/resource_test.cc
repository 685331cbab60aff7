// Runs short of disk space, inodes, descriptors, address space and memory:
// the run ends as extracting one partition after the other would, however
// much work ahead of turn there is. Every case runs the real executable.

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <lzma.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/system_limits.h"
#include "base/threads.h"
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

// `data` in an xz stream whose block declares a dictionary of 1 GiB: the
// stream is made with the default preset's 8 MiB, and its block header's
// LZMA2 property byte and check are made anew. The decoder takes what the
// header declares.
std::string xz_declaring_gib_dictionary(std::string_view data) {
  std::string stream = xz_compress(data);
  constexpr std::size_t kBlock = 12;  // after the stream header
  const std::size_t size = (static_cast<unsigned char>(stream[kBlock]) + 1) * 4;
  // Size byte, flags (one filter, no sizes), filter ID 0x21, one property
  // byte: (2 | (p & 1)) << (p / 2 + 11) bytes; 36 gives 2^30.
  EXPECT_EQ(stream[kBlock + 1], 0);
  EXPECT_EQ(stream[kBlock + 2], 0x21);
  stream[kBlock + 4] = 36;
  const std::uint32_t crc =
      lzma_crc32(reinterpret_cast<const std::uint8_t*>(stream.data() + kBlock),
                 size - 4, 0);
  for (int i = 0; i < 4; ++i) {
    stream[kBlock + size - 4 + i] = static_cast<char>(crc >> (8 * i));
  }
  return stream;
}

// A stream that declares a dictionary of 1 GiB decodes on all CPUs wherever
// it decodes on one: an address-space limit that leaves room for it alone
// leaves no room for threads beside it. Either the plan, counting what the
// stream declares, runs no threads, or the decoder's memory error at the
// head drops them and the operation is decoded again.
TEST(ResourceLimits, DictionaryOfAGiBDecodesOnAllCPUsWhereOnOne) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space";
  TempDir dir;
  const std::string archive = dir / "update.bin";
  ArchiveBuilder builder;
  std::string out = start_text(archive);
  const std::vector<std::string> names = {"a", "big", "c"};
  std::vector<std::string> images;
  for (std::size_t i = 0; i < names.size(); ++i) {
    images.push_back(test_image(8 * kUnit, static_cast<std::uint32_t>(i) + 1));
    if (names[i] != "big") {
      builder.partition(names[i], images[i], InstallOperation::REPLACE_XZ, kOp);
    } else {
      PartitionUpdate& partition = *builder.manifest().add_partitions();
      partition.set_partition_name(names[i]);
      partition.mutable_new_partition_info()->set_size(images[i].size());
      partition.mutable_new_partition_info()->set_hash(sha256_of(images[i]));
      builder.operation(partition, InstallOperation::REPLACE_XZ,
                        xz_declaring_gib_dictionary(images[i]), 0,
                        images[i].size() / 4096);
    }
    out += progress(names[i]);
  }
  out += end_text(archive);
  write_file(archive, builder.build());
  int decoded_on_one = 0;
  for (const rlim_t kib : {1080000, 1120000, 1200000}) {
    SCOPED_TRACE(kib);
    RunOptions options{.cwd = dir.path(),
                       .limits = {{RLIMIT_AS, kib * 1024, std::nullopt}}};
    for (const std::string& name : names)
      ::unlink((dir / (name + ".img")).c_str());
    options.one_cpu = true;
    const RunResult one = run_tool({archive}, options);
    if (one.status != 0) continue;
    ++decoded_on_one;
    for (const std::string& name : names)
      ::unlink((dir / (name + ".img")).c_str());
    options.one_cpu = false;
    const RunResult all = run_tool({archive}, options);
    expect_success(all, out);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(read_file(dir / (names[i] + ".img")) == images[i])
          << names[i];
    }
  }
  if (decoded_on_one == 0) GTEST_SKIP() << "no limit tried lets one CPU decode";
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A memory cgroup of its own below the test's, limited to `limit` bytes
// with no swap, for as long as it lives. Needs the privilege to make one,
// and the hierarchy: v1's memory controller, or v2 with the memory
// controller handed down to the new group's parent.
class MemoryCgroup {
 public:
  MemoryCgroup(bool v2, std::uint64_t limit) {
    const std::vector<std::string> own = own_cgroup_dirs(v2 ? "" : "memory");
    if (own.empty()) return;
    std::vector<std::string> parents = {own.front()};
    // v2 lets a group with processes hand no controller down; its root (the
    // mount point) may.
    if (v2) parents.push_back(own.back());
    for (const std::string& parent : parents) {
      if (v2) {
        const auto handed = read_text(parent + "/cgroup.subtree_control");
        if (!handed || handed->find("memory") == std::string::npos) continue;
      }
      const std::string dir =
          parent + "/crau-test-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      dir_ = dir;
      break;
    }
    if (dir_.empty()) return;
    const std::string bytes = std::to_string(limit);
    if (v2) {
      usable_ = write_text(dir_ + "/memory.max", bytes);
      if (file_exists(dir_ + "/memory.swap.max")) {
        usable_ = usable_ && write_text(dir_ + "/memory.swap.max", "0");
      }
    } else {
      // Memory first: memory and swap together may not be set below it.
      usable_ = write_text(dir_ + "/memory.limit_in_bytes", bytes);
      if (file_exists(dir_ + "/memory.memsw.limit_in_bytes")) {
        usable_ =
            usable_ && write_text(dir_ + "/memory.memsw.limit_in_bytes", bytes);
      }
    }
  }
  ~MemoryCgroup() {
    if (dir_.empty()) return;
    // The last process may take a moment to leave.
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  bool usable() const { return usable_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool usable_ = false;
};

bool on_tmpfs(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Partitions named `names` of 8 MiB each, in bzip2 operations of 2 MiB,
// whose decoders take 4 MiB each: on many CPUs, work ahead unbounded by a
// memory limit would take several times what one partition at a time
// takes. Written as `path`; the images, and in `out` what a run prints.
std::vector<std::string> bzip2_archive(const std::string& path,
                                       const std::vector<std::string>& names,
                                       std::string& out) {
  constexpr std::size_t kImage = std::size_t{8} << 20;
  constexpr std::size_t kPiece = std::size_t{2} << 20;
  std::vector<std::string> images;
  std::vector<std::string> stored(names.size() * (kImage / kPiece));
  {
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      images.push_back(test_image(kImage, i + 1));
    }
    std::vector<std::thread> compressing;
    for (std::size_t op = 0; op < stored.size(); ++op) {
      compressing.emplace_back([&, op] {
        stored[op] =
            bzip2_compress(std::string_view(images[op * kPiece / kImage])
                               .substr(op * kPiece % kImage, kPiece));
      });
    }
    for (std::thread& t : compressing) t.join();
  }
  ArchiveBuilder builder;
  out = start_text(path);
  for (std::size_t i = 0; i < images.size(); ++i) {
    PartitionUpdate& partition = *builder.manifest().add_partitions();
    partition.set_partition_name(names[i]);
    partition.mutable_new_partition_info()->set_size(kImage);
    partition.mutable_new_partition_info()->set_hash(sha256_of(images[i]));
    for (std::size_t op = 0; op < kImage / kPiece; ++op) {
      builder.operation(partition, InstallOperation::REPLACE_BZ,
                        stored[i * (kImage / kPiece) + op],
                        op * (kPiece / 4096), kPiece / 4096);
    }
    out += progress(names[i]);
  }
  out += end_text(path);
  write_file(path, builder.build());
  return images;
}

// Under a memory limit that one partition at a time stays well within, a
// run on all CPUs succeeds too, with the same images: its workers are sized
// to the limit, down to none. The second limit leaves room for workers.
void runs_within_memory_limit(bool v2) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs more";
  if (!MemoryCgroup(v2, std::uint64_t{256} << 20).usable()) {
    GTEST_SKIP() << "no memory cgroup " << (v2 ? "v2" : "v1")
                 << " that this test may make";
  }
  TempDir dir;
  const std::string archive = dir / "update.bin";
  const char* names[] = {"boot", "system", "vendor", "odm", "product"};
  std::string out;
  const std::vector<std::string> images = bzip2_archive(
      archive, std::vector<std::string>(std::begin(names), std::end(names)),
      out);
  // Images written to a tmpfs stay in memory, charged to the cgroup.
  const std::uint64_t images_held =
      on_tmpfs(dir.path()) ? std::uint64_t{40} << 20 : 0;
  // One partition at a time fits the smaller limit, so the run on all CPUs
  // must too; the larger leaves room for workers.
  const struct {
    std::uint64_t mib;
    bool one_cpu;
  } kRuns[] = {{80, true}, {80, false}, {256, false}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(std::to_string(run.mib) + " MiB on " +
                 (run.one_cpu ? "one CPU" : "all CPUs"));
    const MemoryCgroup group(v2, (run.mib << 20) + images_held);
    ASSERT_TRUE(group.usable());
    for (const char* name : names) {
      ::unlink((dir / (std::string(name) + ".img")).c_str());
    }
    const RunResult r = run_tool(
        {archive},
        {.cwd = dir.path(), .one_cpu = run.one_cpu, .cgroup = group.dir()});
    expect_success(r, out);
    for (std::size_t i = 0; i < images.size(); ++i) {
      EXPECT_TRUE(read_file(dir / (std::string(names[i]) + ".img")) ==
                  images[i])
          << names[i];
    }
  }
}

// A process that joins `group` and holds `bytes` of memory there, touched,
// until it goes; alive() tells whether the kernel has killed it meanwhile.
class Neighbour {
 public:
  Neighbour(const std::string& group, std::size_t bytes) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      std::ofstream(group + "/cgroup.procs") << ::getpid() << std::flush;
      std::vector<char> held(bytes);
      for (std::size_t i = 0; i < bytes; i += 4096) held[i] = 1;
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Neighbour() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;

  bool ready() const { return ready_; }
  bool alive() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A memory limit shared with other processes: several runs at once in one
// group, and a run beside a process that holds most of the group, end on
// all CPUs as they end on one CPU, and nobody is killed. Each case is held
// to that only where its runs on one CPU succeed.
void shares_memory_limit(bool v2) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs more";
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: nothing to compare with";
  if (!MemoryCgroup(v2, std::uint64_t{256} << 20).usable()) {
    GTEST_SKIP() << "no memory cgroup " << (v2 ? "v2" : "v1")
                 << " that this test may make";
  }
  TempDir dir;
  const std::string archive = dir / "update.bin";
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i)
    names.push_back(std::string("p") + std::to_string(i));
  std::string out;
  const std::vector<std::string> images = bzip2_archive(archive, names, out);
  if (on_tmpfs(dir.path())) GTEST_SKIP() << "images on a tmpfs take the group";
  // Runs `runs` extractions at once in `group`, each in a directory of its
  // own; the count of those that succeeded with every image right.
  const auto run_at_once = [&](const MemoryCgroup& group, int runs,
                               bool one_cpu, const std::string& tag) {
    std::vector<RunResult> results(static_cast<std::size_t>(runs));
    std::vector<std::string> dirs;
    for (int i = 0; i < runs; ++i) {
      dirs.push_back(dir / (tag + std::to_string(i)));
      ::mkdir(dirs.back().c_str(), 0755);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] =
            run_tool({archive}, {.cwd = dirs[static_cast<std::size_t>(i)],
                                 .one_cpu = one_cpu,
                                 .nth_cpu = i,
                                 .cgroup = group.dir()});
      });
    }
    for (std::thread& t : threads) t.join();
    int good = 0;
    for (int i = 0; i < runs; ++i) {
      const RunResult& r = results[static_cast<std::size_t>(i)];
      bool right = r.status == 0 && r.out == out;
      for (std::size_t p = 0; right && p < names.size(); ++p) {
        right = read_file(dirs[static_cast<std::size_t>(i)] + "/" + names[p] +
                          ".img") == images[p];
      }
      if (!right && !one_cpu) {
        ADD_FAILURE() << tag << " run " << i << ": status " << r.status
                      << " signal " << r.signal << ": " << r.err;
      }
      good += right ? 1 : 0;
    }
    return good;
  };
  int held = 0;
  for (const auto& [mib, runs] : {std::pair{200, 8}, std::pair{300, 4}}) {
    SCOPED_TRACE(std::to_string(runs) + " runs in " + std::to_string(mib) +
                 " MiB");
    {
      const MemoryCgroup group(v2, static_cast<std::uint64_t>(mib) << 20);
      ASSERT_TRUE(group.usable());
      if (run_at_once(group, runs, true,
                      std::string("one") + std::to_string(mib)) != runs) {
        continue;
      }
    }
    const MemoryCgroup group(v2, static_cast<std::uint64_t>(mib) << 20);
    EXPECT_EQ(run_at_once(group, runs, false,
                          std::string("all") + std::to_string(mib)),
              runs);
    ++held;
  }
  for (const auto& [mib, neighbour] :
       {std::pair{200, 150}, std::pair{250, 200}}) {
    SCOPED_TRACE(std::string("beside ") + std::to_string(neighbour) +
                 " MiB of " + std::to_string(mib));
    for (const bool one_cpu : {true, false}) {
      const MemoryCgroup group(v2, static_cast<std::uint64_t>(mib) << 20);
      ASSERT_TRUE(group.usable());
      const Neighbour holder(group.dir(), static_cast<std::size_t>(neighbour)
                                              << 20);
      ASSERT_TRUE(holder.ready());
      const std::string tag =
          std::string(one_cpu ? "nb-one" : "nb-all") + std::to_string(mib);
      const int good = run_at_once(group, 1, one_cpu, tag);
      if (one_cpu) {
        if (good != 1 || !holder.alive()) break;
        continue;
      }
      EXPECT_EQ(good, 1);
      EXPECT_TRUE(holder.alive()) << "the neighbour was killed";
      ++held;
    }
  }
  if (held == 0) GTEST_SKIP() << "no case succeeds on one CPU here";
}

TEST(ResourceLimits, MemoryLimitOfCgroupV1) { runs_within_memory_limit(false); }

TEST(ResourceLimits, MemoryLimitOfCgroupV2) { runs_within_memory_limit(true); }

TEST(ResourceLimits, MemoryLimitSharedInCgroupV1) {
  shares_memory_limit(false);
}

TEST(ResourceLimits, MemoryLimitSharedInCgroupV2) { shares_memory_limit(true); }

}  // namespace
}  // namespace crau::testing
