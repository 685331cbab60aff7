#include "extract/cancellation.h"

#include <new>

#include "archive/failure.h"

namespace crau {

std::exception_ptr current_failure(const std::string& where) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      throw SystemFailure(where + ": out of memory");
    }
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace crau
