// The fixed texts of the checks' failures, as users and scripts see them in
// the diagnostic. Other tests compare with the constants.

#include <gtest/gtest.h>

#include <string_view>

#include "extract/engine.h"
#include "rebuild/check.h"
#include "rebuild/operation_data.h"

namespace crau {
namespace {

TEST(FailureTexts, AreTheFixedOnes) {
  struct Case {
    std::string_view constant;
    std::string_view text;
  };
  const Case kCases[] = {
      {kUnsupportedOp, "unsupported op"},
      {kNotContiguous, "operations do not span full image"},
      {kOperationHashMismatch, "operation data hash mismatch"},
      {kPartitionHashMismatch, "partition hash mismatch"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.constant, c.text);
}

}  // namespace
}  // namespace crau
