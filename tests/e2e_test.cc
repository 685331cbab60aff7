#include <gtest/gtest.h>

#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

TEST(Tool, ListsTheSample) {
  TempDir dir;
  const RunResult r = run_tool({"-l", sample_path()}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "开始解析" + sample_path() + "文件……\n\nboot\nvendor\nsystem\n\n解析" +
                       sample_path() + "文件完成。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(Tool, StdoutOnTerminal) {
  TempDir dir;
  const RunResult r = run_tool({"-l", sample_path()},
                               {.cwd = dir.path(), .out = Stream::terminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("vendor"), std::string::npos);
}

}  // namespace
}  // namespace crau::testing
