#ifndef CRAU_CLI_CONSOLE_REPORTER_H_
#define CRAU_CLI_CONSOLE_REPORTER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/status_line.h"
#include "extract/extract_reporter.h"

namespace crau {

// Shows extraction on the console: the progress line of each partition on
// standard output and, when standard error is a terminal, a status line
// there during each partition's turn (the partition's name, the share of
// the run done, the image bytes done of the total, the rate, the time
// left), erased when the turn ends.
class ConsoleReporter final : public ExtractReporter {
 public:
  explicit ConsoleReporter(Console& console) : console_(console) {}

  void run_started(std::uint64_t total_image_bytes) override;
  void extraction_started(const PartitionUpdate& partition) override;
  void progress(std::uint64_t done_image_bytes) override;
  void extraction_ended() override;

 private:
  Console& console_;
  // While a run is extracted with standard error on a terminal.
  std::optional<ExtractionProgress> progress_;
  std::string name_;  // terminal_safe
};

}  // namespace crau

#endif  // CRAU_CLI_CONSOLE_REPORTER_H_
