/*
 * Keeps one process-wide pointer, stored and loaded atomically; the object it points to is not
 * copied.
 */
#include "extract/fault_injection.h"

#include <atomic>

namespace crau {
namespace {

std::atomic<const InjectedFaults*> faults_in_force{nullptr};

}  // namespace

const InjectedFaults* injected_faults() { return faults_in_force.load(); }

void set_injected_faults(const InjectedFaults* faults) {
  faults_in_force.store(faults);
}

}  // namespace crau
