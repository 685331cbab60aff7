/*
 * Sorts the words into a run mode by word 1 and the word count, taking the path by position alone.
 */
#include "cli/command_line.h"

namespace crau {

CommandLine parse_command_line(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  CommandLine result;
  // Set before the option is looked at, so help modes carry it too: "-d boot" gives show_help with
  // file "boot".
  if (n >= 2 && n <= 4) result.file = words[n - 1];
  if (n <= 1) return result;

  const std::string& option = words[1];
  if (option == "-h" || option == "--help") {
    result.mode = RunMode::show_help;
  } else if (option == "-d") {
    result.mode = n == 4 ? RunMode::extract_named : RunMode::show_help;
    if (n == 4) result.file_name = words[2];
  } else if (option == "-l") {
    result.mode = n == 3 ? RunMode::list_names : RunMode::show_help;
  } else {
    result.mode = n == 2 ? RunMode::extract_all : RunMode::check_only;
  }
  return result;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  return parse_command_line(std::vector<std::string>(argv, argv + argc));
}

}  // namespace crau
