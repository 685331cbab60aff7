/*
 * Checks the parsing of the kernel's cgroup texts on fixed strings, so the results do not depend
 * on the machine. The parts follow the path to a memory limit: a figure, a key in memory.stat, the
 * process's cgroup, its mount, and the directories from that cgroup up to the mount point. The
 * last test alone asks the running system, and so can expect no exact value.
 */
#include "base/system_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crau {
namespace {

// Zero is a limit in its own right, distinct from no limit. The boundary is 2^62:
// 4611686018427387904 gives nothing, while one less is kept as bytes. The twenty nines do not fit
// in 64 bits and must give nothing rather than a wrapped figure.
TEST(ParseMemoryLimit, ReadsBytesAndNoLimit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
  };
  const Case kCases[] = {
      {"67108864\n", 67108864},
      {"67108864", 67108864},
      {"0\n", 0},
      {"max\n", std::nullopt},
      // cgroup v1's figure for no limit, and what lies near it.
      {"9223372036854771712\n", std::nullopt},
      {"9223372036854775807\n", std::nullopt},
      {"4611686018427387904\n", std::nullopt},
      {"4611686018427387903\n", 4611686018427387903},
      {"99999999999999999999\n", std::nullopt},
      {"", std::nullopt},
      {"-1\n", std::nullopt},
      {"12 MiB\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_memory_limit(c.text), c.limit);
  }
}

TEST(MemoryStatLimit, FindsItsKey) {
  const std::string stat =
      "cache 4096\nrss 8192\nhierarchical_memory_limit 134217728\n"
      "hierarchical_memsw_limit 9223372036854771712\ntotal_rss 8192\n";
  EXPECT_EQ(memory_stat_limit(stat, "hierarchical_memory_limit"), 134217728u);
  // The key is there, but its figure lies above 2^62 and so reads as no limit.
  EXPECT_EQ(memory_stat_limit(stat, "hierarchical_memsw_limit"), std::nullopt);
  EXPECT_EQ(memory_stat_limit(stat, "rss"), 8192u);
  // A key must match whole: this one only begins two of the names.
  EXPECT_EQ(memory_stat_limit(stat, "hierarchical"), std::nullopt);
  EXPECT_EQ(memory_stat_limit("", "rss"), std::nullopt);
}

TEST(CgroupPath, FindsTheHierarchyOfTheController) {
  const std::string hybrid =
      "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/fcfe\n"
      "2:cpu,cpuacct:/a\n0::/\n";
  EXPECT_EQ(cgroup_path(hybrid, "memory"), "/process_api/fcfe");
  // The controller is the second in the list "cpu,cpuacct", so each name in the list has to be
  // compared.
  EXPECT_EQ(cgroup_path(hybrid, "cpuacct"), "/a");
  EXPECT_EQ(cgroup_path(hybrid, ""), "/");
  EXPECT_EQ(cgroup_path(hybrid, "mem"), std::nullopt);
  EXPECT_EQ(cgroup_path("0::/user.slice/session-2.scope\n", ""),
            "/user.slice/session-2.scope");
  EXPECT_EQ(cgroup_path("0::/user.slice\n", "memory"), std::nullopt);
  // A path may hold colons.
  EXPECT_EQ(cgroup_path("0::/a:b\n", ""), "/a:b");
  EXPECT_EQ(cgroup_path("garbage\n", ""), std::nullopt);
}

// The memory line has the optional field "shared:9", which moves what follows, so the filesystem
// type has to be found from the lone "-" and not by counting fields.
TEST(CgroupMount, FindsTheMountOfTheHierarchy) {
  const std::string mountinfo =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "36 32 0:33 /docker/ab /sys/fs/cgroup/mem\\040ory rw,relatime shared:9 "
      "- cgroup cgroup rw,memory\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const auto memory = cgroup_mount(mountinfo, "memory");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->root, "/docker/ab");
  EXPECT_EQ(memory->point, "/sys/fs/cgroup/mem ory");
  const auto v2 = cgroup_mount(mountinfo, "");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->root, "/");
  EXPECT_EQ(v2->point, "/sys/fs/cgroup/unified");
  EXPECT_FALSE(cgroup_mount(mountinfo, "pids"));
  // The line ends after the filesystem type, with no options to name a controller, and must give
  // nothing.
  EXPECT_FALSE(cgroup_mount("1 2 3:4 / /x rw - cgroup\n", "memory"));
}

TEST(CgroupDirs, WalksUpToTheMountPoint) {
  struct Case {
    const char* root;
    const char* point;
    const char* path;
    std::vector<std::string> dirs;
  };
  // With root /docker/ab, the path /docker/ab/c loses the root and leaves /c below the mount
  // point. /docker/abc shares the letters but not the whole component, so it counts as outside. A
  // slash ending the mount point must not be doubled.
  const Case kCases[] = {
      {"/",
       "/sys/fs/cgroup/memory",
       "/process_api/fcfe",
       {"/sys/fs/cgroup/memory/process_api/fcfe",
        "/sys/fs/cgroup/memory/process_api", "/sys/fs/cgroup/memory"}},
      {"/", "/sys/fs/cgroup", "/", {"/sys/fs/cgroup"}},
      {"/", "/sys/fs/cgroup/", "/a", {"/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
      // A mount of part of the hierarchy shows what lies under its root.
      {"/docker/ab",
       "/sys/fs/cgroup",
       "/docker/ab/c",
       {"/sys/fs/cgroup/c", "/sys/fs/cgroup"}},
      {"/docker/ab", "/sys/fs/cgroup", "/docker/ab", {"/sys/fs/cgroup"}},
      {"/docker/ab", "/sys/fs/cgroup", "/docker/abc", {"/sys/fs/cgroup"}},
      {"/docker/ab", "/sys/fs/cgroup", "/", {"/sys/fs/cgroup"}},
      {"/", "/", "/a/b", {"/a/b", "/a", "/"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.point + " " + c.path);
    EXPECT_EQ(cgroup_dirs({c.root, c.point}, c.path), c.dirs);
  }
}

TEST(MemoryLimit, IsSomeFigureAndResidentMemoryIsNotNothing) {
  // Holds with no limit set too, as the result is then UINT64_MAX.
  EXPECT_GT(memory_limit(), std::uint64_t{0});
  EXPECT_GT(resident_memory(), std::uint64_t{0});
}

}  // namespace
}  // namespace crau
