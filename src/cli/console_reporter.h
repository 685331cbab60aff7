#ifndef CRAU_CLI_CONSOLE_REPORTER_H_
#define CRAU_CLI_CONSOLE_REPORTER_H_

#include <cstdint>

#include "cli/console.h"
#include "extract/dump.h"

namespace crau {

// Shows extraction on the console: the progress line of each partition on
// standard output.
class ConsoleReporter final : public ExtractReporter {
 public:
  explicit ConsoleReporter(Console& console) : console_(console) {}

  void extraction_started(const PartitionUpdate& partition) override;
  void image_written(std::uint64_t image_bytes, int done_ops,
                     int total_ops) override;
  void extraction_ended() override;

 private:
  Console& console_;
};

}  // namespace crau

#endif  // CRAU_CLI_CONSOLE_REPORTER_H_
