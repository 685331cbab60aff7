/*
 * Finds the first reason why a partition's operations cannot be written back to back.
 * partition_fault goes through the types, then gathers the extents of all operations into one list
 * for verify_contiguous; check_partition turns its result into a throw.
 */
#include "rebuild/check.h"

#include <cstdint>
#include <string>

#include "rebuild/where.h"

namespace crau {

bool verify_contiguous(
    std::span<const std::reference_wrapper<const Extent>> extents) {
  std::uint64_t blocks = 0;
  bool past_64_bits = false;
  for (const Extent& extent : extents) {
    // A wrapped sum must not be compared: after (0, 2^64 - 1) and (2^64 - 1, 2), `blocks` is 1,
    // and an extent starting at 1 would seem to fit.
    if (past_64_bits || extent.start_block() != blocks) return false;
    past_64_bits = __builtin_add_overflow(blocks, extent.num_blocks(), &blocks);
  }
  return true;
}

void check_partition(const PartitionUpdate& partition) {
  if (auto fault = partition_fault(partition)) throw *std::move(fault);
}

std::optional<CheckFailure> partition_fault(const PartitionUpdate& partition) {
  const auto& operations = partition.operations();
  for (int i = 0; i < operations.size(); ++i) {
    const auto type = operations[i].type();
    if (!stored_kind(type)) {
      return CheckFailure(Check::unsupported_op,
                          where_operation(partition, i) + " has type " +
                              InstallOperation::Type_Name(type));
    }
  }
  const auto extents = flatten(
      operations, [](const InstallOperation& operation) -> auto& {
        return operation.dst_extents();
      });
  if (!verify_contiguous(extents)) {
    return CheckFailure(Check::not_contiguous, where_partition(partition));
  }
  return std::nullopt;
}

}  // namespace crau
