// Faults of the platform around a run (files that cannot be created or
// written, archives that cannot be read, standard streams that refuse
// output), hostile sizes in the archive, and partition names shown on a
// terminal. Every case runs the real executable.

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/header.h"
#include "extract/engine.h"
#include "rebuild/check.h"
#include "rebuild/operation_data.h"
#include "rebuild/sha256.h"
#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The largest inputs (the decompression bomb, millions of extents, hundreds
// of thousands of operations) show their faults at a tenth of their size as
// well; the sanitizer build, where they are slowest, takes that size.
#ifdef CRAU_SMALL_TEST_INPUTS
constexpr std::uint64_t kLargeInputDivisor = 10;
#else
constexpr std::uint64_t kLargeInputDivisor = 1;
#endif

// The file at `path` holds exactly `content`; told by size and equality, so
// that a large image that differs does not flood the log.
void expect_file(const std::string& path, const std::string& content) {
  const std::string bytes = read_file(path).value_or("");
  EXPECT_EQ(bytes.size(), content.size()) << path;
  EXPECT_TRUE(bytes == content) << path << " differs from the expected image";
}

std::string sha256_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Sha256 digest;
  std::vector<char> buffer(std::size_t{1} << 20);
  ssize_t got;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
    digest.update({buffer.data(), static_cast<std::size_t>(got)});
  }
  ::close(fd);
  return digest.finish();
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0
             ? static_cast<std::uint64_t>(st.st_size)
             : 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs `on_timeout` on its own thread if it has not been dismissed (by
// destruction) within `seconds`: it unblocks a tool that would otherwise
// wait forever on a FIFO, so that a fault shows as a failed test, not a hang.
class Watchdog {
 public:
  Watchdog(int seconds, std::function<void()> on_timeout)
      : thread_([this, seconds, action = std::move(on_timeout)] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, std::chrono::seconds(seconds),
                                 [this] { return dismissed_; })) {
            fired_ = true;
            action();
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      dismissed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() {
    const std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool dismissed_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// An archive of three partitions, the middle one of several xz operations,
// so that a failure there comes after one complete image and in the middle
// of decoding work.
struct ThreePartitions {
  std::string first = test_image(10000, 1);
  std::string middle = test_image(2 << 20, 2);
  std::string last = test_image(5000, 3);
  std::string bytes;

  explicit ThreePartitions(const std::string& middle_name = "boot") {
    ArchiveBuilder builder;
    builder.partition("first", first, InstallOperation::REPLACE, 4096)
        .partition(middle_name, middle, InstallOperation::REPLACE_XZ, 256 << 10)
        .partition("last", last);
    bytes = builder.build();
  }
};

// ---------------------------------------------------------------------------
// Image files that cannot be created or written.

TEST(FaultImageFile, CreationFailureEndsTheRun) {
  struct Case {
    const char* name;
    std::string partition;  // name of the partition whose image fails
    std::function<void(const std::string& image)> prepare;
    std::vector<std::string> needles;
    // What the failing image's path is left as.
    std::function<bool(const std::string& image)> left_as;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"a directory of that name",
       "boot",
       [](const std::string& image) {
         ASSERT_EQ(::mkdir(image.c_str(), 0755), 0);
       },
       {"boot.img", "Is a directory"},
       [](const std::string& image) {
         return is_directory(image) && list_dir(image).empty();
       }},
      {"a dangling link into a missing directory",
       "boot",
       [](const std::string& image) {
         ASSERT_EQ(::symlink("missing/boot.img", image.c_str()), 0);
       },
       {"boot.img", "No such file or directory"},
       [](const std::string& image) { return is_symlink(image); }},
      {"a name too long for the file system",
       long_name,
       [](const std::string&) {},
       {long_name + ".img", "File name too long"},
       [](const std::string& image) { return !file_exists(image); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreePartitions archive(c.partition);
    TempDir store;
    TempDir work;
    write_file(store / "update.bin", archive.bytes);
    const std::string image = work / (c.partition + ".img");
    c.prepare(image);

    const RunResult r = run_tool({store / "update.bin"}, {.cwd = work.path()});

    expect_failure(r,
                   start_text(store / "update.bin") + progress("first") +
                       progress(c.partition),
                   c.needles);
    expect_file(work / "first.img", archive.first);
    EXPECT_TRUE(c.left_as(image));
    EXPECT_FALSE(file_exists(work / "last.img"));
    EXPECT_FALSE(file_exists(work / "missing"));
    EXPECT_EQ(list_dir(work.path()).size(), file_exists(image) ? 2u : 1u);
  }
}

// The working directory is removed while the tool runs in it (here: before
// it starts, inherited from the test): no file can be created there, also
// for root.
TEST(FaultImageFile, RemovedWorkingDirectory) {
  const ThreePartitions archive;
  TempDir store;
  write_file(store / "update.bin", archive.bytes);
  const std::string gone = store / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);

  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  const RunResult r = run_tool({store / "update.bin"});
  ASSERT_EQ(::fchdir(here), 0);
  ::close(here);

  expect_failure(r, start_text(store / "update.bin") + progress("first"),
                 {"first.img", "No such file or directory"});
  EXPECT_EQ(list_dir(store.path()), std::set<std::string>{"update.bin"});
}

// The image name leads to /dev/full: every write fails with ENOSPC, as on a
// full disk.
TEST(FaultImageFile, DiskFullIsASystemFailure) {
  const ThreePartitions archive;
  TempDir store;
  TempDir work;
  write_file(store / "update.bin", archive.bytes);
  ASSERT_EQ(::symlink("/dev/full", (work / "boot.img").c_str()), 0);

  const RunResult r = run_tool({store / "update.bin"}, {.cwd = work.path()});

  expect_failure(
      r,
      start_text(store / "update.bin") + progress("first") + progress("boot"),
      {"boot.img", "No space left on device"});
  expect_file(work / "first.img", archive.first);
  EXPECT_TRUE(is_symlink(work / "boot.img"));
  EXPECT_EQ(list_dir(work.path()),
            (std::set<std::string>{"boot.img", "first.img"}));
}

// Sets a limit on the size of files that the test process and its children
// write, and the disposition of SIGXFSZ, which the kernel sends with the EFBIG
// of a write past the limit; the tool inherits both. Undone at destruction.
class FileSizeLimit {
 public:
  FileSizeLimit(rlim_t bytes, void (*sigxfsz)(int)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, sigxfsz);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// Extracts a partition of four operations under a file size limit that has
// room for two operations' output and part of the third: the write that
// fails part-way leaves the image with the outputs of the operations before
// it, and nothing of the failing one.
void expect_failed_write_keeps_earlier_operations(void (*sigxfsz)(int)) {
  constexpr std::size_t kOp = 64 << 10;
  const std::string image = test_image(4 * kOp, 4);
  ArchiveBuilder builder;
  builder.partition("boot", image, InstallOperation::REPLACE_BZ, kOp)
      .partition("last", "x");
  TempDir store;
  TempDir work;
  write_file(store / "update.bin", builder.build());

  RunResult r;
  {
    const FileSizeLimit limit(2 * kOp + kOp / 3, sigxfsz);
    ASSERT_TRUE(limit.ok());
    r = run_tool({store / "update.bin"}, {.cwd = work.path()});
  }

  expect_failure(r, start_text(store / "update.bin") + progress("boot"),
                 {"boot.img", "File too large"});
  expect_file(work / "boot.img", image.substr(0, 2 * kOp));
  EXPECT_EQ(list_dir(work.path()), std::set<std::string>{"boot.img"});
}

TEST(FaultImageFile, FailedWriteKeepsTheEarlierOperations) {
  expect_failed_write_keeps_earlier_operations(SIG_IGN);
}

// The same under `ulimit -f` as a shell sets it, SIGXFSZ at its default
// action: the tool must not die of the signal.
TEST(FaultImageFile, FileSizeLimitIsAFailureNotASignal) {
  expect_failed_write_keeps_earlier_operations(SIG_DFL);
}

// ---------------------------------------------------------------------------
// Images that are not regular files, where nothing written can be cut back.

// Reads a FIFO on a thread of its own, as `xz < boot.img` started after the
// tool would: it opens the FIFO `delay` after it is made and reads until the
// writer closes it.
class FifoReader {
 public:
  FifoReader(const std::string& path, std::chrono::milliseconds delay) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    thread_ = std::thread([this, path, delay] { read_all(path, delay); });
  }
  ~FifoReader() { finish(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Once the tool has ended: reads what the FIFO still holds and returns all
  // that arrived.
  std::string finish() {
    if (thread_.joinable()) {
      const char byte = 's';
      if (::write(stop_[1], &byte, 1) != 1) ADD_FAILURE() << "stop";
      thread_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    return received_;
  }

 private:
  void read_all(const std::string& path, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    // Not blocking, so that a tool that never opens the FIFO cannot hang the
    // test; poll() reports a hang-up only once a writer has been there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << path;
      return;
    }
    for (;;) {
      pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      // No writer: it has come and gone, or the tool ended without one.
      if (got == 0) break;
      if (errno != EAGAIN && errno != EINTR) {
        ADD_FAILURE() << "cannot read " << path;
        break;
      }
    }
    ::close(fd);
  }

  int stop_[2] = {-1, -1};
  std::string received_;
  std::thread thread_;
};

// What "boot.img" is made in the working directory before the run.
enum class ImageTarget {
  fifo,         // a FIFO, whose reader comes only after the tool has started
  stdout_link,  // a symbolic link to /dev/stdout, which is a pipe
};

struct Delivered {
  RunResult run;
  std::string image;  // the bytes that reached boot.img
};

// Extracts `archive` (a single partition "boot") in `work` with boot.img as
// `target`.
Delivered extract_into(ImageTarget target, const std::string& archive,
                       const TempDir& work) {
  const std::string image = work / "boot.img";
  Delivered d;
  if (target == ImageTarget::fifo) {
    EXPECT_EQ(::mkfifo(image.c_str(), 0644), 0);
    FifoReader reader(image, std::chrono::milliseconds(200));
    d.run = run_tool({archive}, {.cwd = work.path()});
    d.image = reader.finish();
  } else {
    EXPECT_EQ(::symlink("/dev/stdout", image.c_str()), 0);
    d.run = run_tool({archive}, {.cwd = work.path()});
    // Standard output holds the messages with the image bytes among them:
    // written after the progress line, before the end message if any.
    const std::string head = start_text(archive) + progress("boot");
    if (d.run.out.starts_with(head)) {
      d.image = d.run.out.substr(head.size());
      d.run.out = head;
      if (d.image.ends_with(end_text(archive))) {
        d.image.resize(d.image.size() - end_text(archive).size());
        d.run.out += end_text(archive);
      }
    }
  }
  return d;
}

const ImageTarget kImageTargets[] = {ImageTarget::fifo,
                                     ImageTarget::stdout_link};

const char* target_name(ImageTarget target) {
  return target == ImageTarget::fifo ? "a FIFO with a later reader"
                                     : "a link to standard output, a pipe";
}

// Every operation's output arrives once, in order, whatever its type; the
// tool waits for the FIFO's reader instead of failing.
TEST(ImageNotARegularFile, ReceivesEveryOperationOnce) {
  const std::string outputs[] = {"first!", test_image(200000, 31),
                                 test_image(300000, 32), test_image(70000, 33)};
  ArchiveBuilder builder;
  PartitionUpdate& p = *builder.manifest().add_partitions();
  p.set_partition_name("boot");
  builder.operation(p, InstallOperation::REPLACE, outputs[0], 0, 1);
  builder.operation(p, InstallOperation::REPLACE_XZ, xz_compress(outputs[1]), 1,
                    1);
  builder.operation(p, InstallOperation::REPLACE_BZ, bzip2_compress(outputs[2]),
                    2, 1);
  builder.operation(p, InstallOperation::REPLACE, outputs[3], 3, 1);
  const std::string image = outputs[0] + outputs[1] + outputs[2] + outputs[3];
  p.mutable_new_partition_info()->set_hash(sha256_of(image));
  TempDir store;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build());

  for (const ImageTarget target : kImageTargets) {
    SCOPED_TRACE(target_name(target));
    TempDir work;
    const Delivered d = extract_into(target, archive, work);
    EXPECT_EQ(d.run.status, 0) << d.run.err;
    EXPECT_EQ(d.run.err, "");
    EXPECT_EQ(d.run.out,
              start_text(archive) + progress("boot") + end_text(archive));
    EXPECT_EQ(d.image.size(), image.size());
    EXPECT_TRUE(d.image == image);
    EXPECT_EQ(list_dir(work.path()), std::set<std::string>{"boot.img"});
  }
}

// An operation whose decoder rejects its data only at the end of the stream,
// after megabytes of output: none of that output reaches the image, which
// gets exactly the outputs of the operations before it.
TEST(ImageNotARegularFile, FailingOperationSendsNothingOfItsOutput) {
  std::string repeated(3 << 20, '\0');
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    repeated[i] = static_cast<char>('a' + i % 23);
  }
  const std::string xz = xz_compress(repeated);
  const std::string bz = bzip2_compress(test_image(2 << 20, 34));
  struct Case {
    const char* name;
    InstallOperation::Type type;
    std::string stored;
    const char* decoder;
  };
  const Case cases[] = {
      {"xz with a corrupt check", InstallOperation::REPLACE_XZ,
       flip_byte(xz, xz_index_start(xz) - 1), "xz"},
      // The stream's combined CRC fills the second-to-last byte.
      {"bzip2 with a corrupt stream CRC", InstallOperation::REPLACE_BZ,
       flip_byte(bz, bz.size() - 2), "bzip2"},
  };
  const std::string before[] = {"first!", test_image(100000, 35)};
  for (const Case& c : cases) {
    ArchiveBuilder builder;
    PartitionUpdate& p = *builder.manifest().add_partitions();
    p.set_partition_name("boot");
    p.mutable_new_partition_info()->set_hash(sha256_of("never compared"));
    builder.operation(p, InstallOperation::REPLACE, before[0], 0, 1);
    builder.operation(p, InstallOperation::REPLACE_XZ, xz_compress(before[1]),
                      1, 1);
    builder.operation(p, c.type, c.stored, 2, 1);
    builder.operation(p, InstallOperation::REPLACE, "never written", 3, 1);
    TempDir store;
    const std::string archive = store / "update.bin";
    write_file(archive, builder.build());

    for (const ImageTarget target : kImageTargets) {
      SCOPED_TRACE(std::string(c.name) + ", " + target_name(target));
      TempDir work;
      const Delivered d = extract_into(target, archive, work);
      expect_failure(d.run, start_text(archive) + progress("boot"),
                     {"\"boot\"", "operation 2", c.decoder});
      EXPECT_EQ(d.image.size(), before[0].size() + before[1].size());
      EXPECT_TRUE(d.image == before[0] + before[1]);
    }
  }
}

// ---------------------------------------------------------------------------
// Archives that cannot be read.

TEST(FaultArchive, UnusableArchiveEndsAfterTheStartMessage) {
  TempDir store;
  ASSERT_EQ(::mkfifo((store / "fifo").c_str(), 0644), 0);
  write_file(store / "plain", "CrAU");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> needles;
  };
  const Case cases[] = {
      {"a directory", store.path(), {store.path(), "Is a directory"}},
      // Reading a process's memory at address 0 fails with EIO, also for root.
      {"unreadable",
       "/proc/self/mem",
       {"/proc/self/mem", "Input/output error"}},
      {"below a plain file",
       store / "plain/update.bin",
       {store / "plain/update.bin", "Not a directory"}},
      // No writer: the FIFO reads as empty, which fails the magic check.
      {"a FIFO without a writer", store / "fifo", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    // A tool that waited for a writer gets one that leaves at once.
    const Watchdog watchdog(20, [&] {
      const int fd =
          ::open((store / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    const RunResult r = run_tool({c.path}, {.cwd = work.path()});
    expect_failure(r, start_text(c.path), c.needles);
    EXPECT_TRUE(list_dir(work.path()).empty());
  }
}

// A FIFO that holds a valid header, manifest and signature: everything up to
// the data blob reads, but a pipe has no read position for the data blob to
// start at.
TEST(FaultArchive, FifoHasNoReadPosition) {
  ArchiveBuilder builder;
  builder.partition("boot", test_image(1000, 5)).signature("signature");
  const std::string bytes = builder.build();
  const std::string head =
      bytes.substr(0, bytes.size() - builder.data().size());
  TempDir store;
  TempDir work;
  const std::string fifo = store / "update.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Held open for reading and writing by the test, so the bytes stay in the
  // pipe until the tool has read them; the tool reads no further than the
  // end of the signature, where they end.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()),
            static_cast<ssize_t>(head.size()));

  RunResult r;
  {
    // A tool that read on would wait forever: closing the writer ends that.
    Watchdog watchdog(20, [fd] { ::close(fd); });
    r = run_tool({fifo}, {.cwd = work.path()});
    if (!watchdog.fired()) ::close(fd);
  }

  expect_failure(r, start_text(fifo), {fifo, "read position"});
  EXPECT_TRUE(list_dir(work.path()).empty());
}

// A process whose whole environment is `bytes`, which end in a NUL: the
// environment strings are the pieces between NULs, empty ones included, so
// that /proc/PID/environ holds exactly `bytes` while the process lives. Like
// every file in procfs it reports a size of 0.
class EnvironHolder {
 public:
  explicit EnvironHolder(const std::string& bytes) {
    std::vector<char*> envp;
    for (std::size_t at = 0; at < bytes.size(); at = bytes.find('\0', at) + 1) {
      envp.push_back(const_cast<char*>(bytes.data() + at));
    }
    envp.push_back(nullptr);
    int input[2];
    int exec_check[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(exec_check, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // cat waits on standard input, the pipe, until the holder closes it.
      ::dup2(input[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      char* argv[] = {const_cast<char*>("cat"), nullptr};
      ::execve("/bin/cat", argv, envp.data());
      // The parent learns of the failed exec by this byte, or by the exit
      // status should even the write fail.
      const char failed = 'x';
      _exit(::write(exec_check[1], &failed, 1) == 1 ? 127 : 126);
    }
    ::close(input[0]);
    ::close(exec_check[1]);
    input_ = input[1];
    // End of file once the exec has closed the child's end: the new
    // environment is in place.
    char byte;
    started_ = pid_ > 0 && ::read(exec_check[0], &byte, 1) == 0;
    ::close(exec_check[0]);
  }
  ~EnvironHolder() {
    ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  EnvironHolder(const EnvironHolder&) = delete;
  EnvironHolder& operator=(const EnvironHolder&) = delete;

  bool started() const { return started_; }
  std::string path() const {
    return "/proc/" + std::to_string(pid_) + "/environ";
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool started_ = false;
};

// An archive in a file that reports a size of 0 but has content: the
// metadata signature is skipped, every operation's stored data is read, and
// reads stop where the file really ends.
TEST(ArchiveSizeNotItsEnd, ProcfsFileIsReadToItsRealEnd) {
  const std::string images[] = {test_image(40000, 36), test_image(50000, 37),
                                test_image(30000, 38)};
  ArchiveBuilder builder;
  builder.signature("metadata signature");
  PartitionUpdate& boot = *builder.manifest().add_partitions();
  boot.set_partition_name("boot");
  builder.operation(boot, InstallOperation::REPLACE, images[0], 0, 10);
  builder.operation(boot, InstallOperation::REPLACE_XZ, xz_compress(images[1]),
                    10, 13);
  builder.operation(boot, InstallOperation::REPLACE_BZ,
                    bzip2_compress(images[2]), 23, 8);
  const std::string boot_image = images[0] + images[1] + images[2];
  boot.mutable_new_partition_info()->set_hash(sha256_of(boot_image));
  // Stored data announced far past the end: from the first image's second
  // half to the end of the file, which is the NUL that ends the environment.
  const std::string tail_image = images[0].substr(20000) +
                                 builder.data().substr(images[0].size()) +
                                 std::string(1, '\0');
  PartitionUpdate& tail = *builder.manifest().add_partitions();
  tail.set_partition_name("tail");
  tail.mutable_new_partition_info()->set_hash(sha256_of(tail_image));
  InstallOperation& op = *tail.add_operations();
  op.set_type(InstallOperation::REPLACE);
  op.set_data_offset(20000);
  op.set_data_length(kMax32);
  op.set_data_sha256_hash(sha256_of(tail_image));
  Extent& extent = *op.add_dst_extents();
  extent.set_start_block(0);
  extent.set_num_blocks(1);

  const EnvironHolder holder(builder.build() + std::string(1, '\0'));
  ASSERT_TRUE(holder.started());
  const std::string archive = holder.path();
  ASSERT_EQ(file_size(archive), 0u);
  ASSERT_EQ(read_file(archive), builder.build() + std::string(1, '\0'));

  TempDir work;
  const RunResult listed = run_tool({"-l", archive}, {.cwd = work.path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            start_text(archive) + "boot\ntail\n" + end_text(archive));

  const RunResult r = run_tool({archive}, {.cwd = work.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, start_text(archive) + progress("boot") + progress("tail") +
                       end_text(archive));
  expect_file(work / "boot.img", boot_image);
  expect_file(work / "tail.img", tail_image);
}

// ---------------------------------------------------------------------------
// Standard streams that refuse what is written to them.

TEST(FaultStandardStreams, FailedWriteIsNeverSuccess) {
  TempDir store;
  ArchiveBuilder builder;
  builder.partition("boot", test_image(1000, 6));
  write_file(store / "update.bin", builder.build());
  const std::string archive = store / "update.bin";
  const std::string missing = store / "missing.bin";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stream out;
    Stream err;
  };
  const Case cases[] = {
      {"help, stdout closed", {"-h"}, Stream::closed, Stream::pipe},
      {"help, stdout a closed pipe", {"-h"}, Stream::broken_pipe, Stream::pipe},
      {"list, stdout closed", {"-l", archive}, Stream::closed, Stream::pipe},
      {"list, stdout a closed pipe",
       {"-l", archive},
       Stream::broken_pipe,
       Stream::pipe},
      {"extract, stdout closed", {archive}, Stream::closed, Stream::pipe},
      {"extract, stdout a closed pipe",
       {archive},
       Stream::broken_pipe,
       Stream::pipe},
      {"extract, both closed", {archive}, Stream::closed, Stream::closed},
      {"failure, stderr closed", {missing}, Stream::pipe, Stream::closed},
      {"failure, stderr a closed pipe",
       {missing},
       Stream::pipe,
       Stream::broken_pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const RunResult r =
        run_tool(c.args, {.cwd = work.path(), .out = c.out, .err = c.err});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    if (c.out == Stream::pipe) {
      EXPECT_EQ(r.out, start_text(missing));
    }
    if (c.err == Stream::pipe) {
      EXPECT_EQ(r.err.rfind("crau-unpack: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The run stops at its first message: nothing is extracted.
    EXPECT_TRUE(list_dir(work.path()).empty());
  }
}

// ---------------------------------------------------------------------------
// Hostile sizes.

// A manifest of two partitions with empty images, so that a run that reads it
// whole lists and extracts both without touching the data blob.
std::string two_empty_partitions() {
  DeltaArchiveManifest manifest;
  for (const char* name : {"boot", "vendor"}) {
    PartitionUpdate& p = *manifest.add_partitions();
    p.set_partition_name(name);
    p.mutable_new_partition_info()->set_hash(sha256_of(""));
  }
  return manifest.SerializePartialAsString();
}

TEST(HostileSizes, AnnouncedRegionsBeyondTheFile) {
  const std::string manifest = two_empty_partitions();
  const std::size_t m = manifest.size();
  struct Case {
    const char* name;
    std::uint64_t manifest_size;
    std::uint32_t signature_size;
    std::size_t kept;  // manifest bytes in the file
    bool decodes;
  };
  const Case cases[] = {
      {"sizes as stored", m, 0, m, true},
      {"manifest 2^64-1", kMax64, 0, m, true},
      {"manifest 2^64-1, signature 2^32-1", kMax64, kMax32, m, true},
      {"manifest 2^63", std::uint64_t{1} << 63, 7, m, true},
      {"manifest 2^64-24, so the sum wraps to 0", kMax64 - 23, 0, m, true},
      {"signature 2^32-1 of none", m, kMax32, m, true},
      {"manifest 2^64-1, file ends inside a partition", kMax64, 0, m - 3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    const std::string archive = store / "update.bin";
    write_file(archive, fixed_header(2, c.manifest_size, c.signature_size) +
                            manifest.substr(0, c.kept));
    TempDir work;
    const RunResult listed = run_tool({"-l", archive}, {.cwd = work.path()});
    const RunResult extracted = run_tool({archive}, {.cwd = work.path()});
    if (c.decodes) {
      EXPECT_EQ(listed.status, 0);
      EXPECT_EQ(listed.out,
                start_text(archive) + "boot\nvendor\n" + end_text(archive));
      EXPECT_EQ(extracted.status, 0);
      EXPECT_EQ(extracted.out, start_text(archive) + progress("boot") +
                                   progress("vendor") + end_text(archive));
      EXPECT_EQ(list_dir(work.path()),
                (std::set<std::string>{"boot.img", "vendor.img"}));
      EXPECT_EQ(file_size(work / "boot.img"), 0u);
    } else {
      expect_failure(listed, start_text(archive), {"manifest"});
      expect_failure(extracted, start_text(archive), {"manifest"});
      EXPECT_TRUE(list_dir(work.path()).empty());
    }
  }
}

TEST(HostileSizes, StoredDataPastTheEndOfTheFile) {
  const std::string data = test_image(1000, 7);
  const std::string xz = xz_compress(data);
  struct Case {
    const char* name;
    InstallOperation::Type type;
    std::string blob;  // the whole data blob
    std::uint32_t offset, length;
    std::string stored;  // what the digest in the manifest covers
    std::string image;   // the image expected
  };
  // Where `stored` is not what the file yields, the digest check fails.
  const Case cases[] = {
      {"offset and length 2^32-1", InstallOperation::REPLACE, data, kMax32,
       kMax32, "", ""},
      {"length 2^32-1 from the start", InstallOperation::REPLACE, data, 0,
       kMax32, data, data},
      {"length past the end", InstallOperation::REPLACE, data, 500, 1000,
       data.substr(500), data.substr(500)},
      {"length 2^32-1, digest of the announced length",
       InstallOperation::REPLACE, data, 0, kMax32, data + "x", ""},
      {"xz stream, length 2^32-1", InstallOperation::REPLACE_XZ, xz, 0, kMax32,
       xz, data},
      {"bzip2, nothing stored", InstallOperation::REPLACE_BZ, data, kMax32, 1,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    builder.add_data(c.blob);
    PartitionUpdate& p = *builder.manifest().add_partitions();
    p.set_partition_name("boot");
    p.mutable_new_partition_info()->set_hash(sha256_of(c.image));
    InstallOperation& op = *p.add_operations();
    op.set_type(c.type);
    op.set_data_offset(c.offset);
    op.set_data_length(c.length);
    op.set_data_sha256_hash(sha256_of(c.stored));
    const bool digest_matches = !c.image.empty() || c.stored.empty();
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive, builder.build());

    const RunResult r = run_tool({archive}, {.cwd = work.path()});

    if (digest_matches) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out,
                start_text(archive) + progress("boot") + end_text(archive));
      expect_file(work / "boot.img", c.image);
    } else {
      expect_failure(r, start_text(archive) + progress("boot"),
                     {std::string(kOperationHashMismatch)});
      EXPECT_EQ(file_size(work / "boot.img"), 0u);
    }
    EXPECT_EQ(list_dir(work.path()), std::set<std::string>{"boot.img"});
  }
}

// Compressed forms of `size` zero bytes, made without holding them.
std::string xz_of_zeros(std::uint64_t size) {
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_easy_encoder(&stream, 0, LZMA_CHECK_CRC64), LZMA_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<std::uint8_t> buffer(1 << 16);
  lzma_ret ret = LZMA_OK;
  while (ret != LZMA_STREAM_END) {
    if (stream.avail_in == 0 && size > 0) {
      const std::size_t n = std::min<std::uint64_t>(size, zeros.size());
      stream.next_in = reinterpret_cast<const std::uint8_t*>(zeros.data());
      stream.avail_in = n;
      size -= n;
    }
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    ret = lzma_code(&stream, size == 0 ? LZMA_FINISH : LZMA_RUN);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) break;
    out.append(reinterpret_cast<char*>(buffer.data()),
               buffer.size() - stream.avail_out);
  }
  lzma_end(&stream);
  EXPECT_EQ(ret, LZMA_STREAM_END);
  return out;
}

std::string bzip2_of_zeros(std::uint64_t size) {
  bz_stream stream{};
  EXPECT_EQ(BZ2_bzCompressInit(&stream, 9, 0, 0), BZ_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<char> buffer(1 << 16);
  int ret = BZ_RUN_OK;
  while (ret != BZ_STREAM_END) {
    if (stream.avail_in == 0 && size > 0) {
      const std::size_t n = std::min<std::uint64_t>(size, zeros.size());
      stream.next_in = zeros.data();
      stream.avail_in = static_cast<unsigned int>(n);
      size -= n;
    }
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<unsigned int>(buffer.size());
    const bool last = size == 0 && stream.avail_in == 0;
    ret = BZ2_bzCompress(&stream, last ? BZ_FINISH : BZ_RUN);
    if (ret < 0) break;
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  BZ2_bzCompressEnd(&stream);
  EXPECT_EQ(ret, BZ_STREAM_END);
  return out;
}

// One operation of well under 1 MiB of stored data whose output is 256 MiB
// (a tenth of it under the sanitizers): all of it reaches the image, which
// then passes its digest.
TEST(HostileSizes, DecompressionBombIsWrittenWhole) {
  // Whole MiB, as the digest below is taken.
  constexpr std::uint64_t kOutput = (256 / kLargeInputDivisor) << 20;
  std::string zeros_digest;
  {
    Sha256 digest;
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < kOutput; done += zeros.size()) {
      digest.update(zeros);
    }
    zeros_digest = digest.finish();
  }
  struct Case {
    const char* name;
    InstallOperation::Type type;
    std::string stored;
  };
  const Case cases[] = {
      {"xz", InstallOperation::REPLACE_XZ, xz_of_zeros(kOutput)},
      {"bzip2", InstallOperation::REPLACE_BZ, bzip2_of_zeros(kOutput)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.stored.size(), 1u << 20);
    ArchiveBuilder builder;
    PartitionUpdate& p = *builder.manifest().add_partitions();
    p.set_partition_name("bomb");
    p.mutable_new_partition_info()->set_hash(zeros_digest);
    builder.operation(p, c.type, c.stored, 0, kOutput / 4096);
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive, builder.build());

    const RunResult r = run_tool({archive}, {.cwd = work.path()});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              start_text(archive) + progress("bomb") + end_text(archive));
    EXPECT_EQ(file_size(work / "bomb.img"), kOutput);
    EXPECT_EQ(sha256_of_file(work / "bomb.img"), zeros_digest);
  }
}

// Unknown groups nested inside a partition: skipped where the nesting is
// modest; at any depth, decoded or refused with a diagnostic, never a crash.
TEST(HostileManifest, DeeplyNestedUnknownGroups) {
  struct Case {
    const char* name;
    int depth;
    bool must_decode;
  };
  const Case cases[] = {
      {"depth 50", 50, true},
      {"depth 100000", 100000, false},
      {"depth 3000000", 3000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string groups;
    groups.reserve(4 * static_cast<std::size_t>(c.depth));
    for (int i = 0; i < c.depth; ++i) groups += key(20, 3);
    for (int i = 0; i < c.depth; ++i) groups += key(20, 4);
    const std::string manifest =
        bytes_field(13, bytes_field(1, "boot") + groups) +
        bytes_field(13, bytes_field(1, "vendor"));
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive, ArchiveBuilder().build_with_manifest(manifest));

    const RunResult r = run_tool({"-l", archive}, {.cwd = work.path()});

    EXPECT_EQ(r.signal, 0);
    if (c.must_decode || r.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out,
                start_text(archive) + "boot\nvendor\n" + end_text(archive));
    } else {
      expect_failure(r, start_text(archive), {"manifest"});
    }
  }
}

// A manifest one byte larger than the tool decodes, all of it in the file,
// is refused before anything is listed.
TEST(HostileManifest, LargerThanTheDecodeLimit) {
  const std::string head = bytes_field(13, bytes_field(1, "boot"));
  const std::string tail = bytes_field(13, bytes_field(1, "vendor"));
  // An unknown top-level field of filler takes up the rest.
  const std::size_t room = kMaxManifestBytes + 1 - head.size() - tail.size();
  const std::size_t filler = room - key(99, 2).size() - varint(room).size();
  const std::string manifest =
      head + bytes_field(99, std::string(filler, 'f')) + tail;
  ASSERT_EQ(manifest.size(), kMaxManifestBytes + 1);
  TempDir store;
  TempDir work;
  const std::string archive = store / "update.bin";
  write_file(archive, ArchiveBuilder().build_with_manifest(manifest));

  const RunResult r = run_tool({archive}, {.cwd = work.path()});

  expect_failure(r, start_text(archive), {"manifest too large"});
  EXPECT_TRUE(list_dir(work.path()).empty());
}

TEST(HostileManifest, ThousandsOfPartitions) {
  constexpr int kCount = 2000;
  ArchiveBuilder builder;
  std::string names;
  std::string progress_lines;
  for (int i = 0; i < kCount; ++i) {
    // Appended, not "p" + std::to_string(i): GCC 12 at -O3 warns falsely
    // (-Wrestrict) about the insertion that the latter makes.
    std::string name = "p";
    name += std::to_string(i);
    builder.partition(name, name + " image");
    names += name + "\n";
    progress_lines += progress(name);
  }
  TempDir store;
  TempDir work;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build());

  const RunResult listed = run_tool({"-l", archive}, {.cwd = work.path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, start_text(archive) + names + end_text(archive));

  const RunResult extracted = run_tool({archive}, {.cwd = work.path()});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out,
            start_text(archive) + progress_lines + end_text(archive));
  EXPECT_EQ(list_dir(work.path()).size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(read_file(work / "p0.img"), "p0 image");
  EXPECT_EQ(read_file(work / "p1999.img"), "p1999 image");
}

// Raw wire data for one REPLACE operation of `stored` (at blob offset 0),
// with `extents` as its encoded dst_extents fields.
std::string replace_operation(std::string_view stored,
                              const std::string& extents) {
  return varint_field(1, 0) + varint_field(2, 0) +
         varint_field(3, stored.size()) + extents +
         bytes_field(8, sha256_of(stored));
}

// A manifest of one partition "boot" whose image is `image`, with `ops` as
// its encoded operations fields.
std::string one_partition(std::string_view image, const std::string& ops) {
  return bytes_field(13, bytes_field(1, "boot") +
                             bytes_field(7, bytes_field(2, sha256_of(image))) +
                             ops);
}

// Millions of extents, each encoded in 8 bytes: four million, a 32 MB
// manifest, or as many as the largest one that the tool decodes holds.
TEST(HostileManifest, MillionsOfExtents) {
  const std::uint64_t kExtents =
      std::min<std::uint64_t>(4'000'000, (kMaxManifestBytes - 256) / 8) /
      kLargeInputDivisor;
  ASSERT_GE(kExtents, 1'000'000u / kLargeInputDivisor);
  const std::string image = test_image(4096, 8);
  for (const bool gap : {false, true}) {
    SCOPED_TRACE(gap ? "a gap before the last extent" : "contiguous");
    std::string extents;
    extents.reserve(kExtents * 12);
    for (std::uint64_t i = 0; i < kExtents; ++i) {
      const std::uint64_t start = gap && i + 1 == kExtents ? i + 1 : i;
      extents += bytes_field(6, varint_field(1, start) + varint_field(2, 1));
    }
    ArchiveBuilder builder;
    builder.add_data(image);
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive,
               builder.build_with_manifest(one_partition(
                   image, bytes_field(8, replace_operation(image, extents)))));

    const RunResult r = run_tool({archive}, {.cwd = work.path()});

    if (gap) {
      expect_failure(r, start_text(archive), {std::string(kNotContiguous)});
      EXPECT_TRUE(list_dir(work.path()).empty());
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out,
                start_text(archive) + progress("boot") + end_text(archive));
      expect_file(work / "boot.img", image);
    }
  }
}

// Many operations in one partition, each with one byte of the same stored
// data.
TEST(HostileManifest, HundredsOfThousandsOfOperations) {
  // About 7 MB of manifest.
  constexpr std::uint64_t kOps = 150'000 / kLargeInputDivisor;
  std::string ops;
  ops.reserve(kOps * 48);
  for (std::uint64_t i = 0; i < kOps; ++i) {
    ops += bytes_field(
        8, replace_operation(
               "z", bytes_field(6, varint_field(1, i) + varint_field(2, 1))));
  }
  const std::string image(kOps, 'z');
  ArchiveBuilder builder;
  builder.add_data("z");
  TempDir store;
  TempDir work;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build_with_manifest(one_partition(image, ops)));

  const RunResult r = run_tool({archive}, {.cwd = work.path()});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, start_text(archive) + progress("boot") + end_text(archive));
  expect_file(work / "boot.img", image);
}

// ---------------------------------------------------------------------------
// Partition names on a terminal.

// The terminal's output processing turns "\n" into "\r\n"; undo it.
std::string from_terminal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Drops what the status line on a terminal's standard error writes during a
// long extraction: each "\r", text, "\033[K" (after from_terminal, so the
// "\r" starts no line break).
std::string without_status_line(std::string text) {
  for (std::size_t at; (at = text.find('\r')) != std::string::npos;) {
    const std::size_t end = text.find("\033[K", at);
    text.erase(at, end == std::string::npos ? 1 : end + 3 - at);
  }
  return text;
}

// Whether `text` holds a control character other than the line break: a byte
// 0x00-0x1F or 0x7F, or U+0080 to U+009F in UTF-8 (C2 80 to C2 9F).
bool has_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

struct ShownName {
  std::string raw;
  std::string on_terminal;
};

const std::vector<ShownName>& shown_names() {
  static const std::vector<ShownName> names = {
      {"\x1b]0;x\x07", "?]0;x?"},
      {"\x1b[2J\x1b[31mred", "?[2J?[31mred"},
      {"a\x01"
       "b\x1f\x7f",
       "a?b??"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"\tcr\r", "?cr?"},
      {"c1\xc2\x80\xc2\x85\xc2\x9f", "c1???"},
      // Bidirectional overrides and isolates, which reorder what follows.
      {"txt.\xe2\x80\xae"
       "gpj",
       "txt.?gpj"},
      {"\xe2\x81\xa7x\xe2\x81\xa9\xe2\x80\xaay\xe2\x80\xac", "?x??y?"},
      // Not control characters: shown as they are.
      {"系统\xc2\xa0é…", "系统\xc2\xa0é…"},
      {"plain", "plain"},
  };
  return names;
}

TEST(TerminalNames, ListedNames) {
  ArchiveBuilder builder;
  std::string raw_lines;
  std::string terminal_lines;
  for (const ShownName& name : shown_names()) {
    builder.partition(name.raw, "");
    raw_lines += name.raw + "\n";
    terminal_lines += name.on_terminal + "\n";
  }
  TempDir store;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build());
  const std::string frame_start = start_text(archive);
  const std::string frame_end = end_text(archive);

  const RunResult piped = run_tool({"-l", archive});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, frame_start + raw_lines + frame_end);

  const RunResult shown =
      run_tool({"-l", archive}, {.cwd = "", .out = Stream::terminal});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(from_terminal(shown.out), frame_start + terminal_lines + frame_end);
  EXPECT_FALSE(has_control(from_terminal(shown.out)));
}

// The progress line follows standard output, the diagnostic standard error,
// each by whether its own stream is a terminal; the image files keep the raw
// names.
TEST(TerminalNames, ProgressLineAndDiagnostic) {
  const std::string good = "\x1b[2J\xc2\x9bgood";
  const std::string good_shown = "?[2J?good";
  const std::string bad = "bad\x1b]0;x\x07";
  const std::string bad_shown = "bad?]0;x?";
  const std::string image = test_image(3000, 9);
  ArchiveBuilder builder;
  builder.partition(good, image).partition(bad, image);
  builder.last_partition().mutable_new_partition_info()->set_hash(
      sha256_of("other"));
  TempDir store;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build());

  struct Case {
    const char* name;
    Stream out, err;
  };
  const Case cases[] = {
      {"both pipes", Stream::pipe, Stream::pipe},
      {"both terminals", Stream::terminal, Stream::terminal},
      {"stdout a terminal", Stream::terminal, Stream::pipe},
      {"stderr a terminal", Stream::pipe, Stream::terminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const RunResult r =
        run_tool({archive}, {.cwd = work.path(), .out = c.out, .err = c.err});
    const bool out_tty = c.out == Stream::terminal;
    const bool err_tty = c.err == Stream::terminal;

    RunResult seen = r;
    seen.out = out_tty ? from_terminal(r.out) : r.out;
    seen.err = err_tty ? without_status_line(from_terminal(r.err)) : r.err;
    expect_failure(
        seen,
        start_text(archive) + progress(out_tty ? good_shown : good) +
            progress(out_tty ? bad_shown : bad),
        {std::string(kPartitionHashMismatch), err_tty ? bad_shown : bad});
    EXPECT_FALSE(out_tty && has_control(seen.out));
    EXPECT_FALSE(err_tty && has_control(seen.err));
    expect_file(work / (good + ".img"), image);
    expect_file(work / (bad + ".img"), image);
    EXPECT_EQ(list_dir(work.path()).size(), 2u);
  }
}

}  // namespace
}  // namespace crau::testing
