#ifndef CRAU_REBUILD_WHERE_H_
#define CRAU_REBUILD_WHERE_H_

// How diagnostics name the part of the archive that failed. Plain functions,
// callable from any thread.

#include <string>

#include "archive/manifest.h"

namespace crau {

// partition "NAME"
inline std::string where_partition(const std::string& name) {
  return "partition \"" + name + "\"";
}
inline std::string where_partition(const PartitionUpdate& partition) {
  return where_partition(partition.partition_name());
}

// partition "NAME", operation N
inline std::string where_operation(const PartitionUpdate& partition,
                                   int index) {
  return where_partition(partition) + ", operation " + std::to_string(index);
}

}  // namespace crau

#endif  // CRAU_REBUILD_WHERE_H_
