#ifndef CRAU_REBUILD_FAULT_INJECTION_H_
#define CRAU_REBUILD_FAULT_INJECTION_H_

// Faults for tests. A test sets them before a run and clears them after it;
// the run's threads read them, and call their hooks, from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace crau {

// Faults that the extraction's tests inject, to drive failures that real
// files and libraries give only rarely. Nothing is injected unless a test
// sets them; a run reads them when it starts.
struct InjectedFaults {
  // Workers to run with instead of one per usable CPU; 0 keeps that.
  int workers = 0;
  // How often the engine shows progress while it waits; 0 keeps its own.
  // Set long, it shows that no wait of the run relies on a timeout.
  std::chrono::milliseconds progress_tick{0};
  // Called by an image digest before it takes each piece, with the
  // partition's name; throws to make the digest fail.
  std::function<void(const std::string& partition)> digest;
  // Called before each piece is written into an image, with the image's name
  // and the bytes it holds so far; throws to make the write fail.
  std::function<void(const std::string& image, std::uint64_t size)> write;
  // Called before an image file is created ("create", again for each
  // retry of an interrupted creation), before an unnamed one is made for it
  // ahead of its turn ("create unnamed"), before each write into it
  // ("write") and before each copy into it of what was written ahead
  // ("copy"), with the image's name; a nonzero errno value makes that call
  // fail with it, as the system would.
  std::function<int(const char* call, const std::string& image)> file_error;
  // Called as an xz or bzip2 decoder starts, with what it decodes
  // ('partition "NAME", operation N'); true makes the decoder fail as its
  // library does when it cannot have its memory.
  std::function<bool(const std::string& operation)> decoder_memory;
  // Called by a worker once it has decoded an operation and before it hands
  // over the outcome; may wait, to complete operations out of order.
  std::function<void(const std::string& operation)> operation_done;
};

// The faults in force, or null (the default).
const InjectedFaults* injected_faults();
void set_injected_faults(const InjectedFaults* faults);

}  // namespace crau

#endif  // CRAU_REBUILD_FAULT_INJECTION_H_
