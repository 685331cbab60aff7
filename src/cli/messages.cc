/*
 * Builds the console's texts by joining fixed pieces around the given name, which goes in
 * unchanged.
 */
#include "cli/messages.h"

namespace crau {

std::string help_text(std::string_view file) {
  const std::string f(file);
  std::string text;
  // The empty first and last entries become bare line breaks, which set the help off with an empty
  // line on either side.
  for (const std::string& line : {
           std::string(),
           std::string("-h | --help打印帮助"),
           "-l 仅查看" + f + "镜像列表不解压",
           "-d xxx 仅解压" + f + "里的指定 xxx 镜像",
           "无参数时就解压" + f + "全部镜像到当前目录",
           std::string(),
       }) {
    text += line + '\n';
  }
  return text;
}

std::string start_message(std::string_view file) {
  return "开始解析" + std::string(file) + "文件……\n";
}

std::string end_message(std::string_view file) {
  return "\n解析" + std::string(file) + "文件完成。";
}

std::string progress_message(std::string_view partition_name) {
  return "正在提取" + std::string(partition_name) + "……";
}

}  // namespace crau
