/*
 * Pins how a text of quota and period becomes a number of CPUs, and that at least one CPU is
 * usable.
 */
#include "extract/threads.h"

#include <gtest/gtest.h>

#include <optional>

namespace crau {
namespace {

TEST(CpusOfQuota, RoundsTheQuotaUpToWholeCpus) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
  // 150000 / 100000 is 1.5 and gives 2; a zero quota gives no count.
  const Case kCases[] = {
      {"max 100000\n", std::nullopt}, {"100000 100000\n", 1},
      {"150000 100000\n", 2},         {"50000 100000", 1},
      {"800000 100000\n", 8},         {"", std::nullopt},
      {"garbage", std::nullopt},      {"0 100000\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpus_of_quota(c.text), c.cpus);
  }
}

TEST(UsableCpus, IsAtLeastOne) { EXPECT_GE(usable_cpus(), 1); }

}  // namespace
}  // namespace crau
