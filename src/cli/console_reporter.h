#ifndef CRAU_CLI_CONSOLE_REPORTER_H_
#define CRAU_CLI_CONSOLE_REPORTER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/status_line.h"
#include "extract/dump.h"

namespace crau {

// Shows extraction on the console: the progress line of each partition on
// standard output and, when standard error is a terminal, a status line
// there while the partition is extracted (the share done, the image
// written, the rate, the time left), erased when the extraction ends.
class ConsoleReporter final : public ExtractReporter {
 public:
  explicit ConsoleReporter(Console& console) : console_(console) {}

  void extraction_started(const PartitionUpdate& partition) override;
  void image_written(std::uint64_t image_bytes, int done_ops,
                     int total_ops) override;
  void extraction_ended() override;

 private:
  Console& console_;
  // While a partition is extracted with standard error on a terminal.
  std::optional<ExtractionProgress> progress_;
  std::string name_;  // terminal_safe
};

}  // namespace crau

#endif  // CRAU_CLI_CONSOLE_REPORTER_H_
