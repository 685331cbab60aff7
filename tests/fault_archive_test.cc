// Archives that cannot be read (a directory, an unreadable file, a path
// below a plain file, a FIFO with or without a writer), and an archive in a
// file whose reported size is not where it ends. Every case runs the real
// executable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_helpers.h"
#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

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

}  // namespace
}  // namespace crau::testing
