// The fixed texts of the checks' failures, as users and scripts see them in
// the diagnostic. Other tests compare the checks' codes.

#include "base/failure.h"

#include <gtest/gtest.h>

#include <string_view>

namespace crau {
namespace {

TEST(CheckText, IsTheFixedOne) {
  struct Case {
    Check check;
    std::string_view text;
  };
  const Case kCases[] = {
      {Check::bad_magic, ""},
      {Check::unsupported_version, ""},
      {Check::unsupported_op, "unsupported op"},
      {Check::not_contiguous, "operations do not span full image"},
      {Check::operation_hash_mismatch, "operation data hash mismatch"},
      {Check::partition_hash_mismatch, "partition hash mismatch"},
      {Check::name_not_plain,
       "refusing partition name that is not a plain file name"},
      {Check::overwrites_archive, "refusing to overwrite the archive"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.check));
    EXPECT_EQ(check_text(c.check), c.text);
    const CheckFailure failure(c.check, "detail");
    EXPECT_EQ(failure.check(), c.check);
    EXPECT_EQ(failure.what(), c.text);
    EXPECT_EQ(failure.detail(), "detail");
  }
}

// The two texts of running out of memory: where it was, or, for the main
// thread's own bad_alloc, nothing more.
TEST(OutOfMemory, SaysWhereItRanOut) {
  EXPECT_STREQ(out_of_memory("partition \"boot\"").what(),
               "partition \"boot\": out of memory");
  EXPECT_STREQ(out_of_memory("").what(), "out of memory");
}

}  // namespace
}  // namespace crau
