#include "rebuild/image_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "archive/archive_file.h"
#include "base/cut_on_signal.h"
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
