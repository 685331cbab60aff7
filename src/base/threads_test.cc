/*
 * Checks the parsing of quota texts against a table, and the CPU count of the running process
 * against its own affinity mask.
 */
#include "base/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <limits>
#include <optional>

namespace crau {
namespace {

TEST(CpusOfQuota, RoundsTheQuotaUpToWholeCpus) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
  // The last rows probe overflow: 4294967297000 / 1000 is 2^32 + 1, which cut to 32 bits would be
  // 1, and equal quota and period of 2^63 - 1 must give 1 without being added together.
  const Case kCases[] = {
      {"max 100000\n", std::nullopt},
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},
      {"50000 100000", 1},
      {"800000 100000\n", 8},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"0 100000\n", std::nullopt},
      // Quotas of more CPUs than an int holds, which once wrapped to one.
      {"2147483648000 1000\n", std::numeric_limits<int>::max()},
      {"9223372036854775807 1\n", std::numeric_limits<int>::max()},
      {"9223372036854775807 9223372036854775807\n", 1},
      {"4294967297000 1000\n", std::numeric_limits<int>::max()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpus_of_quota(c.text), c.cpus);
  }
}

TEST(UsableCpus, IsAtLeastOneAndAtMostTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(usable_cpus(), 1);
  EXPECT_LE(usable_cpus(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace crau
