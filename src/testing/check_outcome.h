#ifndef CRAU_TESTING_CHECK_OUTCOME_H_
#define CRAU_TESTING_CHECK_OUTCOME_H_

#include <string>

#include "base/failure.h"

namespace crau::testing {

// A run that ended in a failed check, as the extraction's tests write down
// how a run ended: by the check's code, which tells the checks apart (their
// texts are pinned once, in base/failure_test.cc).
inline std::string check_outcome(Check check) {
  return "check " + std::to_string(static_cast<int>(check));
}

}  // namespace crau::testing

#endif  // CRAU_TESTING_CHECK_OUTCOME_H_
