/*
 * Sets up the process, runs the parsed command line, and turns a standard exception into a
 * diagnostic and status 1.
 */
#include <exception>

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  crau::set_up_process();
  crau::Console console;
  try {
    return crau::run(crau::parse_command_line(argc, argv), console);
  } catch (const std::exception& failure) {
    crau::report_failure(failure, console);
    return 1;
  }
}
