#ifndef CRAU_TESTING_DUMP_FIXTURE_H_
#define CRAU_TESTING_DUMP_FIXTURE_H_

// The fixture of dump_part's tests: an archive built in a temporary working
// directory, one partition extracted in place, and how the run ended.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_file.h"
#include "base/failure.h"
#include "extract/engine.h"
#include "rebuild/image_file.h"
#include "rebuild/memory_sizes.h"
#include "testing/archive_builder.h"
#include "testing/archive_in_temp_dir.h"
#include "testing/check_outcome.h"
#include "testing/recording_reporter.h"
#include "testing/temp_file.h"

namespace crau::dump_testing {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::ArchiveInTempDir;
using testing::bzip2_compress;
using testing::flip_byte;
using testing::list_dir;
using testing::lzma_alone_compress;
using testing::pattern_image;
using testing::read_file;
using testing::RecordingReporter;
using testing::sha256_of;
using testing::test_image;
using testing::write_file;
using testing::xz_compress;
using testing::xz_compress_fast;
using testing::xz_index_start;
using Type = InstallOperation::Type;

constexpr Type kReplace = InstallOperation::REPLACE;
constexpr Type kBz = InstallOperation::REPLACE_BZ;
constexpr Type kXz = InstallOperation::REPLACE_XZ;
constexpr const char* kOk = "ok";

inline std::string check(Check failed) {
  return testing::check_outcome(failed);
}

// Whether file `path` holds exactly `expected`; on failure says where they
// part rather than printing megabytes.
inline ::testing::AssertionResult file_holds(const std::string& path,
                                             std::string_view expected) {
  const auto bytes = read_file(path);
  if (!bytes) return ::testing::AssertionFailure() << path << " is missing";
  if (*bytes == expected) return ::testing::AssertionSuccess();
  std::size_t same = 0;
  while (same < bytes->size() && same < expected.size() &&
         (*bytes)[same] == expected[same]) {
    ++same;
  }
  return ::testing::AssertionFailure()
         << path << " holds " << bytes->size() << " bytes, expected "
         << expected.size() << "; they differ from byte " << same;
}

class DumpPart : public ArchiveInTempDir {
 protected:
  // Runs dump_part and says how it ended: "ok", check(<the failed check>)
  // or "system: <what>".
  std::string dump(const PartitionUpdate& partition) {
    RecordingReporter reporter;
    reporter.on_start = [&](const std::string& name) {
      image_existed_at_start_ = fs::exists(name + std::string(kImageSuffix));
    };
    std::string outcome = kOk;
    try {
      dump_part(partition, *archive_, data_offset_, reporter);
    } catch (const CheckFailure& failure) {
      outcome = check(failure.check());
    } catch (const SystemFailure& failure) {
      outcome = "system: " + std::string(failure.what());
    }
    EXPECT_EQ(reporter.calls,
              (std::vector<std::string>{
                  "run", "start " + partition.partition_name(), "end"}));
    return outcome;
  }

  static std::string image_name(const PartitionUpdate& partition) {
    return partition.partition_name() + std::string(kImageSuffix);
  }

  // A new partition named `name` whose expected image is `image`.
  static PartitionUpdate& add_partition(ArchiveBuilder& builder,
                                        const std::string& name,
                                        std::string_view image) {
    PartitionUpdate& partition = *builder.manifest().add_partitions();
    partition.set_partition_name(name);
    partition.mutable_new_partition_info()->set_size(image.size());
    partition.mutable_new_partition_info()->set_hash(sha256_of(image));
    return partition;
  }

  // Appends an operation storing `stored` as `type`; destination blocks
  // follow the operation's index.
  static InstallOperation& add_op(ArchiveBuilder& builder,
                                  PartitionUpdate& partition, Type type,
                                  std::string_view stored) {
    return builder.operation(partition, type, stored,
                             partition.operations_size(), 1);
  }

  bool image_existed_at_start_ = false;
};

}  // namespace crau::dump_testing

#endif  // CRAU_TESTING_DUMP_FIXTURE_H_
