#include "rebuild/image_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive_file.h"
#include "base/cut_on_signal.h"
#include "base/file.h"
#include "rebuild/fault_injection.h"
#include "rebuild/memory_sizes.h"
#include "testing/temp_file.h"

namespace crau {
namespace {

using testing::InTempDir;
using testing::read_file;
using testing::write_file;

const std::string kOld(20000, 'o');

// An image written over an older, longer file ends with the bytes written
// and nothing of the old file, however its writing ends.
TEST(ImageFileOverAnOldOne, KeepsOnlyTheBytesWritten) {
  struct Case {
    const char* name;
    void (*run)(ImageFile&);
    std::string left;
  };
  const Case kCases[] = {
      {"closed",
       [](ImageFile& f) {
         f.write({"new", 3});
         f.close();
       },
       "new"},
      {"gone after a failure",
       [](ImageFile& f) {
         f.write({"new", 3});
       },
       "new"},
      {"nothing written", [](ImageFile&) {}, ""},
      {"an operation cut back",
       [](ImageFile& f) {
         f.write({"new", 3});
         const OperationOutput output(f);
         f.write({"more", 4});
       },
       "new"},
      {"written past the old size",
       [](ImageFile& f) {
         f.write(kOld);
         f.write({"+", 1});
       },
       kOld + "+"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InTempDir dir;
    write_file("u.bin", "CrAU");
    write_file("boot.img", kOld);
    const ArchiveFile archive("u.bin");
    {
      ImageFile file("boot.img", archive);
      c.run(file);
    }
    EXPECT_TRUE(read_file("boot.img") == c.left);
  }
}

// An image written ahead into an unnamed file is copied into the existing
// file that its name opens to: the same file, written over from its start,
// inside the system or, where the system cannot copy, read and written.
TEST(ImageFileOverAnOldOne, TakesACopyOfAnImageWrittenAhead) {
  // Over several of the pieces read and written where the system cannot
  // copy, and not a whole number of them.
  std::string image(2 * kOutputPiece + 12345, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<char>(i * 7 / 3);
  }
  struct Case {
    const char* name;
    std::string old;
    int copy_error;  // injected into the system's copy; 0: none
  };
  const Case kCases[] = {
      {"in the system, over a longer file", kOld + image, 0},
      {"in the system, over a shorter file", kOld, 0},
      {"read and written, over a longer file", kOld + image, EXDEV},
      {"read and written, over a shorter file", kOld, EXDEV},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InTempDir dir;
    write_file("u.bin", "CrAU");
    write_file("boot.img", c.old);
    const ArchiveFile archive("u.bin");
    const std::unique_ptr<ImageFile> ahead = ImageFile::unnamed("boot.img");
    if (!ahead) GTEST_SKIP() << "no unnamed files here";
    ahead->write(image);
    InjectedFaults faults;
    int copies = 0;
    faults.file_error = [&](const char* call, const std::string&) {
      if (call != std::string("copy")) return 0;
      ++copies;
      return c.copy_error;
    };
    set_injected_faults(&faults);
    const std::optional<FileStatus> before = status_of("boot.img");
    int pieces = 0;
    {
      ImageFile file("boot.img", archive);
      file.copy_from(*ahead, [&] { ++pieces; });
      EXPECT_EQ(file.size(), image.size());
      file.close();
    }
    set_injected_faults(nullptr);
    EXPECT_TRUE(read_file("boot.img") == image);
    EXPECT_TRUE(status_of("boot.img")->same_file(*before));
    EXPECT_GE(copies, 1);
    // Refused once, the system's copy is not tried again.
    if (c.copy_error != 0) {
      EXPECT_EQ(copies, 1);
      EXPECT_EQ(pieces, 3);
    }
  }
}

// A signal that ends the run while the old file's bytes still reach past
// those written cuts them off first, and still ends the process. A shell
// starts background jobs with SIGINT ignored, nohup ignores SIGHUP: the
// tool leaves those as they are, and they stop nothing. SIGTERM, which
// nothing around a test ignores, is always among them.
TEST(ImageFileOverAnOldOneDeathTest, SignalCutsTheOldBytesOff) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (signal_number != SIGTERM && !at_default_action(signal_number)) continue;
    SCOPED_TRACE(signal_number);
    const InTempDir dir;
    write_file("u.bin", "CrAU");
    write_file("boot.img", kOld);
    EXPECT_EXIT(
        {
          const ArchiveFile archive("u.bin");
          ImageFile file("boot.img", archive);
          file.write({"new", 3});
          std::raise(signal_number);
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_TRUE(read_file("boot.img") == "new");
  }
}

}  // namespace
}  // namespace crau
