#ifndef CRAU_TESTING_ARCHIVE_IN_TEMP_DIR_H_
#define CRAU_TESTING_ARCHIVE_IN_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_file.h"
#include "testing/archive_builder.h"
#include "testing/temp_file.h"

namespace crau::testing {

// A test in a fresh working directory of its own, where it writes the
// archive it reads.
class ArchiveInTempDir : public ::testing::Test {
 protected:
  // Writes the archive that `builder` assembles to `path` and opens it as
  // `open_as` (default: `path`).
  void open(const ArchiveBuilder& builder,
            const std::string& path = "update.bin",
            const std::string& open_as = "") {
    archive_bytes_ = builder.build();
    write_file(path, archive_bytes_);
    data_offset_ = archive_bytes_.size() - builder.data().size();
    archive_.reset();
    archive_ = std::make_unique<ArchiveFile>(open_as.empty() ? path : open_as);
  }

  InTempDir dir_;  // declared first: it goes last, after the archive is closed
  std::unique_ptr<ArchiveFile> archive_;
  std::uint64_t data_offset_ = 0;
  std::string archive_bytes_;
};

}  // namespace crau::testing

#endif  // CRAU_TESTING_ARCHIVE_IN_TEMP_DIR_H_
