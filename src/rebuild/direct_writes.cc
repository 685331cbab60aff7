// Called only by the one thread that writes its image file; the choices
// shared by the files of one file system are guarded by their mutexes (see
// direct_writes.h).

#include "rebuild/direct_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/system_call.h"
#include "base/system_limits.h"
#include "base/thread_annotations.h"

namespace crau {

struct DirectWrites::SharedChoice {
  SharedChoice() = default;
  explicit SharedChoice(WriteWay forced) : choice(forced) {}
  Mutex mutex;
  WriteWayChoice choice GUARDED_BY(mutex);
};

namespace {

void* aligned_chunk() {
  void* memory = nullptr;
  if (::posix_memalign(&memory, DirectWrites::kAlign, DirectWrites::kChunk) !=
      0) {
    return nullptr;
  }
  return memory;
}

// Whether `device` is a loop device that writes its backing file through
// the page cache (its direct I/O off, as losetup leaves it): direct writes
// to it end in the page cache all the same, one copy later, made by the
// loop's worker beside the run's own threads.
[[maybe_unused]] bool loop_without_direct_io(dev_t device) {
  const std::optional<std::string> dio =
      read_text("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                std::to_string(minor(device)) + "/loop/dio");
  return dio && !dio->empty() && dio->front() == '0';
}

// One choice per file system for the process's life, which is one run.
class FileSystemChoices {
 public:
  DirectWrites::SharedChoice& of(int fd) EXCLUDES(mutex_) {
    struct stat st {};
    const dev_t device = ::fstat(fd, &st) == 0 ? st.st_dev : 0;
    MutexLock lock(mutex_);
#if defined(CRAU_FORCE_WRITES)
    // A benchmark's build that writes one way only.
    return choices_
        .try_emplace(device, CRAU_FORCE_WRITES == 2 ? WriteWay::direct
                                                    : WriteWay::ordinary)
        .first->second;
#else
    const auto [found, made] = choices_.try_emplace(device);
    if (made && loop_without_direct_io(device)) {
      MutexLock choice_lock(found->second.mutex);
      found->second.choice.refuse_direct();
    }
    return found->second;
#endif
  }

 private:
  Mutex mutex_;
  // Never erased, so that a reference to an element stays valid.
  std::map<dev_t, DirectWrites::SharedChoice> choices_ GUARDED_BY(mutex_);
};

// The time the calling thread has spent waiting for a CPU, in nanoseconds
// (the second figure of its schedstat), or 0 where the kernel keeps none.
// A write's cost leaves that time out, so that a writer preempted by the
// machine's other work does not make its way look dear.
std::int64_t waited_for_cpu() {
  struct Schedstat {
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    ~Schedstat() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local const Schedstat schedstat;
  if (schedstat.fd < 0) return 0;
  char text[96];
  const ssize_t got = ::pread(schedstat.fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = std::strchr(text, ' ');
  return at == nullptr ? 0 : std::strtoll(at + 1, nullptr, 10);
}

// Never destroyed, so that no writer outlives it.
FileSystemChoices& file_system_choices() {
  static FileSystemChoices* const choices = new FileSystemChoices;
  return *choices;
}

}  // namespace

DirectWrites::DirectWrites(int fd, std::uint64_t size_limit)
    : fd_(fd),
      size_limit_(size_limit),
      buffer_(static_cast<char*>(aligned_chunk()), std::free),
      choice_(&file_system_choices().of(fd)) {
  usable_ = buffer_ != nullptr;
}

DirectWrites::DirectWrites(int fd, std::uint64_t size_limit, WriteWay way)
    : fd_(fd),
      size_limit_(size_limit),
      buffer_(static_cast<char*>(aligned_chunk()), std::free),
      own_choice_(std::make_unique<SharedChoice>(way)),
      choice_(own_choice_.get()) {
  usable_ = buffer_ != nullptr;
}

DirectWrites::~DirectWrites() = default;

bool DirectWrites::set_direct(bool on) {
  if (fd_direct_ == on) return true;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 ||
      ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) < 0) {
    return false;
  }
  fd_direct_ = on;
  return true;
}

WriteWay DirectWrites::choose(std::uint64_t offset, std::size_t length) {
  if (!usable_ || offset % kAlign != 0 || length < kAlign ||
      offset + length > size_limit_) {
    return WriteWay::ordinary;
  }
  MutexLock lock(choice_->mutex);
  return choice_->choice.way();
}

std::size_t DirectWrites::write(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = offset + done;
    const std::size_t left = bytes.size() - done;
    const std::size_t aligned = std::min(left - left % kAlign, kChunk);
    const WriteWay way = choose(at, aligned);
    const bool direct = way == WriteWay::direct;
    // Aligned stretches go one at a time, either way; an unaligned rest goes
    // the ordinary way whole.
    const std::size_t length = at % kAlign == 0 && aligned > 0 ? aligned : left;
    const bool timed =
        length == aligned && usable_ && at + length <= size_limit_;
    if (!set_direct(direct)) {
      // The file system takes no direct writes (fcntl refuses O_DIRECT).
      usable_ = false;
      MutexLock lock(choice_->mutex);
      choice_->choice.refuse_direct();
      if (direct) continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t waited = waited_for_cpu();
    const char* from = bytes.data() + done;
    if (direct) {
      std::memcpy(buffer_.get(), from, length);
      from = buffer_.get();
    }
    const ssize_t wrote = retry_io(fd_, POLLOUT, [&] {
      return ::pwrite(fd_, from, length, static_cast<off_t>(at));
    });
    const std::int64_t waited_more = waited_for_cpu() - waited;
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
