// Called only by the one thread that writes its image file; the choices
// shared by the files of one file system are guarded by their mutexes (see
// direct_writes.h).

#include "rebuild/direct_writes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/cpu_wait.h"
#include "base/thread_annotations.h"

namespace crau {

struct DirectWrites::SharedChoice {
  SharedChoice() = default;
  explicit SharedChoice(WriteWay forced) : choice(forced) {}
  Mutex mutex;
  WriteWayChoice choice GUARDED_BY(mutex);
};

namespace {

static_assert(DirectWrites::kChunk % DirectWrites::kAlign == 0);

void* aligned_chunk() {
  return std::aligned_alloc(DirectWrites::kAlign, DirectWrites::kChunk);
}

// One choice per file system for the process's life, which is one run.
class FileSystemChoices {
 public:
  DirectWrites::SharedChoice& of(const File& file) EXCLUDES(mutex_) {
    const std::optional<FileStatus> status = file.status();
    const std::uint64_t device = status ? status->device : 0;
    MutexLock lock(mutex_);
#if defined(CRAU_FORCE_WRITES)
    // A benchmark's build that writes one way only.
    return choices_
        .try_emplace(device, CRAU_FORCE_WRITES == 2 ? WriteWay::direct
                                                    : WriteWay::ordinary)
        .first->second;
#else
    const auto [found, made] = choices_.try_emplace(device);
    // Direct writes to a loop device that writes its backing file through
    // the page cache end there all the same, one copy later, made by the
    // loop's worker beside the run's own threads.
    if (made && !device_takes_direct_writes(device)) {
      MutexLock choice_lock(found->second.mutex);
      found->second.choice.refuse_direct();
    }
    return found->second;
#endif
  }

 private:
  Mutex mutex_;
  // Never erased, so that a reference to an element stays valid.
  std::map<std::uint64_t, DirectWrites::SharedChoice> choices_
      GUARDED_BY(mutex_);
};

// Never destroyed, so that no writer outlives it.
FileSystemChoices& file_system_choices() {
  static FileSystemChoices* const choices = new FileSystemChoices;
  return *choices;
}

}  // namespace

DirectWrites::DirectWrites(File& file, std::uint64_t size_limit)
    : file_(file),
      size_limit_(size_limit),
      buffer_(nullptr, std::free),
      choice_(&file_system_choices().of(file)) {}

DirectWrites::DirectWrites(File& file, std::uint64_t size_limit, WriteWay way)
    : file_(file),
      size_limit_(size_limit),
      buffer_(nullptr, std::free),
      own_choice_(std::make_unique<SharedChoice>(way)),
      choice_(own_choice_.get()) {}

DirectWrites::~DirectWrites() = default;

bool DirectWrites::set_direct(bool on) {
  if (file_direct_ == on) return true;
  if (!file_.set_direct(on)) return false;
  file_direct_ = on;
  return true;
}

WriteWay DirectWrites::choose(std::uint64_t offset, std::size_t length) {
  if (!usable_ || offset % kAlign != 0 || length < kLeastDirect ||
      offset + length > size_limit_) {
    return WriteWay::ordinary;
  }
  WriteWay way = WriteWay::ordinary;
  {
    MutexLock lock(choice_->mutex);
    way = choice_->choice.way();
  }
  // The buffer is made for the first direct write: a file that writes
  // nothing directly, as every small one, never needs it.
  if (way == WriteWay::direct && buffer_ == nullptr) {
    buffer_.reset(static_cast<char*>(aligned_chunk()));
    if (buffer_ == nullptr) {
      usable_ = false;
      return WriteWay::ordinary;
    }
  }
  return way;
}

std::size_t DirectWrites::write(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = offset + done;
    const std::size_t left = bytes.size() - done;
    const std::size_t aligned = std::min(left - left % kAlign, kChunk);
    const WriteWay way = choose(at, aligned);
    const bool direct = way == WriteWay::direct;
    // Aligned stretches that may go directly go one at a time, either way;
    // an unaligned rest, or one too short to go directly, goes the ordinary
    // way whole.
    const std::size_t length =
        at % kAlign == 0 && aligned >= kLeastDirect ? aligned : left;
    const bool timed = length == aligned && length >= kLeastDirect && usable_ &&
                       at + length <= size_limit_;
    if (!set_direct(direct)) {
      // The file system takes no direct writes (set_direct refuses them).
      usable_ = false;
      MutexLock lock(choice_->mutex);
      choice_->choice.refuse_direct();
      if (direct) continue;
    }
    const auto started = std::chrono::steady_clock::now();
    // A write's cost leaves out the time the writer waited for a CPU, so
    // that a writer preempted by the machine's other work does not make its
    // way look dear. Only the writes that are timed ask for it: it is read
    // from a file in /proc.
    const std::int64_t waited = timed ? time_waited_for_cpu() : 0;
    const char* from = bytes.data() + done;
    if (direct) {
      std::memcpy(buffer_.get(), from, length);
      from = buffer_.get();
    }
    const std::int64_t wrote = file_.write_at(at, {from, length});
    const std::int64_t waited_more = timed ? time_waited_for_cpu() - waited : 0;
    const auto took = std::chrono::steady_clock::now() - started -
                      std::chrono::nanoseconds(waited_more);
    if (wrote < 0) {
      if (direct && errno == EINVAL) {
        // The file system takes no direct writes, or wants them aligned
        // further: ordinary writes from now on.
        usable_ = false;
        MutexLock lock(choice_->mutex);
        choice_->choice.refuse_direct();
        continue;
      }
      break;
    }
    done += static_cast<std::size_t>(wrote);
    if (direct) direct_bytes_ += static_cast<std::uint64_t>(wrote);
    if (timed && static_cast<std::size_t>(wrote) == length) {
      MutexLock lock(choice_->mutex);
      choice_->choice.record(
          way, length,
          std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    }
  }
  return done;
}

}  // namespace crau
