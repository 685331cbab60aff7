// Replays inputs through a fuzz target's entry point, one call per file, as
// libFuzzer does when given files: linked with the target's source instead
// of libFuzzer, so that the committed seeds run as a test under any compiler.
// A target reports a broken property by aborting, which ends this program
// too; the name of the input is printed before each call.
//
//   TARGET_replay PATH...   (files, or directories read recursively)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& path) {
  std::vector<fs::path> inputs;
  if (!fs::is_directory(path)) {
    inputs.push_back(path);
    return inputs;
  }
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (!fs::exists(argv[i], error)) {
      std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
      return 1;
    }
    for (fs::path& input : inputs_in(fs::absolute(argv[i]))) {
      inputs.push_back(std::move(input));
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s PATH... (no inputs given)\n", argv[0]);
    return 1;
  }
  for (const fs::path& input : inputs) {
    std::printf("%s\n", input.c_str());
    std::fflush(stdout);
    std::ifstream in(input, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad()) {
      std::fprintf(stderr, "%s: cannot read\n", input.c_str());
      return 1;
    }
    // A buffer of the input's exact size, so that the sanitizers catch a
    // read past its end.
    const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
