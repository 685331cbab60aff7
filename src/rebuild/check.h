#ifndef CRAU_REBUILD_CHECK_H_
#define CRAU_REBUILD_CHECK_H_

#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "archive/manifest.h"
#include "base/failure.h"

namespace crau {

// Every item of the first inner range, then every item of the second, and so
// on; `inner` maps an element of `outer` to its inner range (by default the
// element is one). The result refers to the items, which must outlive it.
template <typename Outer, typename Inner = std::identity>
auto flatten(const Outer& outer, Inner inner = {}) {
  using InnerRange = decltype(std::invoke(inner, *std::begin(outer)));
  using Item =
      std::remove_cvref_t<decltype(*std::begin(std::declval<InnerRange>()))>;
  std::vector<std::reference_wrapper<const Item>> items;
  for (const auto& element : outer) {
    for (const Item& item : std::invoke(inner, element))
      items.emplace_back(item);
  }
  return items;
}

// True when the extents, end to end in the order given, cover the blocks
// from 0 upward with no gap, overlap or step back. The running block count
// never wraps: once it passes 2^64 - 1 no further extent can follow.
bool verify_contiguous(
    std::span<const std::reference_wrapper<const Extent>> extents);

// Returns when `partition` can be rebuilt by writing its operations' outputs
// back to back: every operation is REPLACE, REPLACE_BZ or REPLACE_XZ (all
// tested first), and the destination extents of all operations, in order,
// run gap-free from block 0. Throws CheckFailure with Check::unsupported_op
// or Check::not_contiguous otherwise.
void check_partition(const PartitionUpdate& partition);

// The failure that check_partition would throw for `partition`, if any.
std::optional<CheckFailure> partition_fault(const PartitionUpdate& partition);

}  // namespace crau

#endif  // CRAU_REBUILD_CHECK_H_
