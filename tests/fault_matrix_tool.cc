// crau-unpack with one fault injected into its run, for the fault matrix
// (fault_matrix_test.cc). The fault's words come first, up to "--"; the
// words after it are crau-unpack's own, run by the normal entry point.
//
// A fault is chosen by what a call touches, never by how many calls came
// before it, so that the same logical call fails however the run is
// threaded:
//   --target=write   the positional write into an image file that covers
//                    image offset --at where the bytes there are --content
//                    (hex): that names the image even in a file without a
//                    name
//   --target=copy    the same, for the system's copy into an image file,
//                    at its turn, of the image written ahead
//   --target=read    the positional read of the archive that covers its
//                    offset --at; --image names the image the bytes are for
//                    (the log's)
//   --target=create  the creation of image --image, named or unnamed
//   --target=link    the link that gives image --image its name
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
// The tool installs its own files' calls (FileCalls, base/file.h) for the
// reads, writes, copies, creations and links, and announces the allocations'
// and decoders' faults to the extraction (rebuild/fault_injection.h); it
// replaces nothing of the C library's, so it runs wherever the tool does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/thread_annotations.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/run.h"
#include "rebuild/fault_injection.h"

namespace crau {
namespace {

enum class Target { none, write, read, create, link, alloc, decoder, copy };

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
    archive_ = status_of(setting_.archive);
  }

  const Setting& setting() const { return setting_; }
  int error() const { return error_; }
  bool is_short() const { return short_; }
  bool is_archive(const File& file) const {
    const std::optional<FileStatus> status = file.status();
    return status && archive_ && status->same_file(*archive_);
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
  std::optional<FileStatus> archive_;
  Mutex mutex_;
  int hits_ GUARDED_BY(mutex_) = 0;
};

// Half of `count`, at least one byte.
std::size_t half(std::size_t count) { return count / 2 > 0 ? count / 2 : 1; }

// The files' calls, with the fault injected into those that it hits.
class FaultyFileCalls : public FileCalls {
 public:
  explicit FaultyFileCalls(Fault& fault) : fault_(fault) {}

  std::int64_t read_at(const File& file, std::uint64_t offset,
                       std::span<char> out) const override {
    const Setting& setting = fault_.setting();
    const std::uint64_t at = setting.at;
    if (setting.target != Target::read || out.empty() || at < offset ||
        at - offset >= out.size() || !fault_.is_archive(file) ||
        !fault_.hit(!name_exists(setting.image))) {
      return FileCalls::read_at(file, offset, out);
    }
    if (fault_.is_short()) {
      return FileCalls::read_at(file, offset, out.first(half(out.size())));
    }
    errno = fault_.error();
    return -1;
  }

  std::int64_t write_at(const File& file, std::uint64_t offset,
                        std::span<const char> bytes) const override {
    const Setting& setting = fault_.setting();
    const std::uint64_t at = setting.at;
    const std::string& content = setting.content;
    const bool covers = setting.target == Target::write && at >= offset &&
                        at - offset < bytes.size() &&
                        content.size() <= bytes.size() - (at - offset) &&
                        std::memcmp(bytes.data() + (at - offset),
                                    content.data(), content.size()) == 0;
    if (!covers) return FileCalls::write_at(file, offset, bytes);
    // A file written ahead of its turn has no name yet.
    const std::optional<FileStatus> status = file.status();
    if (!fault_.hit(status && status->links == 0)) {
      return FileCalls::write_at(file, offset, bytes);
    }
    if (fault_.is_short()) {
      return FileCalls::write_at(file, offset, bytes.first(half(bytes.size())));
    }
    errno = fault_.error();
    return -1;
  }

  std::int64_t copy_range(const File& from, std::uint64_t offset,
                          const File& to, std::uint64_t to_offset,
                          std::size_t length) const override {
    const Setting& setting = fault_.setting();
    const std::uint64_t at = setting.at;
    const std::string& content = setting.content;
    bool covers = setting.target == Target::copy && at >= to_offset &&
                  at - to_offset < length &&
                  content.size() <= length - (at - to_offset);
    if (covers) {
      // The bytes that the copy would carry there, from the file it copies.
      std::string bytes(content.size(), '\0');
      covers = FileCalls::read_at(from, offset + (at - to_offset), bytes) ==
                   static_cast<std::int64_t>(bytes.size()) &&
               bytes == content;
    }
    // The file copied into has its name: it is the image's at its turn.
    if (!covers || !fault_.hit(false)) {
      return FileCalls::copy_range(from, offset, to, to_offset, length);
    }
    if (fault_.is_short()) {
      return FileCalls::copy_range(from, offset, to, to_offset, half(length));
    }
    errno = fault_.error();
    return -1;
  }

  File create(const std::string& name) const override {
    if (!fails_creating(name, false)) return FileCalls::create(name);
    errno = fault_.error();
    return File();
  }

  File create_unnamed(const std::string& name) const override {
    if (!fails_creating(name, true)) return FileCalls::create_unnamed(name);
    errno = fault_.error();
    return File();
  }

  bool link(const File& file, const std::string& name) const override {
    if (fault_.setting().target != Target::link ||
        fault_.setting().image != name || !fault_.hit(true)) {
      return FileCalls::link(file, name);
    }
    errno = fault_.error();
    return false;
  }

 private:
  bool fails_creating(const std::string& name, bool unnamed) const {
    return fault_.setting().target == Target::create &&
           fault_.setting().image == name && fault_.hit(unnamed);
  }

  Fault& fault_;
};

// The allocations and decoders that the extraction announces.
InjectedFaults announced_faults(Fault& fault, int workers) {
  InjectedFaults faults;
  faults.workers = workers;
  const Setting& setting = fault.setting();
  if (setting.target == Target::decoder) {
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
          {"copy", Target::copy},     {"none", Target::none}};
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
  const crau::FaultyFileCalls calls(fault);
  crau::set_injected_faults(&injected);
  crau::set_file_calls(&calls);

  // What crau-unpack's main() does.
  crau::set_up_process();
  crau::Console console;
  int status = 1;
  try {
    status = crau::run(crau::parse_command_line(count, words.data()), console);
  } catch (const std::exception& failure) {
    crau::report_failure(failure, console);
  }
  crau::set_file_calls(nullptr);
  crau::set_injected_faults(nullptr);
  return status;
}
