// Image files that the platform will not let the tool create or write (a
// directory or a dangling link in the way, a removed working directory, a
// full disk, a file size limit), and images that are not regular files (a
// FIFO, a link to standard output), where nothing written can be cut back.
// Every case runs the real executable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_helpers.h"
#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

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

}  // namespace
}  // namespace crau::testing
