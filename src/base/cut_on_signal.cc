#include "base/cut_on_signal.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace crau {
namespace {

// One file to cut. `taken` is set by the holder that takes the slot and
// cleared when it lets go; `fd` is published by the holder once `length`
// holds, and cleared (exchanged for -1) by whichever comes first of the
// holder letting go and the handler claiming it; `length` is written by the
// holder alone.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<int> fd{-1};
  std::atomic<std::uint64_t> length{0};
};

// Files written over at once: the image whose turn it is, and the odd one
// more; a holder that finds none free does without.
constexpr std::size_t kSlots = 8;
Slot slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void cut_and_end(int signal_number) {
  const int saved_errno = errno;
  for (Slot& slot : slots) {
    const int fd = slot.fd.exchange(-1);
    if (fd >= 0) {
      const auto length = static_cast<off_t>(slot.length.load());
      if (::ftruncate(fd, length) != 0) {
        // Nothing more can be done for it on the way out.
      }
    }
  }
  // Ends the process as the signal would have, once this handler returns.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  errno = saved_errno;
}

void install_handlers() {
  for (const int signal_number : kSignals) {
    if (!at_default_action(signal_number)) continue;
    struct sigaction cut {};
    cut.sa_handler = cut_and_end;
    sigemptyset(&cut.sa_mask);
    for (const int other : kSignals) sigaddset(&cut.sa_mask, other);
    cut.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &cut, nullptr);
  }
}

}  // namespace

bool at_default_action(int signal_number) {
  struct sigaction now {};
  return ::sigaction(signal_number, nullptr, &now) == 0 &&
         (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

CutOnSignal::CutOnSignal(const File& file, std::uint64_t length) {
  const int fd = file.fd_.get();
  if constexpr (!std::atomic<std::uint64_t>::is_always_lock_free ||
                !std::atomic<int>::is_always_lock_free) {
    return;
  }
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slots[i].taken.exchange(true)) continue;
    slots[i].length.store(length);
    slots[i].fd.store(fd);
    slot_ = i;
    return;
  }
}

CutOnSignal::~CutOnSignal() {
  if (slot_ == kNone) return;
  Slot& slot = slots[slot_];
  if (slot.fd.exchange(-1) < 0) {
    // The handler has claimed the file and is cutting it: the process ends
    // once it returns, and the descriptor must stay open until then.
    for (;;) ::pause();
  }
  slot.taken.store(false);
}

void CutOnSignal::set_length(std::uint64_t length) {
  if (slot_ != kNone) slots[slot_].length.store(length);
}

}  // namespace crau
