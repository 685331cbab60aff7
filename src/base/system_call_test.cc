/*
 * Runs write_all() against real pipes under the conditions that cut a write short: signals, a full
 * non-blocking pipe and a closed read end. Where data flows, a reader thread drains the pipe until
 * end of file, so the write end has to be closed before that thread is joined.
 */
#include "base/system_call.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace crau {
namespace {

// A handler that does nothing still interrupts a blocked call, which SIG_IGN would not.
void ignore_signal(int) {}

// A signal handler installed without SA_RESTART, as the tool may run under
// one, makes blocked writes and reads return early: short or with EINTR.
TEST(WriteAll, WritesEverythingThroughShortWritesAndSignals) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &old_action), 0);
  // First after 1000 microseconds, then every 1000.
  const itimerval every_millisecond{{0, 1000}, {0, 1000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_millisecond, nullptr), 0);

  // 4 MiB, far more than a pipe holds by default, so the writer blocks again and again.
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The pattern shifts by one every 4096 bytes, so a lost or repeated block shows: byte 0 is 0,
    // byte 4096 is 28673 mod 256 = 1.
    bytes[i] = static_cast<char>(i * 7 + i / 4096);
  }
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (;;) {
      const ssize_t got = retry_interrupted(
          [&] { return ::read(pipe_fds[0], buffer, sizeof buffer); });
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  const std::size_t written = write_all(pipe_fds[1], bytes);
  ::close(pipe_fds[1]);
  reader.join();
  // A zero timer is disarmed. This comes before the old action is put back, as SIGALRM's default
  // action ends the process.
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old_action, nullptr);
  ::close(pipe_fds[0]);

  EXPECT_EQ(written, bytes.size());
  // Not EXPECT_EQ, which would print megabytes on a mismatch.
  EXPECT_TRUE(received == bytes) << received.size() << " bytes received";
}

// A pipe set non-blocking by whoever shares it fills up: the write waits for
// the reader instead of failing with EAGAIN.
TEST(WriteAll, WaitsForANonBlockingPipeToDrain) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Only the write end is non-blocking; the reader's read() still waits for data.
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string bytes(1 << 20, 'x');
  std::size_t received = 0;
  std::thread reader([&] {
    // Gives the writer time to fill the pipe and meet EAGAIN before anything is drained.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buffer[4096];
    for (;;) {
      const ssize_t got = retry_interrupted(
          [&] { return ::read(pipe_fds[0], buffer, sizeof buffer); });
      if (got <= 0) break;
      received += static_cast<std::size_t>(got);
    }
  });
  const std::size_t written = write_all(pipe_fds[1], bytes);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(received, bytes.size());
}

TEST(WriteAll, ReturnsWhatWentBeforeAFailure) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  // Without this the write would raise SIGPIPE and end the test process instead of returning
  // EPIPE.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
  const std::size_t written = write_all(pipe_fds[1], "bytes");
  // Saved at once, since the calls below may change errno.
  const int error = errno;
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ::close(pipe_fds[1]);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(error, EPIPE);
}

}  // namespace
}  // namespace crau
