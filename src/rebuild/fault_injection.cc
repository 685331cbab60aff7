#include "rebuild/fault_injection.h"

#include <atomic>

namespace crau {
namespace {

// Written by the test, between runs; read by the run's threads, which see
// the faults as the test set them up before publishing them.
std::atomic<const InjectedFaults*> faults_in_force{nullptr};

}  // namespace

const InjectedFaults* injected_faults() { return faults_in_force.load(); }

void set_injected_faults(const InjectedFaults* faults) {
  faults_in_force.store(faults);
}

}  // namespace crau
