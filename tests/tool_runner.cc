/*
 * Runs an executable in a forked child with chosen output connections, limits, CPU, cgroup and
 * working directory, and returns its exit status or signal with the captured text. Everything the
 * child needs is built before the fork, and the child applies it in a fixed order before exec. The
 * parent then closes its copies of the child's ends, reads until the outputs end, and only then
 * reaps the child. The remaining helpers build the expected messages and compare a finished result
 * with them.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace crau::testing {
namespace {

// The child's exit status when a limit cannot be set; the tool exits 0 or 1.
constexpr int kCannotLimit = 125;

struct Channel {
  int parent = -1;  // what the test reads, or -1
  int child = -1;   // what the tool gets as its descriptor, or -1 (closed)
};

// A parent of -1 means there is nothing to capture, so drain skips that channel. The close-on-exec
// flags keep these descriptors out of the tool, while the copies that dup2 makes at 1 and 2 lack
// the flag and survive exec.
Channel make_channel(Stream stream) {
  Channel c;
  int fds[2];
  switch (stream) {
    case Stream::pipe:
      if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
      c.parent = fds[0];
      c.child = fds[1];
      break;
    case Stream::broken_pipe:
      // With the only reading end closed, the tool's writes raise SIGPIPE, or fail with EPIPE if
      // it ignores that signal.
      if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
      ::close(fds[0]);
      c.child = fds[1];
      break;
    case Stream::terminal: {
      int master, slave;
      // Null settings leave the terminal's defaults, which on Linux turn a written "\n" into
      // "\r\n" in the text read from the master.
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty";
      }
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
      c.parent = master;
      c.child = slave;
      break;
    }
    case Stream::closed:
      break;
  }
  return c;
}

// Reads both channels until each reaches its end.
void drain(Channel& out, Channel& err, std::string& out_text,
           std::string& err_text, int quiet_seconds) {
  std::vector<std::pair<int, std::string*>> open;
  if (out.parent >= 0) open.push_back({out.parent, &out_text});
  if (err.parent >= 0) open.push_back({err.parent, &err_text});
  // Both channels are polled together, because a tool blocked on one full pipe would never finish
  // the other. The quiet time starts afresh with each poll, so it bounds a silence and not the
  // whole run.
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const auto& [fd, text] : open) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), quiet_seconds * 1000) <= 0) {
      ADD_FAILURE() << "tool produced no output for " << quiet_seconds << " s";
      break;
    }
    // Going backwards keeps fds[i] and open[i] paired: erasing entry i shifts only entries already
    // handled.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        open[i].second->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of a pipe, or EIO from a terminal master once the slave is gone.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace

RunResult run_tool(const std::vector<std::string>& args,
                   const RunOptions& options) {
  Channel out = make_channel(options.out);
  Channel err = make_channel(options.err);
  const std::vector<std::string> words = command_of(tool_path(), args);
  std::vector<char*> argv;
  // The pointers refer into `words`, which must stay unchanged until the exec.
  for (const auto& a : words) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Worked out before the fork: the child only makes system calls.
  std::vector<std::pair<int, rlimit>> limits;
  // setrlimit sets both values at once, so the present hard limit is fetched to fill in for a
  // missing `hard`.
  for (const ResourceLimit& limit : options.limits) {
    rlimit now{};
    if (::getrlimit(limit.resource, &now) != 0) {
      ADD_FAILURE() << "getrlimit " << limit.resource;
    }
    limits.push_back(
        {limit.resource, {limit.soft, limit.hard.value_or(now.rlim_max)}});
  }

  cpu_set_t one_cpu;
  CPU_ZERO(&one_cpu);
  if (options.one_cpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      ADD_FAILURE() << "sched_getaffinity";
    }
    const int count = CPU_COUNT(&allowed);
    // `skip` drops only on allowed CPUs. With CPUs 2, 3 and 6 allowed and nth_cpu 4, it starts at
    // 4 % 3 = 1, passes over CPU 2 and picks CPU 3.
    int skip = count > 0 ? options.nth_cpu % count : 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed) && skip-- == 0) {
        CPU_SET(cpu, &one_cpu);
        break;
      }
    }
  }

  const std::string cgroup_procs =
      options.cgroup.empty() ? "" : options.cgroup + "/cgroup.procs";

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Joining the cgroup comes before the limits, since a low RLIMIT_NOFILE could make this open
    // fail. _exit leaves the test's exit handlers and copied stdio buffers alone.
    if (!cgroup_procs.empty()) {
      // "0" moves the process that writes it.
      const int procs = ::open(cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, "0", 1) != 1) _exit(kCannotLimit);
      ::close(procs);
    }
    if (options.one_cpu &&
        ::sched_setaffinity(0, sizeof one_cpu, &one_cpu) != 0) {
      _exit(kCannotLimit);
    }
    for (const auto& [resource, value] : limits) {
      if (::setrlimit(resource, &value) != 0) _exit(kCannotLimit);
    }
    // Only a session leader can take a controlling terminal, hence setsid first. If both outputs
    // are terminals, they are separate ones and standard output's is taken.
    if (options.out == Stream::terminal || options.err == Stream::terminal) {
      ::setsid();
      const int tty = options.out == Stream::terminal ? out.child : err.child;
      ::ioctl(tty, TIOCSCTTY, 0);
    }
    // This precedes the exec, so a relative program path is resolved against the new directory.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    ::close(0);
    if (out.child >= 0)
      ::dup2(out.child, 1);
    else
      ::close(1);
    if (err.child >= 0)
      ::dup2(err.child, 2);
    else
      ::close(2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent holds a writing end, drain would never see the end of that channel.
  if (out.child >= 0) ::close(out.child);
  if (err.child >= 0) ::close(err.child);

  RunResult result;
  drain(out, err, result.out, result.err, options.quiet_seconds);
  if (out.parent >= 0) ::close(out.parent);
  if (err.parent >= 0) ::close(err.parent);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Just one field changes: a normal exit leaves signal at 0, a killing signal leaves status at
  // -1.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  if ((!limits.empty() || !cgroup_procs.empty()) &&
      result.status == kCannotLimit) {
    ADD_FAILURE() << "the child could not set its resource limits";
  }
  return result;
}

// lstat does not follow links, so a dangling symbolic link counts as existing; any lstat error
// counts as absent.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> command_of(const std::string& program,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> words;
#ifdef CRAU_TARGET_EMULATOR
  // The macro becomes a single word, not split at spaces.
  words.push_back(CRAU_TARGET_EMULATOR);
#endif
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::string tool_path() { return CRAU_UNPACK_PATH; }
std::string sample_path() { return CRAU_SAMPLE_PATH; }

// A run extracting one partition is expected to print start_text, progress and end_text joined;
// the leading "\n" of end_text makes the empty line before the last message.
std::string start_text(const std::string& archive) {
  return "开始解析" + archive + "文件……\n\n";
}

std::string end_text(const std::string& archive) {
  return "\n解析" + archive + "文件完成。\n";
}

std::string progress(const std::string& partition) {
  return "正在提取" + partition + "……\n";
}

void expect_success(const RunResult& r, const std::string& out) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
}

void expect_failure(const RunResult& r, const std::string& out,
                    const std::vector<std::string>& parts) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out);
  EXPECT_TRUE(r.err.starts_with("crau-unpack: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  // One newline in all, together with the ending checked above, means exactly one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const std::string& part : parts) {
    EXPECT_NE(r.err.find(part), std::string::npos)
        << "diagnostic without \"" << part << "\": " << r.err;
  }
}

}  // namespace crau::testing
