// Hostile sizes in the archive: regions and stored data announced past the
// end of the file, a decompression bomb, manifests nested deeply, larger than
// the tool decodes, or of thousands of partitions, millions of extents and
// hundreds of thousands of operations. Every case runs the real executable.

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/header.h"
#include "base/failure.h"
#include "fault_helpers.h"
#include "rebuild/sha256.h"
#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

// The largest inputs (the decompression bomb, millions of extents, hundreds
// of thousands of operations) show their faults at a tenth of their size as
// well; the sanitizer build, where they are slowest, takes that size.
#ifdef CRAU_SMALL_TEST_INPUTS
constexpr std::uint64_t kLargeInputDivisor = 10;
#else
constexpr std::uint64_t kLargeInputDivisor = 1;
#endif

std::string sha256_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Sha256 digest;
  std::vector<char> buffer(std::size_t{1} << 20);
  ssize_t got;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
    digest.update({buffer.data(), static_cast<std::size_t>(got)});
  }
  ::close(fd);
  return digest.finish();
}

// A manifest of two partitions with empty images, so that a run that reads it
// whole lists and extracts both without touching the data blob.
std::string two_empty_partitions() {
  DeltaArchiveManifest manifest;
  for (const char* name : {"boot", "vendor"}) {
    PartitionUpdate& p = *manifest.add_partitions();
    p.set_partition_name(name);
    p.mutable_new_partition_info()->set_hash(sha256_of(""));
  }
  return manifest.SerializePartialAsString();
}

TEST(HostileSizes, AnnouncedRegionsBeyondTheFile) {
  const std::string manifest = two_empty_partitions();
  const std::size_t m = manifest.size();
  struct Case {
    const char* name;
    std::uint64_t manifest_size;
    std::uint32_t signature_size;
    std::size_t kept;  // manifest bytes in the file
    bool decodes;
  };
  const Case cases[] = {
      {"sizes as stored", m, 0, m, true},
      {"manifest 2^64-1", kMax64, 0, m, true},
      {"manifest 2^64-1, signature 2^32-1", kMax64, kMax32, m, true},
      {"manifest 2^63", std::uint64_t{1} << 63, 7, m, true},
      {"manifest 2^64-24, so the sum wraps to 0", kMax64 - 23, 0, m, true},
      {"signature 2^32-1 of none", m, kMax32, m, true},
      {"manifest 2^64-1, file ends inside a partition", kMax64, 0, m - 3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    const std::string archive = store / "update.bin";
    write_file(archive, fixed_header(2, c.manifest_size, c.signature_size) +
                            manifest.substr(0, c.kept));
    TempDir work;
    const RunResult listed = run_tool({"-l", archive}, {.cwd = work.path()});
    const RunResult extracted = run_tool({archive}, {.cwd = work.path()});
    if (c.decodes) {
      EXPECT_EQ(listed.status, 0);
      EXPECT_EQ(listed.out,
                start_text(archive) + "boot\nvendor\n" + end_text(archive));
      EXPECT_EQ(extracted.status, 0);
      EXPECT_EQ(extracted.out, start_text(archive) + progress("boot") +
                                   progress("vendor") + end_text(archive));
      EXPECT_EQ(list_dir(work.path()),
                (std::set<std::string>{"boot.img", "vendor.img"}));
      EXPECT_EQ(file_size(work / "boot.img"), 0u);
    } else {
      expect_failure(listed, start_text(archive), {"manifest"});
      expect_failure(extracted, start_text(archive), {"manifest"});
      EXPECT_TRUE(list_dir(work.path()).empty());
    }
  }
}

TEST(HostileSizes, StoredDataPastTheEndOfTheFile) {
  const std::string data = test_image(1000, 7);
  const std::string xz = xz_compress(data);
  struct Case {
    const char* name;
    InstallOperation::Type type;
    std::string blob;  // the whole data blob
    std::uint32_t offset, length;
    std::string stored;  // what the digest in the manifest covers
    std::string image;   // the image expected
  };
  // Where `stored` is not what the file yields, the digest check fails.
  const Case cases[] = {
      {"offset and length 2^32-1", InstallOperation::REPLACE, data, kMax32,
       kMax32, "", ""},
      {"length 2^32-1 from the start", InstallOperation::REPLACE, data, 0,
       kMax32, data, data},
      {"length past the end", InstallOperation::REPLACE, data, 500, 1000,
       data.substr(500), data.substr(500)},
      {"length 2^32-1, digest of the announced length",
       InstallOperation::REPLACE, data, 0, kMax32, data + "x", ""},
      {"xz stream, length 2^32-1", InstallOperation::REPLACE_XZ, xz, 0, kMax32,
       xz, data},
      {"bzip2, nothing stored", InstallOperation::REPLACE_BZ, data, kMax32, 1,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    builder.add_data(c.blob);
    PartitionUpdate& p = *builder.manifest().add_partitions();
    p.set_partition_name("boot");
    p.mutable_new_partition_info()->set_hash(sha256_of(c.image));
    InstallOperation& op = *p.add_operations();
    op.set_type(c.type);
    op.set_data_offset(c.offset);
    op.set_data_length(c.length);
    op.set_data_sha256_hash(sha256_of(c.stored));
    const bool digest_matches = !c.image.empty() || c.stored.empty();
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive, builder.build());

    const RunResult r = run_tool({archive}, {.cwd = work.path()});

    if (digest_matches) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out,
                start_text(archive) + progress("boot") + end_text(archive));
      expect_file(work / "boot.img", c.image);
    } else {
      expect_failure(r, start_text(archive) + progress("boot"),
                     {std::string(check_text(Check::operation_hash_mismatch))});
      EXPECT_EQ(file_size(work / "boot.img"), 0u);
    }
    EXPECT_EQ(list_dir(work.path()), std::set<std::string>{"boot.img"});
  }
}

// Compressed forms of `size` zero bytes, made without holding them.
std::string xz_of_zeros(std::uint64_t size) {
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_easy_encoder(&stream, 0, LZMA_CHECK_CRC64), LZMA_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<std::uint8_t> buffer(1 << 16);
  lzma_ret ret = LZMA_OK;
  while (ret != LZMA_STREAM_END) {
    if (stream.avail_in == 0 && size > 0) {
      const std::size_t n = std::min<std::uint64_t>(size, zeros.size());
      stream.next_in = reinterpret_cast<const std::uint8_t*>(zeros.data());
      stream.avail_in = n;
      size -= n;
    }
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    ret = lzma_code(&stream, size == 0 ? LZMA_FINISH : LZMA_RUN);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) break;
    out.append(reinterpret_cast<char*>(buffer.data()),
               buffer.size() - stream.avail_out);
  }
  lzma_end(&stream);
  EXPECT_EQ(ret, LZMA_STREAM_END);
  return out;
}

std::string bzip2_of_zeros(std::uint64_t size) {
  bz_stream stream{};
  EXPECT_EQ(BZ2_bzCompressInit(&stream, 9, 0, 0), BZ_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<char> buffer(1 << 16);
  int ret = BZ_RUN_OK;
  while (ret != BZ_STREAM_END) {
    if (stream.avail_in == 0 && size > 0) {
      const std::size_t n = std::min<std::uint64_t>(size, zeros.size());
      stream.next_in = zeros.data();
      stream.avail_in = static_cast<unsigned int>(n);
      size -= n;
    }
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<unsigned int>(buffer.size());
    const bool last = size == 0 && stream.avail_in == 0;
    ret = BZ2_bzCompress(&stream, last ? BZ_FINISH : BZ_RUN);
    if (ret < 0) break;
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  BZ2_bzCompressEnd(&stream);
  EXPECT_EQ(ret, BZ_STREAM_END);
  return out;
}

// One operation of well under 1 MiB of stored data whose output is 256 MiB
// (a tenth of it under the sanitizers): all of it reaches the image, which
// then passes its digest.
TEST(HostileSizes, DecompressionBombIsWrittenWhole) {
  // Whole MiB, as the digest below is taken.
  constexpr std::uint64_t kOutput = (256 / kLargeInputDivisor) << 20;
  std::string zeros_digest;
  {
    Sha256 digest;
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < kOutput; done += zeros.size()) {
      digest.update(zeros);
    }
    zeros_digest = digest.finish();
  }
  struct Case {
    const char* name;
    InstallOperation::Type type;
    std::string stored;
  };
  const Case cases[] = {
      {"xz", InstallOperation::REPLACE_XZ, xz_of_zeros(kOutput)},
      {"bzip2", InstallOperation::REPLACE_BZ, bzip2_of_zeros(kOutput)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.stored.size(), 1u << 20);
    ArchiveBuilder builder;
    PartitionUpdate& p = *builder.manifest().add_partitions();
    p.set_partition_name("bomb");
    p.mutable_new_partition_info()->set_hash(zeros_digest);
    builder.operation(p, c.type, c.stored, 0, kOutput / 4096);
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive, builder.build());

    const RunResult r = run_tool({archive}, {.cwd = work.path()});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              start_text(archive) + progress("bomb") + end_text(archive));
    EXPECT_EQ(file_size(work / "bomb.img"), kOutput);
    EXPECT_EQ(sha256_of_file(work / "bomb.img"), zeros_digest);
  }
}

// Unknown groups nested inside a partition: skipped where the nesting is
// modest; at any depth, decoded or refused with a diagnostic, never a crash.
TEST(HostileManifest, DeeplyNestedUnknownGroups) {
  struct Case {
    const char* name;
    int depth;
    bool must_decode;
  };
  const Case cases[] = {
      {"depth 50", 50, true},
      {"depth 100000", 100000, false},
      {"depth 3000000", 3000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string groups;
    groups.reserve(4 * static_cast<std::size_t>(c.depth));
    for (int i = 0; i < c.depth; ++i) groups += key(20, 3);
    for (int i = 0; i < c.depth; ++i) groups += key(20, 4);
    const std::string manifest =
        bytes_field(13, bytes_field(1, "boot") + groups) +
        bytes_field(13, bytes_field(1, "vendor"));
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive, ArchiveBuilder().build_with_manifest(manifest));

    const RunResult r = run_tool({"-l", archive}, {.cwd = work.path()});

    EXPECT_EQ(r.signal, 0);
    if (c.must_decode || r.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out,
                start_text(archive) + "boot\nvendor\n" + end_text(archive));
    } else {
      expect_failure(r, start_text(archive), {"manifest"});
    }
  }
}

// A manifest one byte larger than the tool decodes, all of it in the file,
// is refused before anything is listed.
TEST(HostileManifest, LargerThanTheDecodeLimit) {
  const std::string head = bytes_field(13, bytes_field(1, "boot"));
  const std::string tail = bytes_field(13, bytes_field(1, "vendor"));
  // An unknown top-level field of filler takes up the rest.
  const std::size_t room = kMaxManifestBytes + 1 - head.size() - tail.size();
  const std::size_t filler = room - key(99, 2).size() - varint(room).size();
  const std::string manifest =
      head + bytes_field(99, std::string(filler, 'f')) + tail;
  ASSERT_EQ(manifest.size(), kMaxManifestBytes + 1);
  TempDir store;
  TempDir work;
  const std::string archive = store / "update.bin";
  write_file(archive, ArchiveBuilder().build_with_manifest(manifest));

  const RunResult r = run_tool({archive}, {.cwd = work.path()});

  expect_failure(r, start_text(archive), {"manifest too large"});
  EXPECT_TRUE(list_dir(work.path()).empty());
}

TEST(HostileManifest, ThousandsOfPartitions) {
  constexpr int kCount = 2000;
  ArchiveBuilder builder;
  std::string names;
  std::string progress_lines;
  for (int i = 0; i < kCount; ++i) {
    // Appended, not "p" + std::to_string(i): GCC 12 at -O3 warns falsely
    // (-Wrestrict) about the insertion that the latter makes.
    std::string name = "p";
    name += std::to_string(i);
    builder.partition(name, name + " image");
    names += name + "\n";
    progress_lines += progress(name);
  }
  TempDir store;
  TempDir work;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build());

  const RunResult listed = run_tool({"-l", archive}, {.cwd = work.path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, start_text(archive) + names + end_text(archive));

  const RunResult extracted = run_tool({archive}, {.cwd = work.path()});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out,
            start_text(archive) + progress_lines + end_text(archive));
  EXPECT_EQ(list_dir(work.path()).size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(read_file(work / "p0.img"), "p0 image");
  EXPECT_EQ(read_file(work / "p1999.img"), "p1999 image");
}

// Raw wire data for one REPLACE operation of `stored` (at blob offset 0),
// with `extents` as its encoded dst_extents fields.
std::string replace_operation(std::string_view stored,
                              const std::string& extents) {
  return varint_field(1, 0) + varint_field(2, 0) +
         varint_field(3, stored.size()) + extents +
         bytes_field(8, sha256_of(stored));
}

// A manifest of one partition "boot" whose image is `image`, with `ops` as
// its encoded operations fields.
std::string one_partition(std::string_view image, const std::string& ops) {
  return bytes_field(13, bytes_field(1, "boot") +
                             bytes_field(7, bytes_field(2, sha256_of(image))) +
                             ops);
}

// Millions of extents, each encoded in 8 bytes: four million, a 32 MB
// manifest, or as many as the largest one that the tool decodes holds.
TEST(HostileManifest, MillionsOfExtents) {
  const std::uint64_t kExtents =
      std::min<std::uint64_t>(4'000'000, (kMaxManifestBytes - 256) / 8) /
      kLargeInputDivisor;
  ASSERT_GE(kExtents, 1'000'000u / kLargeInputDivisor);
  const std::string image = test_image(4096, 8);
  for (const bool gap : {false, true}) {
    SCOPED_TRACE(gap ? "a gap before the last extent" : "contiguous");
    std::string extents;
    extents.reserve(kExtents * 12);
    for (std::uint64_t i = 0; i < kExtents; ++i) {
      const std::uint64_t start = gap && i + 1 == kExtents ? i + 1 : i;
      extents += bytes_field(6, varint_field(1, start) + varint_field(2, 1));
    }
    ArchiveBuilder builder;
    builder.add_data(image);
    TempDir store;
    TempDir work;
    const std::string archive = store / "update.bin";
    write_file(archive,
               builder.build_with_manifest(one_partition(
                   image, bytes_field(8, replace_operation(image, extents)))));

    const RunResult r = run_tool({archive}, {.cwd = work.path()});

    if (gap) {
      expect_failure(r, start_text(archive),
                     {std::string(check_text(Check::not_contiguous))});
      EXPECT_TRUE(list_dir(work.path()).empty());
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out,
                start_text(archive) + progress("boot") + end_text(archive));
      expect_file(work / "boot.img", image);
    }
  }
}

// Many operations in one partition, each with one byte of the same stored
// data.
TEST(HostileManifest, HundredsOfThousandsOfOperations) {
  // About 7 MB of manifest.
  constexpr std::uint64_t kOps = 150'000 / kLargeInputDivisor;
  std::string ops;
  ops.reserve(kOps * 48);
  for (std::uint64_t i = 0; i < kOps; ++i) {
    ops += bytes_field(
        8, replace_operation(
               "z", bytes_field(6, varint_field(1, i) + varint_field(2, 1))));
  }
  const std::string image(kOps, 'z');
  ArchiveBuilder builder;
  builder.add_data("z");
  TempDir store;
  TempDir work;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build_with_manifest(one_partition(image, ops)));

  const RunResult r = run_tool({archive}, {.cwd = work.path()});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, start_text(archive) + progress("boot") + end_text(archive));
  expect_file(work / "boot.img", image);
}

}  // namespace
}  // namespace crau::testing
