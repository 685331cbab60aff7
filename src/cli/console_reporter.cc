/*
 * Passes extraction events on to the console; progress_ is set only when standard error is a
 * terminal, and without it no status line is drawn.
 */
#include "cli/console_reporter.h"

#include "cli/messages.h"

namespace crau {

void ConsoleReporter::run_started(std::uint64_t total_image_bytes) {
  if (!console_.stderr_is_terminal()) return;
  progress_.emplace(total_image_bytes, ExtractionProgress::Clock::now());
}

void ConsoleReporter::extraction_started(const PartitionUpdate& partition) {
  console_.line(progress_message(console_.name(partition.partition_name())));
  // Kept because progress() is given only a byte count, and cleaned even when standard output is
  // no terminal.
  if (progress_) name_ = terminal_safe(partition.partition_name());
}

void ConsoleReporter::progress(std::uint64_t done_image_bytes) {
  if (!progress_ ||
      !progress_->update(ExtractionProgress::Clock::now(), done_image_bytes)) {
    return;
  }
  console_.status(
      status_text(name_, progress_->figures(), console_.stderr_columns()));
}

void ConsoleReporter::extraction_ended() { console_.clear_status(); }

}  // namespace crau
