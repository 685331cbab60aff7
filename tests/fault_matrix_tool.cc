// crau-unpack with one fault injected into its run, for the fault matrix
// (fault_matrix_test.cc). The fault's words come first, up to "--"; the
// words after it are crau-unpack's own, run by the normal entry point.
//
// A fault is chosen by what a call touches, never by how many calls came
// before it, so that the same logical call fails however the run is
// threaded:
//   --target=write   the pwrite into an image file that covers image offset
//                    --at where the bytes there are --content (hex): that
//                    names the image even in a file without a name
//   --target=read    the pread of the archive that covers its offset --at;
//                    --image names the image the bytes are for (the log's)
//   --target=create  the creation of image --image, named or unnamed
//   --target=link    the linkat that gives image --image its name
//   --target=alloc   the allocation that image --image's writer makes for
//                    the piece that begins at image offset --at
//   --target=decoder the start of the xz or bzip2 decoder of operation --at
//                    of image --image, which fails as out of memory
// --fault is an errno name (ENOSPC, ..., EINTR, EAGAIN), "short" (a read or
// write of half the bytes asked for, at least one) or "bad_alloc" (alloc,
// decoder);
// --mode=every fails each call that hits (EINTR and EAGAIN every other one,
// so that a call tried again goes through), --mode=once the first only.
// --workers is InjectedFaults::workers. --log=PATH gets a line for each
// hit: "hit ahead=A held=H", A 1 where the target's image was being written
// ahead of its turn (into a file without a name), H 1 where the process
// held such files.
//
// The system calls below replace the C library's for the whole process;
// the checked inline forms that _FORTIFY_SOURCE declares would clash with
// them, so this file goes without.
#undef _FORTIFY_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/run.h"
#include "rebuild/fault_injection.h"

namespace crau {
namespace {

enum class Target { none, write, read, create, link, alloc, decoder };

struct Setting {
  Target target = Target::none;
  std::string image;
  std::uint64_t at = 0;
  std::string content;
  std::string fault;
  bool once = false;
  std::string log;
  std::string archive;  // crau-unpack's last word
};

// Whether the process holds files without a name, as work ahead does.
bool holds_unnamed_files() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (text.find("/#") != std::string_view::npos &&
        text.ends_with(" (deleted)")) {
      found = true;
    }
  }
  ::closedir(dir);
  return found;
}

bool name_exists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

// The one fault of the run; called on any thread that makes a call it may
// hit. Immutable but for the hits, which are under the mutex.
class Fault {
 public:
  explicit Fault(Setting setting) : setting_(std::move(setting)) {
    if (setting_.fault == "short") {
      short_ = true;
    } else if (setting_.fault != "bad_alloc" && setting_.fault != "none") {
      error_ = errno_named(setting_.fault);
    }
    transient_ = error_ == EINTR || error_ == EAGAIN;
    struct stat st {};
    if (::stat(setting_.archive.c_str(), &st) == 0) {
      archive_dev_ = st.st_dev;
      archive_ino_ = st.st_ino;
    }
  }

  const Setting& setting() const { return setting_; }
  int error() const { return error_; }
  bool is_short() const { return short_; }
  bool is_archive(int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == archive_dev_ &&
           st.st_ino == archive_ino_;
  }

  // A call hit the target: logs it; whether the fault is injected into it.
  bool hit(bool ahead) {
    const bool held = holds_unnamed_files();
    bool inject = false;
    {
      const MutexLock lock(mutex_);
      ++hits_;
      inject = setting_.once ? hits_ == 1 : !transient_ || hits_ % 2 == 1;
    }
    if (!setting_.log.empty()) {
      // Appended piece by piece: GCC 12 warns falsely of overlapping copies
      // in "literal" + std::string on 32-bit targets.
      std::string line = "hit ahead=";
      line += ahead ? '1' : '0';
      line += " held=";
      line += held ? '1' : '0';
      line += '\n';
      const int fd = ::open(setting_.log.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (::write(fd, line.data(), line.size()) < 0) std::abort();
        ::close(fd);
      }
    }
    return inject;
  }

 private:
  static int errno_named(const std::string& name) {
    static const std::map<std::string, int> kErrors = {
        {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},
        {"EFBIG", EFBIG},   {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM},
        {"EINTR", EINTR},   {"EAGAIN", EAGAIN}};
    const auto found = kErrors.find(name);
    if (found == kErrors.end()) {
      std::fprintf(stderr, "fault tool: unknown fault %s\n", name.c_str());
      std::exit(2);
    }
    return found->second;
  }

  const Setting setting_;
  int error_ = 0;
  bool short_ = false;
  bool transient_ = false;
  dev_t archive_dev_ = 0;
  ino_t archive_ino_ = 0;
  Mutex mutex_;
  int hits_ GUARDED_BY(mutex_) = 0;
};

// Set once by main() before the run, read by every call below.
std::atomic<Fault*> the_fault{nullptr};

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Where off_t is wider than the C library's own (64-bit offsets asked for on
// a 32-bit system), the calls below are its pread64 and pwrite64, under
// those names.
constexpr bool kWideOffsets = sizeof(off_t) > sizeof(long);

using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);
using LinkatFunction = int (*)(int, const char*, int, const char*, int);

ssize_t real_pread(int fd, void* buffer, size_t count, off_t offset) {
  static const auto call =
      real<PreadFunction>(kWideOffsets ? "pread64" : "pread");
  return call(fd, buffer, count, offset);
}

ssize_t real_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto call =
      real<PwriteFunction>(kWideOffsets ? "pwrite64" : "pwrite");
  return call(fd, buffer, count, offset);
}

// Half of `count`, at least one byte.
size_t half(size_t count) { return count / 2 > 0 ? count / 2 : 1; }

ssize_t faulty_pread(int fd, void* buffer, size_t count, off_t offset) {
  Fault* fault = the_fault.load();
  if (fault == nullptr || fault->setting().target != Target::read ||
      count == 0) {
    return real_pread(fd, buffer, count, offset);
  }
  const std::uint64_t at = fault->setting().at;
  const auto start = static_cast<std::uint64_t>(offset);
  if (at < start || at - start >= count || !fault->is_archive(fd) ||
      !fault->hit(!name_exists(fault->setting().image))) {
    return real_pread(fd, buffer, count, offset);
  }
  if (fault->is_short()) return real_pread(fd, buffer, half(count), offset);
  errno = fault->error();
  return -1;
}

ssize_t faulty_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  Fault* fault = the_fault.load();
  if (fault == nullptr || fault->setting().target != Target::write) {
    return real_pwrite(fd, buffer, count, offset);
  }
  const std::uint64_t at = fault->setting().at;
  const std::string& content = fault->setting().content;
  const auto start = static_cast<std::uint64_t>(offset);
  const bool covers =
      at >= start && at - start < count &&
      content.size() <= count - (at - start) &&
      std::memcmp(static_cast<const char*>(buffer) + (at - start),
                  content.data(), content.size()) == 0;
  if (!covers) return real_pwrite(fd, buffer, count, offset);
  // A file written ahead of its turn has no name yet.
  struct stat st {};
  const bool ahead = ::fstat(fd, &st) == 0 && st.st_nlink == 0;
  if (!fault->hit(ahead)) return real_pwrite(fd, buffer, count, offset);
  if (fault->is_short()) return real_pwrite(fd, buffer, half(count), offset);
  errno = fault->error();
  return -1;
}

int faulty_linkat(int from_dir, const char* from, int to_dir, const char* to,
                  int flags) {
  static const auto call = real<LinkatFunction>("linkat");
  Fault* fault = the_fault.load();
  if (fault != nullptr && fault->setting().target == Target::link &&
      fault->setting().image == to && fault->hit(true)) {
    errno = fault->error();
    return -1;
  }
  return call(from_dir, from, to_dir, to, flags);
}

// The image creations and writes that the extraction announces.
InjectedFaults announced_faults(Fault& fault, int workers) {
  InjectedFaults faults;
  faults.workers = workers;
  const Setting& setting = fault.setting();
  if (setting.target == Target::create) {
    faults.file_error = [&fault](const char* call, const std::string& image) {
      const std::string_view what(call);
      if (image != fault.setting().image ||
          (what != "create" && what != "create unnamed") ||
          !fault.hit(what == "create unnamed")) {
        return 0;
      }
      return fault.error();
    };
  } else if (setting.target == Target::decoder) {
    faults.decoder_memory = [&fault](const std::string& operation) {
      const Setting& wanted = fault.setting();
      const std::string image = wanted.image;
      const std::string name = image.substr(0, image.rfind('.'));
      return operation == "partition \"" + name + "\", operation " +
                              std::to_string(wanted.at) &&
             fault.hit(!name_exists(image));
    };
  } else if (setting.target == Target::alloc) {
    faults.write = [&fault](const std::string& image, std::uint64_t size) {
      if (image == fault.setting().image && size == fault.setting().at &&
          fault.hit(!name_exists(image))) {
        throw std::bad_alloc();
      }
    };
  }
  return faults;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

[[noreturn]] void usage(const std::string& word) {
  std::fprintf(stderr, "fault tool: cannot take %s\n", word.c_str());
  std::exit(2);
}

}  // namespace
}  // namespace crau

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return crau::faulty_pread(fd, buffer, count, offset);
}

// What the C library's checked pread calls where the buffer's size is known.
extern "C" ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset,
                               size_t buffer_size) {
  if (count > buffer_size) std::abort();
  return crau::faulty_pread(fd, buffer, count, offset);
}
extern "C" ssize_t __pread64_chk(int fd, void* buffer, size_t count,
                                 off_t offset, size_t buffer_size) {
  if (count > buffer_size) std::abort();
  return crau::faulty_pread(fd, buffer, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count,
                          off_t offset) {
  return crau::faulty_pwrite(fd, buffer, count, offset);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir,
                      const char* to, int flags) noexcept {
  return crau::faulty_linkat(from_dir, from, to_dir, to, flags);
}

int main(int argc, char** argv) {
  using crau::Target;
  crau::Setting setting;
  int workers = 0;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string word = argv[first];
    if (word == "--") {
      ++first;
      break;
    }
    const std::size_t equals = word.find('=');
    if (!word.starts_with("--") || equals == std::string::npos) {
      crau::usage(word);
    }
    const std::string key = word.substr(2, equals - 2);
    const std::string value = word.substr(equals + 1);
    if (key == "workers") {
      workers = std::atoi(value.c_str());
    } else if (key == "target") {
      static const std::map<std::string, Target> kTargets = {
          {"write", Target::write},   {"read", Target::read},
          {"create", Target::create}, {"link", Target::link},
          {"alloc", Target::alloc},   {"decoder", Target::decoder},
          {"none", Target::none}};
      const auto found = kTargets.find(value);
      if (found == kTargets.end()) crau::usage(word);
      setting.target = found->second;
    } else if (key == "image") {
      setting.image = value;
    } else if (key == "at") {
      setting.at = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "content") {
      setting.content = crau::from_hex(value);
    } else if (key == "fault") {
      setting.fault = value;
    } else if (key == "mode") {
      if (value != "once" && value != "every") crau::usage(word);
      setting.once = value == "once";
    } else if (key == "log") {
      setting.log = value;
    } else {
      crau::usage(word);
    }
  }
  // The tool's own words, after its name.
  std::vector<char*> words = {argv[0]};
  for (int i = first; i < argc; ++i) words.push_back(argv[i]);
  if (words.size() > 1) setting.archive = words.back();
  const int count = static_cast<int>(words.size());
  words.push_back(nullptr);

  crau::Fault fault(setting);
  const crau::InjectedFaults injected = crau::announced_faults(fault, workers);
  crau::set_injected_faults(&injected);
  crau::the_fault.store(&fault);

  // What crau-unpack's main() does.
  crau::set_up_process();
  crau::Console console;
  int status = 1;
  try {
    status = crau::run(crau::parse_command_line(count, words.data()), console);
  } catch (const std::exception& failure) {
    crau::report_failure(failure, console);
  }
  crau::the_fault.store(nullptr);
  crau::set_injected_faults(nullptr);
  return status;
}
