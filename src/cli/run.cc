#include "cli/run.h"

#include <new>
#include <string>

#include "archive/archive_file.h"
#include "archive/header.h"
#include "archive/manifest.h"
#include "base/failure.h"
#include "base/malloc_tuning.h"
#include "base/process_setup.h"
#include "cli/console_reporter.h"
#include "cli/messages.h"
#include "extract/engine.h"
#include "extract/run_sizes.h"
#include "rebuild/check.h"

namespace crau {

int run(const CommandLine& command_line, Console& console) {
  const std::string& file = command_line.file;
  if (command_line.mode == RunMode::show_help) {
    console.raw(help_text(file));
    return 0;
  }

  console.line(start_message(file));
  ArchiveFile archive(file);
  HeaderAndManifest read = read_header(archive);
  const DecodedManifest decoded(read.manifest);
  const DeltaArchiveManifest& manifest = decoded.get();
  std::string().swap(read.manifest);
  const std::uint64_t data_offset = read.header.data_offset;

  switch (command_line.mode) {
    case RunMode::extract_all:
    case RunMode::extract_named: {
      ConsoleReporter reporter(console);
      extract_partitions(manifest, archive, data_offset, command_line.file_name,
                         reporter);
      break;
    }
    case RunMode::list_names:
      for (const PartitionUpdate& partition : manifest.partitions()) {
        check_partition(partition);
        console.line(console.name(partition.partition_name()));
      }
      break;
    case RunMode::check_only:
      for (const PartitionUpdate& partition : manifest.partitions()) {
        check_partition(partition);
      }
      break;
    case RunMode::show_help:
      break;
  }
  console.line(end_message(file));
  return 0;
}

void report_failure(const std::exception& failure, Console& console) {
  std::string text;
  if (const auto* check = dynamic_cast<const CheckFailure*>(&failure)) {
    text = check->what();
    if (!check->detail().empty()) {
      text += text.empty() ? check->detail() : ": " + check->detail();
    }
  } else if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
    // An allocation of the main thread's own (decoding the manifest, say).
    text = out_of_memory("").what();
  } else {
    text = failure.what();
  }
  console.diagnostic(std::string(kProgramName) + ": " + text);
}

void set_up_process() {
  // A closed pipe on standard output, or an image file over the file size
  // limit, is reported as a failed write rather than killing the process.
  ignore_write_failure_signals();
  // The extraction's threads share a few heaps: each one that malloc adds
  // reserves 64 MiB of address space.
  limit_malloc_arenas(kMallocArenas);
  reserve_standard_descriptors();
}

}  // namespace crau
