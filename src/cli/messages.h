#ifndef CRAU_CLI_MESSAGES_H_
#define CRAU_CLI_MESSAGES_H_

#include <string>
#include <string_view>

namespace crau {

inline constexpr std::string_view kProgramName = "crau-unpack";

// The console texts, UTF-8. Each is printed followed by one line break; the
// start message ends, and the end message begins, with a line break of its
// own, and the help text is six lines already ended.
std::string help_text(std::string_view file);
std::string start_message(std::string_view file);
std::string end_message(std::string_view file);
std::string progress_message(std::string_view partition_name);

}  // namespace crau

#endif  // CRAU_CLI_MESSAGES_H_
