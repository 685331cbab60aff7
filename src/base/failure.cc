#include "base/failure.h"

#include <cstring>

namespace crau {

std::string describe_errno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace crau
