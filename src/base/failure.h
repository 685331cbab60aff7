#ifndef CRAU_BASE_FAILURE_H_
#define CRAU_BASE_FAILURE_H_

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace crau {

// The checks of the archive's content whose failure ends a run.
enum class Check {
  bad_magic,                // the file does not start with "CrAU"
  unsupported_version,      // a file format version other than 2
  unsupported_op,           // an operation not REPLACE, REPLACE_BZ, REPLACE_XZ
  not_contiguous,           // destination blocks not gap-free from block 0
  operation_hash_mismatch,  // stored data unlike its operation's digest
  partition_hash_mismatch,  // an image unlike its partition's digest
  name_not_plain,           // a partition name holding '/', '\\' or NUL
  overwrites_archive,       // an image file that is the archive being read
};

// The fixed message of `check`, as the diagnostic shows it before the
// detail; empty for the two header checks, whose detail says it all. The
// view is of a literal.
std::string_view check_text(Check check);

// A failed check of the archive's content. `what()` is the check's fixed
// message (check_text); `detail()` says in words which check failed and
// where, for the diagnostic.
class CheckFailure : public std::runtime_error {
 public:
  CheckFailure(Check check, std::string detail)
      : std::runtime_error(std::string(check_text(check))),
        check_(check),
        detail_(std::move(detail)) {}

  Check check() const { return check_; }
  const std::string& detail() const { return detail_; }

 private:
  Check check_;
  std::string detail_;
};

// A failure of the platform or of a library: a file that cannot be opened,
// read or written, a short integer read, a manifest that does not decode, a
// decoder that rejects its data. `what()` names what failed.
class SystemFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Memory that could not be had, on a thread of the extraction other than the
// one it is reported from or by a decoder; `what()` says what was being
// done.
class OutOfMemory : public SystemFailure {
 public:
  using SystemFailure::SystemFailure;
};

// What an allocation that failed (std::bad_alloc) while doing `where`
// becomes: "<where>: out of memory", or just "out of memory" for an empty
// `where`, as the entry point reports a bad_alloc of the main thread's own.
OutOfMemory out_of_memory(const std::string& where);

// "<what>: <strerror(error)>", for failures of system calls.
std::string describe_errno(const std::string& what, int error);

}  // namespace crau

#endif  // CRAU_BASE_FAILURE_H_
