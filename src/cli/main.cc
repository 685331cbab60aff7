#include <malloc.h>

#include <csignal>
#include <exception>

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/run.h"
#include "extract/memory_sizes.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output, or an image file over the file size
  // limit, is reported as a failed write rather than killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // The extraction's threads share a few heaps: each one that malloc adds
  // reserves 64 MiB of address space.
  mallopt(M_ARENA_MAX, crau::kMallocArenas);
  crau::reserve_standard_descriptors();
  crau::Console console;
  try {
    return crau::run(crau::parse_command_line(argc, argv), console);
  } catch (const std::exception& failure) {
    crau::report_failure(failure, console);
    return 1;
  }
}
