#ifndef CRAU_BASE_CUT_ON_SIGNAL_H_
#define CRAU_BASE_CUT_ON_SIGNAL_H_

// Files to be cut back to a length before a signal ends the process: a file
// written over from its start still holds its old bytes past what has been
// written, and those must not outlive a run stopped by SIGINT, SIGTERM,
// SIGHUP or SIGQUIT. Each CutOnSignal is owned by its file and used by
// whichever thread holds that file at the time (an image file is made on
// the thread that runs the extraction, then handed to its writer's); the
// handler runs on whichever thread the signal lands on and touches only the
// slots, which are lock-free atomics: a slot's descriptor is written by its
// holder when it takes or lets go of the slot and by the handler when it
// claims it, its length by the holder alone.
//
// Signals whose disposition is not the default when the first file is held
// (ignored, as nohup leaves SIGHUP, or handled by the program) are left as
// they are.

#include <cstddef>
#include <cstdint>

#include "base/file.h"

namespace crau {

// Whether `signal_number` has its default action in this process: neither
// ignored nor handled. Only such signals get the cut.
bool at_default_action(int signal_number);

class CutOnSignal {
 public:
  // Has `file` cut to `length` bytes should one of those signals end the
  // process. Holds nothing, and held() is false, where every slot is taken
  // or the platform has no lock-free 64-bit atomics.
  CutOnSignal(const File& file, std::uint64_t length);
  // Lets go of the file; call it before the file is closed.
  ~CutOnSignal();
  CutOnSignal(const CutOnSignal&) = delete;
  CutOnSignal& operator=(const CutOnSignal&) = delete;

  bool held() const { return slot_ != kNone; }
  // The length to cut the file to from now on.
  void set_length(std::uint64_t length);

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t slot_ = kNone;
};

}  // namespace crau

#endif  // CRAU_BASE_CUT_ON_SIGNAL_H_
