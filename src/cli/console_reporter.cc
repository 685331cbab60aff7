#include "cli/console_reporter.h"

#include "cli/messages.h"

namespace crau {

void ConsoleReporter::extraction_started(const PartitionUpdate& partition) {
  console_.line(progress_message(console_.name(partition.partition_name())));
}

void ConsoleReporter::image_written(std::uint64_t, int, int) {}

void ConsoleReporter::extraction_ended() {}

}  // namespace crau
