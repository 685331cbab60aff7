#include "cli/console_reporter.h"

#include "cli/messages.h"

namespace crau {

void ConsoleReporter::extraction_started(const PartitionUpdate& partition) {
  console_.line(progress_message(console_.name(partition.partition_name())));
  if (!console_.stderr_is_terminal()) return;
  progress_.emplace(partition, ExtractionProgress::Clock::now());
  name_ = terminal_safe(partition.partition_name());
}

void ConsoleReporter::image_written(std::uint64_t image_bytes, int done_ops,
                                    int) {
  if (!progress_ || !progress_->update(ExtractionProgress::Clock::now(),
                                       image_bytes, done_ops)) {
    return;
  }
  console_.status(
      status_text(name_, progress_->figures(), console_.stderr_columns()));
}

void ConsoleReporter::extraction_ended() {
  progress_.reset();
  console_.clear_status();
}

}  // namespace crau
