#ifndef CRAU_BASE_FAILURE_H_
#define CRAU_BASE_FAILURE_H_

#include <stdexcept>
#include <string>

namespace crau {

// A failed check of the archive's content. `what()` is the check's fixed
// message, which may be empty (the two header checks); `detail()` says in
// words which check failed and where, for the diagnostic.
class CheckFailure : public std::runtime_error {
 public:
  explicit CheckFailure(const std::string& message, std::string detail = "")
      : std::runtime_error(message), detail_(std::move(detail)) {}

  const std::string& detail() const { return detail_; }

 private:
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

// "<what>: <strerror(error)>", for failures of system calls.
std::string describe_errno(const std::string& what, int error);

}  // namespace crau

#endif  // CRAU_BASE_FAILURE_H_
