// Tests of the decoders as a thread keeps them between streams.

#include "rebuild/decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/failure.h"
#include "testing/archive_builder.h"

namespace crau {
namespace {

using testing::bzip2_compress;
using testing::flip_byte;
using testing::test_image;
using testing::xz_compress;

enum class Kind { xz, bzip2 };

// Decodes `stored` with a fresh decoder of `kind`; what it gave.
std::string decode(Kind kind, const std::string& stored) {
  std::string output;
  const OutputSink sink = [&](std::span<const char> bytes) {
    output.append(bytes.data(), bytes.size());
  };
  if (kind == Kind::xz) {
    XzDecoder decoder("test");
    decoder.feed(stored, sink);
    decoder.flush(sink);
  } else {
    Bzip2Decoder decoder("test");
    decoder.feed(stored, sink);
    decoder.flush(sink);
  }
  return output;
}

// Streams of both kinds, of sizes that take a dictionary and tables of
// different sizes, one after another, some corrupt: each kept decoder set
// up again gives what a fresh one gives, before, within and after the scope
// that keeps them.
TEST(KeptDecoders, GiveWhatFreshDecodersGive) {
  struct Stream {
    Kind kind;
    std::string image;
    std::string stored;
    bool corrupt;
  };
  std::vector<Stream> streams;
  for (const std::size_t size : {5000, 300000, 40000, 7}) {
    const std::string image =
        test_image(size, static_cast<std::uint32_t>(size));
    const std::string xz = xz_compress(image);
    const std::string bzip2 = bzip2_compress(image);
    streams.push_back({Kind::xz, image, xz, false});
    streams.push_back({Kind::bzip2, image, bzip2, false});
    streams.push_back(
        size % 2 == 0
            ? Stream{Kind::xz, image, flip_byte(xz, xz.size() / 2), true}
            : Stream{Kind::bzip2, image, flip_byte(bzip2, bzip2.size() / 2),
                     true});
  }
  // No scope, one, and two one after the other.
  for (const int scopes : {0, 1, 2}) {
    SCOPED_TRACE(scopes);
    for (int scope = 0; scope < std::max(scopes, 1); ++scope) {
      std::optional<KeptDecoders> kept;
      if (scopes > 0) kept.emplace();
      for (const Stream& stream : streams) {
        if (!stream.corrupt) {
          EXPECT_EQ(decode(stream.kind, stream.stored), stream.image);
          continue;
        }
        try {
          EXPECT_NE(decode(stream.kind, stream.stored), stream.image);
        } catch (const SystemFailure&) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace crau
