#ifndef CRAU_TESTS_TOOL_RUNNER_H_
#define CRAU_TESTS_TOOL_RUNNER_H_

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/temp_file.h"

namespace crau::testing {

// How the tool's standard output or error is connected.
enum class Stream {
  pipe,         // captured through a pipe
  closed,       // the descriptor is closed
  broken_pipe,  // a pipe whose reading end is already closed
  terminal,     // the slave side of a pseudo-terminal, captured from the master
};

// A limit set with setrlimit(2) in the child before it runs the tool: RLIMIT_
// NOFILE, RLIMIT_AS, RLIMIT_FSIZE and the like. Without `hard` the hard limit
// stays as the test has it. A file size limit sends SIGXFSZ, which kills the
// tool unless it is ignored.
struct ResourceLimit {
  int resource;
  rlim_t soft;
  std::optional<rlim_t> hard;
};

struct RunOptions {
  std::string cwd;  // working directory; empty: the test's own
  Stream out = Stream::pipe;
  Stream err = Stream::pipe;
  std::vector<ResourceLimit> limits = {};
  // Runs the tool on the first CPU the test may use alone, where it
  // extracts one partition after the other on its main thread.
  bool one_cpu = false;
  // With one_cpu, which of the CPUs the test may use: the nth, counted
  // round; runs side by side on one CPU each need not take turns.
  int nth_cpu = 0;
  // The longest that the tool may go without output before the test gives
  // up on it; a long extraction under an emulator takes minutes.
  int quiet_seconds = 60;
  // A cgroup directory (v1 or v2) that the tool's process joins before it
  // starts; empty: the test's own.
  std::string cgroup = {};
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that killed it, if any
  std::string out;  // what reached standard output
  std::string err;  // what reached standard error
};

// Runs the built crau-unpack with `args` as words 1 and up (word 0 is the
// program's path), standard input closed. Fails the test on a harness error,
// such as a limit that cannot be set (a soft limit above the hard one, a hard
// limit raised without the privilege).
RunResult run_tool(const std::vector<std::string>& args,
                   const RunOptions& options = {});

bool file_exists(const std::string& path);

// The words that run the built executable `program` with `args`: in a cross
// build, the emulator's (CRAU_TARGET_EMULATOR, which runs the test itself)
// come first, since the kernel runs only the machine's own executables.
std::vector<std::string> command_of(const std::string& program,
                                    const std::vector<std::string>& args);

// Path of the built executable and of the sample archive.
std::string tool_path();
std::string sample_path();

// What standard output shows of a run on `archive`: the start message and
// the empty line after it; the empty line before the end message and its
// line; the line of a partition being extracted.
std::string start_text(const std::string& archive);
std::string end_text(const std::string& archive);
std::string progress(const std::string& partition);

// A run that succeeded: status 0, `out` on standard output, nothing on
// standard error.
void expect_success(const RunResult& r, const std::string& out);

// A run that ended with a failure: `out` is all that reached standard output
// (the start message and whatever came before the failure, no end message),
// status 1, and one diagnostic line "crau-unpack: ..." that contains each of
// `parts`.
void expect_failure(const RunResult& r, const std::string& out,
                    const std::vector<std::string>& parts);

}  // namespace crau::testing

#endif  // CRAU_TESTS_TOOL_RUNNER_H_
