#include "base/memory_group.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace crau {
namespace {

TEST(ReclaimableMemory, FilePagesLessThoseNotYetWritten) {
  const char* kV1 =
      "cache 900\nrss 100\ndirty 7\ninactive_file 500\nactive_file 300\n"
      "total_cache 9000\ntotal_rss 1000\ntotal_dirty 600\n"
      "total_writeback 400\ntotal_inactive_file 5000\n"
      "total_active_file 3000\n";
  const char* kV2 =
      "anon 1000\nfile 9000\nfile_dirty 600\nfile_writeback 400\n"
      "inactive_anon 1\nactive_anon 2\ninactive_file 5000\n"
      "active_file 3000\n";
  struct Case {
    const char* stat;
    bool v2;
    std::uint64_t reclaimable;
  };
  const Case kCases[] = {
      // v1 counts the groups below as well.
      {kV1, false, 7000},
      {kV2, true, 7000},
      // v2's names are not v1's.
      {kV2, false, 0},
      // More unwritten than file pages, as figures read a moment apart
      // can be: nothing.
      {"total_dirty 900\ntotal_active_file 100\n", false, 0},
      {"", false, 0},
      // A key is a whole word.
      {"total_inactive_file_x 5\ntotal_inactive_file 9\n", false, 9},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(reclaimable_memory(c.stat, c.v2), c.reclaimable)
        << c.stat << (c.v2 ? " (v2)" : " (v1)");
  }
}

TEST(GroupHeadroom, IsTheLimitLessWhatCannotBeTakenBack) {
  struct Case {
    std::uint64_t limit, usage, reclaimable, headroom;
  };
  const Case kCases[] = {
      {1000, 300, 100, 800},
      {1000, 300, 0, 700},
      {1000, 1000, 0, 0},
      // Over the limit by what is being reclaimed, or figures read a moment
      // apart: none.
      {1000, 1200, 100, 0},
      // More reclaimable than used, likewise.
      {1000, 100, 300, 1000},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(group_headroom(c.limit, c.usage, c.reclaimable), c.headroom)
        << c.limit << " " << c.usage << " " << c.reclaimable;
  }
}

}  // namespace
}  // namespace crau
