/*
 * Checks which partitions pass check_partition, which failure it reports for the others, and how
 * flatten joins nested ranges. Tests write extents as plain numbers, partition_with turns them
 * into a manifest partition, and failed_check turns the thrown failure into a value to compare.
 * One table of extent cases drives both verify_contiguous directly and check_partition as a whole,
 * so the two must agree on each case.
 */
#include "rebuild/check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <vector>

#include "base/failure.h"

namespace crau {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One destination extent as a test writes it; `unset` stands for an Extent
// with neither field present.
struct Ext {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  bool unset = false;
};
constexpr Ext kUnsetExtent{0, 0, true};

// The destination extents of each operation, in operation order.
using Ops = std::vector<std::vector<Ext>>;

// An unset extent is still added to the operation, and its absent fields read as 0. It therefore
// acts as (0, 0), which fits only while no blocks have been counted.
void add_extent(InstallOperation& op, const Ext& ext) {
  Extent& extent = *op.add_dst_extents();
  if (ext.unset) return;
  extent.set_start_block(ext.start);
  extent.set_num_blocks(ext.count);
}

// Each operation starts as REPLACE, so only the extents can make a partition fail until a test
// changes a type.
PartitionUpdate partition_with(const Ops& ops) {
  PartitionUpdate partition;
  partition.set_partition_name("system");
  for (const auto& extents : ops) {
    InstallOperation& op = *partition.add_operations();
    op.set_type(InstallOperation::REPLACE);
    for (const Ext& ext : extents) add_extent(op, ext);
  }
  return partition;
}

// The check that fails, or nullopt when the partition passes.
std::optional<Check> failed_check(const PartitionUpdate& partition) {
  // Only CheckFailure is turned into a value; another exception would leave this function and fail
  // the test.
  try {
    check_partition(partition);
  } catch (const CheckFailure& failure) {
    return failure.check();
  }
  return std::nullopt;
}

struct ExtentCase {
  const char* name;
  Ops ops;
  bool ok;
};

// The cases near 2^64 turn on the wrapped count. (0, kMax) brings the count to kMax, and (kMax, 1)
// wraps it to 0: that is accepted as the last extent, but a following (0, 0) is refused although
// its start equals the wrapped count. Likewise (kMax, 2) wraps to 1, and (kMax, kMax) wraps to
// kMax - 1, which are the starts of the extents refused after them.
const ExtentCase kExtentCases[] = {
    {"zero-length extent between", {{{0, 10}, {10, 0}, {10, 5}}}, true},
    {"gap", {{{0, 10}, {11, 5}}}, false},
    {"overlap", {{{0, 10}, {5, 5}}}, false},
    {"does not start at 0", {{{5, 3}}}, false},
    {"zero-length extent first", {{{0, 0}, {0, 4}}}, true},
    {"zero-length extents last, several", {{{0, 4}, {4, 0}, {4, 0}}}, true},
    {"zero-length extent off the count", {{{0, 4}, {5, 0}}}, false},
    {"step back within one operation", {{{4, 4}, {0, 4}}}, false},
    {"step back across operations", {{{4, 4}}, {{0, 4}}}, false},
    {"runs on across operations", {{{0, 4}}, {{4, 4}, {8, 1}}}, true},
    {"gap across operations", {{{0, 4}}, {{5, 4}}}, false},
    {"empty extent at the start", {{kUnsetExtent, {0, 4}}}, true},
    {"empty extent after blocks", {{{0, 4}, kUnsetExtent}}, false},
    {"empty extent alone", {{kUnsetExtent}}, true},
    {"operation without extents between", {{{0, 4}}, {}, {{4, 4}}}, true},
    {"operations without extents first and last", {{}, {{0, 4}}, {}}, true},
    {"operations without extents only", {{}, {}}, true},
    {"no operations", {}, true},
    {"operation without extents does not fill a gap",
     {{{0, 4}}, {}, {{5, 4}}},
     false},
    {"count reaches 2^64 - 1, then continues",
     {{{0, kMax}, {kMax, 0}, {kMax, 0}}},
     true},
    {"count passes 2^64 - 1 with nothing after",
     {{{0, kMax}, {kMax, 1}}},
     true},
    {"count passes 2^64 - 1, then (0, 0)",
     {{{0, kMax}, {kMax, 1}, {0, 0}}},
     false},
    {"count passes 2^64 - 1, then an empty extent",
     {{{0, kMax}, {kMax, 1}, kUnsetExtent}},
     false},
    {"count passes 2^64 - 1, then (0, 0) in the next operation",
     {{{0, kMax}, {kMax, 1}}, {{0, 0}}},
     false},
    {"count passes 2^64 - 1, then the wrapped count",
     {{{0, kMax}, {kMax, 2}, {1, 5}}},
     false},
    {"count far past 2^64 - 1, then the wrapped count",
     {{{0, kMax}, {kMax, kMax}, {kMax - 1, 1}}},
     false},
    {"count passes 2^64 - 1 in one extent after others",
     {{{0, 1}, {1, kMax}}},
     true},
    {"count passes 2^64 - 1, then an operation without extents",
     {{{0, kMax}, {kMax, 1}}, {}},
     true},
};

TEST(VerifyContiguous, ExtentsEndToEndFromBlockZero) {
  for (const ExtentCase& c : kExtentCases) {
    SCOPED_TRACE(c.name);
    const PartitionUpdate partition = partition_with(c.ops);
    // The references point into `partition`, which has to stay alive until verify_contiguous has
    // run. The list is built here without flatten, so the result does not depend on it.
    std::vector<std::reference_wrapper<const Extent>> extents;
    for (const InstallOperation& op : partition.operations()) {
      for (const Extent& extent : op.dst_extents())
        extents.emplace_back(extent);
    }
    EXPECT_EQ(verify_contiguous(extents), c.ok);
  }
}

TEST(CheckPartition, RefusesExtentsThatDoNotSpanTheImage) {
  for (const ExtentCase& c : kExtentCases) {
    SCOPED_TRACE(c.name);
    const auto failed = failed_check(partition_with(c.ops));
    if (c.ok) {
      EXPECT_EQ(failed, std::nullopt);
    } else {
      // The types are all REPLACE here, so a refused case can only be reported as not contiguous.
      EXPECT_EQ(failed, Check::not_contiguous);
    }
  }
}

TEST(CheckPartition, AcceptsOnlyReplaceTypes) {
  for (int number = 0; number <= 9; ++number) {
    // Stops the test if the enum lacks one of these numbers, before the number is cast and named.
    ASSERT_TRUE(InstallOperation::Type_IsValid(number));
    const auto type = static_cast<InstallOperation::Type>(number);
    SCOPED_TRACE(InstallOperation::Type_Name(type));
    // The two extents meet at block 1, so the outcome rests on the type alone. The second
    // operation is the one changed, which a check of the first operation only would miss.
    PartitionUpdate partition = partition_with({{{0, 1}}, {{1, 1}}});
    partition.mutable_operations(1)->set_type(type);
    const bool accepted = type == InstallOperation::REPLACE ||
                          type == InstallOperation::REPLACE_BZ ||
                          type == InstallOperation::REPLACE_XZ;
    if (accepted) {
      EXPECT_EQ(failed_check(partition), std::nullopt);
    } else {
      EXPECT_EQ(failed_check(partition), Check::unsupported_op);
    }
  }
}

TEST(CheckPartition, OperationWithoutTypeIsReplace) {
  PartitionUpdate partition = partition_with({{{0, 1}}});
  // An absent type reads as the enum's default, so the check sees REPLACE and accepts it.
  partition.mutable_operations(0)->clear_type();
  EXPECT_EQ(failed_check(partition), std::nullopt);
}

TEST(CheckPartition, TestsAllTypesBeforeAnyExtent) {
  struct Case {
    const char* name;
    Ops ops;
    int refused;  // index of the operation of refused type
  };
  // Where the extents are faulty too, the expected failure shows the order of the checks: in the
  // first case the count is 4 when an extent starts at 10, yet the type of operation 2 must be
  // reported, not the gap before it. The last case has sound extents, so there the type is the
  // only fault.
  const Case kCases[] = {
      {"refused type after a gap", {{{0, 4}}, {{10, 4}}, {{14, 1}}}, 2},
      {"refused type before a gap", {{{0, 4}}, {{4, 4}}, {{10, 1}}}, 0},
      {"refused type after a step back", {{{4, 4}, {0, 4}}, {{8, 1}}}, 1},
      {"refused type without extents after an overlap",
       {{{0, 4}}, {{2, 4}}, {}},
       2},
      {"refused type, extents fine", {{{0, 4}}, {{4, 4}}}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PartitionUpdate partition = partition_with(c.ops);
    partition.mutable_operations(c.refused)->set_type(InstallOperation::ZERO);
    EXPECT_EQ(failed_check(partition), Check::unsupported_op);
  }
}

TEST(CheckPartition, IgnoresPartitionInfoAndBlockTotal) {
  PartitionUpdate partition = partition_with({{{0, 4}}, {{4, 4}}});
  // The extents cover blocks 0 to 7. Neither a size that disagrees with them nor a missing
  // partition info changes the result, since the check reads only types and extents.
  partition.mutable_new_partition_info()->set_size(1);  // not 8 blocks
  EXPECT_EQ(failed_check(partition), std::nullopt);
  partition.clear_new_partition_info();
  EXPECT_EQ(failed_check(partition), std::nullopt);
}

TEST(Flatten, ConcatenatesInnerRangesInOrder) {
  // The empty inner ranges add nothing, so items 0 and 1 come from outer[0], item 2 from outer[2]
  // and items 3 to 5 from outer[4].
  const std::vector<std::vector<int>> outer = {{1, 2}, {}, {3}, {}, {4, 5, 6}};
  const auto items = flatten(outer);
  std::vector<int> values;
  for (const int& item : items) values.push_back(item);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The items are the originals, not copies.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(&items[0].get(), &outer[0][0]);
  EXPECT_EQ(&items[2].get(), &outer[2][0]);
  EXPECT_EQ(&items[5].get(), &outer[4][2]);
}

TEST(Flatten, EmptyInnerAndOuterRanges) {
  // flatten names its item type through decltype, which evaluates nothing, so an empty outer range
  // is not dereferenced. The temporary ranges live until the end of each full expression, long
  // enough for empty().
  EXPECT_TRUE(flatten(std::vector<std::vector<int>>{}).empty());
  EXPECT_TRUE(flatten(std::vector<std::vector<int>>{{}, {}, {}}).empty());
  // A list offers no indexing, so this also shows that flatten needs no more than iteration.
  // `lists` is a named variable because the items refer into it and are read afterwards.
  const std::list<std::list<int>> lists = {{}, {7}, {}};
  const auto items = flatten(lists);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].get(), 7);
}

}  // namespace
}  // namespace crau
