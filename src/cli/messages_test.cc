#include "cli/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace crau {
namespace {

// The expected texts below are written as they print; they only mean the
// right bytes if narrow literals are UTF-8.
static_assert(sizeof("…") == 4 && sizeof("解") == 4,
              "narrow string literals must be UTF-8");

// The path goes into three places unchanged, whatever it is: the tool shows
// the last word of its command line there (see tests/e2e_test.cc).
TEST(HelpText, ShowsThePathInItsThreePlaces) {
  struct Case {
    const char* path;
    const char* text;
  };
  const Case kCases[] = {
      {"update.bin",
       "\n"
       "-h | --help打印帮助\n"
       "-l 仅查看update.bin镜像列表不解压\n"
       "-d xxx 仅解压update.bin里的指定 xxx 镜像\n"
       "无参数时就解压update.bin全部镜像到当前目录\n"
       "\n"},
      {"",
       "\n"
       "-h | --help打印帮助\n"
       "-l 仅查看镜像列表不解压\n"
       "-d xxx 仅解压里的指定 xxx 镜像\n"
       "无参数时就解压全部镜像到当前目录\n"
       "\n"},
      {"-h",
       "\n"
       "-h | --help打印帮助\n"
       "-l 仅查看-h镜像列表不解压\n"
       "-d xxx 仅解压-h里的指定 xxx 镜像\n"
       "无参数时就解压-h全部镜像到当前目录\n"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(help_text(c.path), c.text);
  }
}

// The console adds one line break after each message, so the start message
// is followed by an empty line and the end message preceded by one.
TEST(StartMessage, EndsWithItsOwnLineBreak) {
  EXPECT_EQ(start_message("update.bin"), "开始解析update.bin文件……\n");
  EXPECT_EQ(start_message(""), "开始解析文件……\n");
  // Two U+2026, not dots nor U+22EF.
  EXPECT_TRUE(start_message("").ends_with("\xE2\x80\xA6\xE2\x80\xA6\n"));
}

TEST(EndMessage, BeginsWithItsOwnLineBreak) {
  EXPECT_EQ(end_message("update.bin"), "\n解析update.bin文件完成。");
  EXPECT_EQ(end_message(""), "\n解析文件完成。");
}

TEST(ProgressMessage, NamesThePartition) {
  EXPECT_EQ(progress_message("system"), "正在提取system……");
  EXPECT_EQ(progress_message(""), "正在提取……");
  EXPECT_TRUE(progress_message("").ends_with("\xE2\x80\xA6\xE2\x80\xA6"));
}

}  // namespace
}  // namespace crau
