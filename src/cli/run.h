#ifndef CRAU_CLI_RUN_H_
#define CRAU_CLI_RUN_H_

#include <exception>

#include "cli/command_line.h"
#include "cli/console.h"

namespace crau {

// Carries out one run: the help text, or the start message, the archive's
// header and manifest, every partition checked and then acted on by mode,
// and the end message. Returns the exit status of a completed run (0).
// Throws whatever fails; the caller reports it.
int run(const CommandLine& command_line, Console& console);

// The one diagnostic line for a failure that ended the run, written to
// standard error: "crau-unpack: <what failed>".
void report_failure(const std::exception& failure, Console& console);

// Sets the process up for a run, before anything else: the signals that
// would kill it on a failed write ignored, malloc's heaps, the standard
// descriptors.
void set_up_process();

}  // namespace crau

#endif  // CRAU_CLI_RUN_H_
