#ifndef CRAU_CLI_COMMAND_LINE_H_
#define CRAU_CLI_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

namespace crau {

enum class RunMode {
  show_help,
  extract_all,
  list_names,
  extract_named,
  check_only
};

struct CommandLine {
  RunMode mode = RunMode::show_help;
  std::string file;  // archive path, unchanged; may be empty
  std::optional<std::string>
      file_name;  // the partition name, extract_named only
};

// Reads the words of the command line (word 0, the program name, first).
// Only word 1 is ever an option ("-h", "--help", "-d", "-l", compared
// exactly); the archive path is the last word of 2 to 4 words. Never fails.
CommandLine parse_command_line(const std::vector<std::string>& words);
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace crau

#endif  // CRAU_CLI_COMMAND_LINE_H_
