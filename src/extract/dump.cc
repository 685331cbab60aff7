#include "extract/dump.h"

#include <string>

#include "archive/failure.h"
#include "extract/background_digest.h"
#include "extract/image_file.h"
#include "extract/pipeline.h"

namespace crau {
namespace {

void check_name(const std::string& name) {
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw CheckFailure("refusing partition name that is not a plain file name",
                       "partition \"" + name + "\"");
  }
}

// Until committed, cuts the image back to where the operation began, so that
// an operation that fails part-way leaves none of its output behind.
class OperationOutput {
 public:
  explicit OperationOutput(ImageFile& image)
      : image_(image), start_(image.size()) {}
  ~OperationOutput() {
    if (!committed_) image_.truncate_to(start_);
  }
  OperationOutput(const OperationOutput&) = delete;
  OperationOutput& operator=(const OperationOutput&) = delete;
  void commit() { committed_ = true; }

 private:
  ImageFile& image_;
  const std::uint64_t start_;
  bool committed_ = false;
};

// Tells the reporter that the extraction has ended, however it ends.
class EndReport {
 public:
  explicit EndReport(ExtractReporter& reporter) : reporter_(reporter) {}
  ~EndReport() { reporter_.extraction_ended(); }
  EndReport(const EndReport&) = delete;
  EndReport& operator=(const EndReport&) = delete;

 private:
  ExtractReporter& reporter_;
};

}  // namespace

void dump_part(const PartitionUpdate& partition, const ArchiveFile& archive,
               std::uint64_t data_offset, ExtractReporter& reporter) {
  const std::string& name = partition.partition_name();
  reporter.extraction_started(partition);
  const EndReport end_report(reporter);
  check_name(name);

  ImageFile image(name + std::string(kImageSuffix), archive);
  BackgroundSha256 digest;
  const int total = partition.operations_size();
  // What reaches an image that is not a regular file cannot be cut back, so
  // there each compressed operation is decoded once in full before any of
  // its output is written.
  OperationPipeline pipeline(partition, archive, data_offset, !image.regular());
  for (int i = 0; i < total; ++i) {
    OperationOutput output(image);
    pipeline.take_next([&](const SharedPiece& piece) {
      digest.update(piece);
      image.write(*piece);
      reporter.image_written(image.size(), i, total);
    });
    output.commit();
    reporter.image_written(image.size(), i + 1, total);
  }
  image.close();
  if (digest.finish() != partition.new_partition_info().hash()) {
    throw CheckFailure(std::string(kPartitionHashMismatch),
                       "partition \"" + name + "\"");
  }
}

}  // namespace crau
