/*
 * Builds the texts that failures carry: a fixed message for each check, and for the rest what was
 * being done, a colon and the cause.
 */
#include "base/failure.h"

#include <cstring>

namespace crau {

std::string_view check_text(Check check) {
  switch (check) {
    case Check::bad_magic:
    case Check::unsupported_version:
      return "";
    case Check::unsupported_op:
      return "unsupported op";
    case Check::not_contiguous:
      return "operations do not span full image";
    case Check::operation_hash_mismatch:
      return "operation data hash mismatch";
    case Check::partition_hash_mismatch:
      return "partition hash mismatch";
    case Check::name_not_plain:
      return "refusing partition name that is not a plain file name";
    case Check::overwrites_archive:
      return "refusing to overwrite the archive";
  }
  // Reached only by a value that is no enumerator; without a default case, compilers can warn when
  // a new one is left out.
  return "";
}

OutOfMemory out_of_memory(const std::string& where) {
  return OutOfMemory(where.empty() ? "out of memory"
                                   : where + ": out of memory");
}

std::string describe_errno(const std::string& what, int error) {
  // The text is copied into the result at once, since a later strerror call may overwrite it.
  return what + ": " + std::strerror(error);
}

}  // namespace crau
