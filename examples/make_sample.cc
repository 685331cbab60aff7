// Writes the sample update archive: three small partitions, one stored
// plain, one bzip2-compressed and one xz-compressed in several operations.
// The output depends only on this code and the compressors, so running it
// again reproduces examples/sample-update.bin byte for byte.
#include <cstdio>
#include <string>

#include "testing/archive_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-sample OUTPUT\n");
    return 2;
  }
  using crau::InstallOperation;
  namespace t = crau::testing;
  t::ArchiveBuilder builder;
  builder.partition("boot", t::test_image(8 * 1024, 1),
                    InstallOperation::REPLACE);
  builder.partition("vendor", t::test_image(16 * 1024, 2),
                    InstallOperation::REPLACE_BZ);
  builder.partition("system", t::test_image(48 * 1024, 3),
                    InstallOperation::REPLACE_XZ, 16 * 1024);
  builder.signature(std::string(64, '\x5a'));
  const std::string bytes = builder.build();

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr ||
      std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
