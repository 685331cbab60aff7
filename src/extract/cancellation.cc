/*
 * Carries exceptions between threads as exception_ptr, with bad_alloc turned into an OutOfMemory.
 */
#include "extract/cancellation.h"

#include <new>

#include "archive/failure.h"

namespace crau {

std::exception_ptr current_failure(const std::string& where) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      throw OutOfMemory(where + ": out of memory");
    }
  } catch (...) {
    // Building the message can itself throw bad_alloc, which lands here unchanged; hence
    // is_out_of_memory accepts both types.
    return std::current_exception();
  }
}

bool is_out_of_memory(const std::exception_ptr& failure) noexcept {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const OutOfMemory&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace crau
