// dump_part: the stored forms, the digests and what a failing operation
// leaves.

#include <gtest/gtest.h>

#include <string>

#include "testing/dump_fixture.h"

namespace crau {
namespace {

using namespace dump_testing;

// Each case stores one operation and expects kOk, so the partition digest, taken from the expected
// output, has to match what the decoder hands out. Streams that are cut or followed by more bytes
// count as good here as long as the whole image came out.
TEST_F(DumpPart, WritesTheOutputOfEachStoredForm) {
  const std::string image = test_image(150000, 1);
  const std::string other = test_image(70000, 2);
  // 2621440 bytes, so that the decoders have to hand their output over more than once.
  const std::string big = test_image((5 << 20) / 2, 3);  // several pieces
  const std::string xz = xz_compress(image);
  const std::string bz = bzip2_compress(image);
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    std::string output;
  };
  // A decoder stops at the end of its first stream: whatever follows, even another whole stream,
  // adds nothing to the image. The cuts fall behind the last data. The 12 bytes taken off the xz
  // stream are its footer, and the 4 off the bzip2 stream lie in the 10-byte trailer of end marker
  // and CRC, so the full image is still expected.
  const Case kCases[] = {
      {"replace", kReplace, image, image},
      {"bzip2", kBz, bz, image},
      {"xz", kXz, xz, image},
      {"legacy lzma in an xz operation", kXz, lzma_alone_compress(image),
       image},
      {"bzip2 output of several pieces", kBz, bzip2_compress(big), big},
      {"xz output of several pieces", kXz, xz_compress_fast(big), big},
      {"concatenated bzip2 streams give the first", kBz,
       bz + bzip2_compress(other), image},
      {"concatenated xz streams give the first", kXz, xz + xz_compress(other),
       image},
      {"bytes after a bzip2 stream", kBz, bz + "trailing bytes", image},
      {"bytes after an xz stream", kXz, xz + "trailing bytes", image},
      {"bytes after a legacy lzma stream", kXz,
       lzma_alone_compress(image) + "trailing bytes", image},
      {"xz stream without its footer", kXz, xz.substr(0, xz.size() - 12),
       image},
      {"xz stream cut after its block", kXz, xz.substr(0, xz_index_start(xz)),
       image},
      {"bzip2 stream cut in its trailer", kBz, bz.substr(0, bz.size() - 4),
       image},
      {"empty replace data", kReplace, "", ""},
      {"empty bzip2 data", kBz, "", ""},
      {"empty xz data", kXz, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    PartitionUpdate& partition = add_partition(builder, "boot", c.output);
    add_op(builder, partition, c.type, c.stored);
    open(builder);
    EXPECT_EQ(dump(partition), kOk);
    EXPECT_FALSE(image_existed_at_start_);
    EXPECT_TRUE(file_holds("boot.img", c.output));
    // All cases write the same name. The image has to go before the next case, which would
    // otherwise find a file already there and write over it instead of creating one.
    fs::remove("boot.img");
  }
}

// Input that runs out in the middle of a stream is no decoder failure. The operation's digest
// covers the cut bytes and passes, so what ends the run is the partition's digest, compared once
// the file is written.
TEST_F(DumpPart, CutStreamYieldsWhatWasDecodedAndTheImageDigestDecides) {
  // bzip2 hands out whole blocks (900 kB of input at most), so the cut
  // stream must have several.
  const std::string bz_image = test_image(2500000, 4);
  const std::string xz_image = test_image(300000, 5);
  const std::string bz = bzip2_compress(bz_image);
  const std::string xz = xz_compress(xz_image);
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    std::string full;
  };
  // The bzip2 image fills three blocks, of about 900, 900 and 700 kB. Four fifths of the stream,
  // if it compresses evenly, reach to about 2000 kB of input, so two blocks come out and the third
  // is lost.
  const Case kCases[] = {
      {"bzip2", kBz, bz.substr(0, bz.size() * 4 / 5), bz_image},
      {"xz", kXz, xz.substr(0, xz.size() / 2), xz_image},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    PartitionUpdate& partition = add_partition(builder, "cut", c.full);
    add_op(builder, partition, c.type, c.stored);
    open(builder);
    EXPECT_EQ(dump(partition), check(Check::partition_hash_mismatch));
    // A missing file reads as empty here, which the next expectation rejects.
    const std::string image = read_file("cut.img").value_or("");
    // Without both bounds the prefix comparison below would prove little: an empty image is a
    // prefix of anything, and a full one would mean that the cut had lost nothing.
    EXPECT_GT(image.size(), 0u);
    EXPECT_LT(image.size(), c.full.size());
    EXPECT_EQ(image, c.full.substr(0, image.size()));

    // With the digest of what comes out, the same data extracts.
    partition.mutable_new_partition_info()->set_hash(sha256_of(image));
    // The second run uses the archive opened before. Changing the partition is enough, because
    // dump() is handed the message itself. cut.img is still there from the first run and is
    // written over.
    EXPECT_EQ(dump(partition), kOk);
    EXPECT_TRUE(file_holds("cut.img", image));
  }
}

TEST_F(DumpPart, WritesMixedOperationsBackToBack) {
  const std::string image = test_image(200001, 6);
  // Pieces of sizes that are no multiple of the block size.
  const std::string_view whole = image;
  // The pieces must cover the image without gap or overlap, each starting where the last one ends:
  // 30001, 80001, 120001, 165001, and 165001 + 35000 = 200001. A change to one size moves every
  // start after it.
  const std::string_view pieces[] = {
      whole.substr(0, 30001), whole.substr(30001, 50000),
      whole.substr(80001, 40000), whole.substr(120001, 45000),
      whole.substr(165001, 35000)};
  ArchiveBuilder builder;
  PartitionUpdate& partition = add_partition(builder, "system", image);
  // The operations are added in image order, as each one's output goes right behind that of the
  // one before. Swapping two of these lines would change the image.
  add_op(builder, partition, kReplace, pieces[0]);
  add_op(builder, partition, kBz, bzip2_compress(pieces[1]));
  add_op(builder, partition, kXz, xz_compress(pieces[2]));
  add_op(builder, partition, kXz, lzma_alone_compress(pieces[3]));
  // Destination extents play no part in where output goes.
  add_op(builder, partition, kReplace, pieces[4]).clear_dst_extents();
  open(builder);
  EXPECT_EQ(dump(partition), kOk);
  EXPECT_TRUE(file_holds("system.img", image));
}

// The digest is compared with the bytes that the archive really has in the operation's range, not
// with the length it declares. A mismatch is found before any output reaches the image.
TEST_F(DumpPart, ChecksTheStoredDataByItsDigest) {
  const std::string data = "stored data of the operation";
  const std::string bz = bzip2_compress(data);
  constexpr std::uint32_t kMaxLength = 0xFFFFFFFF;
  struct Case {
    const char* name;
    Type type;
    std::string stored;  // the last bytes of the archive
    // Runs after add_op() has filled in the operation, so it overrides the offset, length or
    // digest set there. Some edits hold references to the locals above, which outlive the table.
    std::function<void(InstallOperation&)> edit;
    // An empty string is not the same as nullopt: it expects success with an empty image.
    std::optional<std::string> output;  // nullopt: operation hash mismatch
  };
  const Case kCases[] = {
      {"runs past the end, digest of the bytes there", kReplace, data,
       [&](InstallOperation& op) { op.set_data_length(data.size() + 100); },
       data},
      {"runs past the end, digest of the full length", kReplace, data,
       [&](InstallOperation& op) {
         // Declares 33 bytes where the archive has 28. The digest covers all 33, so the 28 that
         // can be read do not match it.
         op.set_data_length(data.size() + 5);
         op.set_data_sha256_hash(sha256_of(data + "12345"));
       },
       std::nullopt},
      {"bzip2 data running past the end", kBz, bz,
       [&](InstallOperation& op) { op.set_data_length(bz.size() + 100); },
       data},
      {"longest length running past the end", kReplace, data,
       [&](InstallOperation& op) { op.set_data_length(kMaxLength); }, data},
      {"wholly past the end, digest of empty input", kReplace, data,
       [&](InstallOperation& op) {
         // The data ends the archive, so an offset moved on by 38 starts 10 bytes past the end.
         // Nothing is read, and the digest of empty input matches.
         op.set_data_offset(op.data_offset() + data.size() + 10);
         op.set_data_sha256_hash(sha256_of(""));
       },
       ""},
      {"wholly past the end with the longest length", kXz, data,
       [&](InstallOperation& op) {
         // The range starts exactly at the end of the archive and has the longest length. Offset
         // plus length does not fit in 32 bits, and a sum that wrapped would point back into the
         // archive.
         op.set_data_offset(op.data_offset() + data.size());
         op.set_data_length(kMaxLength);
         op.set_data_sha256_hash(sha256_of(""));
       },
       ""},
      {"no digest", kReplace, data,
       [](InstallOperation& op) { op.clear_data_sha256_hash(); }, std::nullopt},
      {"no digest, no data", kReplace, data,
       [](InstallOperation& op) {
         // An absent digest is a mismatch even where there is nothing to read; it does not stand
         // for the digest of empty input.
         op.clear_data_sha256_hash();
         op.clear_data_length();
       },
       std::nullopt},
      {"no length, digest of empty input", kBz, bz,
       [](InstallOperation& op) {
         // A length that is not set reads as zero, so the stored bytes are ignored and the decoder
         // gets no input, which yields an empty image.
         op.clear_data_length();
         op.set_data_sha256_hash(sha256_of(""));
       },
       ""},
      {"no length, digest of the data", kBz, bz,
       [](InstallOperation& op) { op.clear_data_length(); }, std::nullopt},
      {"digest cut to 31 bytes", kReplace, data,
       [&](InstallOperation& op) {
         // The first 31 bytes are right, so this fails only if the lengths are compared as well.
         op.set_data_sha256_hash(sha256_of(data).substr(0, 31));
       },
       std::nullopt},
      {"digest with a byte more", kReplace, data,
       [&](InstallOperation& op) {
         // 33 bytes, of which the first 32 are right: a comparison that stopped after the digest's
         // own size would accept them.
         op.set_data_sha256_hash(sha256_of(data) + '\0');
       },
       std::nullopt},
      {"digest of other data", kXz, xz_compress(data),
       [&](InstallOperation& op) { op.set_data_sha256_hash(sha256_of(data)); },
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    // Data of something else comes first, so that the operation's own bytes do not start at offset
    // zero and its offset has to be honoured.
    builder.add_data("bytes of another operation");
    PartitionUpdate& partition =
        add_partition(builder, "misc", c.output.value_or("never"));
    c.edit(add_op(builder, partition, c.type, c.stored));
    open(builder);
    if (c.output) {
      EXPECT_EQ(dump(partition), kOk);
      EXPECT_TRUE(file_holds("misc.img", *c.output));
    } else {
      // The image "never" behind the partition's digest plays no part here, since the run ends
      // before that digest is compared. The file exists by then, but is empty.
      EXPECT_EQ(dump(partition), check(Check::operation_hash_mismatch));
      EXPECT_TRUE(file_holds("misc.img", ""));
    }
  }
}

// Four operations of different types; the one at `failing` has a wrong
// digest or data its decoder rejects.
class FailingOperation {
 public:
  // Outputs of different sizes make the length of the image tell which operations were written:
  // the sums run 40000, 90000, 150000 and 180000.
  FailingOperation()
      : outputs_{test_image(40000, 7), test_image(50000, 8),
                 test_image(60000, 9), test_image(30000, 10)} {}

  // Builds the partition with operation `failing` storing the given bytes as
  // the given type (with their digest), or, without them, with its digest
  // broken.
  PartitionUpdate& build(
      ArchiveBuilder& builder, int failing,
      std::optional<std::pair<Type, std::string>> stored) const {
    // The partition lives in the builder's manifest, so the reference returned is good only as
    // long as the builder is.
    PartitionUpdate& partition = *builder.manifest().add_partitions();
    partition.set_partition_name("vendor_boot");
    std::string image;
    for (const auto& output : outputs_) image += output;
    // The digest is that of the whole sound image, so nothing but the failing operation can end
    // the run.
    partition.mutable_new_partition_info()->set_hash(sha256_of(image));
    const std::pair<Type, std::string> ops[] = {
        {kReplace, outputs_[0]},
        {kXz, xz_compress(outputs_[1])},
        {kBz, bzip2_compress(outputs_[2])},
        {kReplace, outputs_[3]}};
    for (int i = 0; i < 4; ++i) {
      // Only the operation at `failing` takes the replacement, type included; the other three keep
      // their sound data.
      const auto& [type, bytes] = i == failing && stored ? *stored : ops[i];
      InstallOperation& op = builder.operation(partition, type, bytes, i, 1);
      if (i == failing && !stored) {
        // The stored bytes stay decodable and only their digest is off, so the failure can come
        // from the digest check alone.
        op.set_data_sha256_hash(flip_byte(op.data_sha256_hash(), 5));
      }
    }
    return partition;
  }

  // The outputs of the operations before `failing`.
  std::string before(int failing) const {
    // Stops short of `failing` itself: before(0) is empty, and before(2) holds the first two
    // outputs, 90000 bytes.
    std::string image;
    for (int i = 0; i < failing; ++i) image += outputs_[i];
    return image;
  }

 private:
  std::string outputs_[4];
};

// Covers each position, as the operations may be decoded side by side: later ones that are sound
// must leave nothing in the image, and earlier ones must be there in full.
TEST_F(DumpPart, OperationHashMismatchKeepsTheEarlierOperations) {
  const FailingOperation fixture;
  for (const int failing : {0, 1, 2, 3}) {
    SCOPED_TRACE(failing);
    ArchiveBuilder builder;
    const PartitionUpdate& partition = fixture.build(builder, failing, {});
    open(builder);
    EXPECT_EQ(dump(partition), check(Check::operation_hash_mismatch));
    EXPECT_TRUE(file_holds("vendor_boot.img", fixture.before(failing)));
  }
}

// The digests of the stored bytes are right in these cases, so the data gets as far as the
// decoder, which then rejects it. Output that the failing operation had already handed out must
// not stay in the image.
TEST_F(DumpPart, DecoderFailureKeepsTheEarlierOperations) {
  // Large outputs, so that pieces of them reach the image before the decoder
  // finds the fault at the end of the stream.
  const std::string xz_big = xz_compress(pattern_image(3 << 20));
  const std::string bz_big = bzip2_compress(test_image(2 << 20, 11));
  const std::string xz = xz_compress(test_image(200000, 12));
  const std::string bz = bzip2_compress(test_image(200000, 13));
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    const char* decoder;
  };
  // The byte just before the xz index is the last of the block's check, so the decoder has put out
  // the whole block before it can see the fault. The 12 bytes kept in the header case are the xz
  // stream header, which leaves the fault to the block behind it.
  const Case kCases[] = {
      {"xz with a corrupt check", kXz,
       flip_byte(xz_big, xz_index_start(xz_big) - 1), "xz"},
      {"xz with a corrupt middle", kXz, flip_byte(xz, xz.size() / 2), "xz"},
      {"xz header, then other bytes", kXz,
       xz.substr(0, 12) + std::string(1000, '\x5a'), "xz"},
      {"not xz data", kXz, "plain bytes, not compressed", "xz"},
      // The stream's combined CRC fills the second-to-last byte.
      {"bzip2 with a corrupt stream CRC", kBz,
       flip_byte(bz_big, bz_big.size() - 2), "bzip2"},
      {"bzip2 with a corrupt block", kBz, flip_byte(bz, bz.size() / 2),
       "bzip2"},
      {"not bzip2 data", kBz, "plain bytes, not compressed", "bzip2"},
  };
  const FailingOperation fixture;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    const PartitionUpdate& partition =
        fixture.build(builder, 2, std::make_pair(c.type, c.stored));
    open(builder);
    const std::string outcome = dump(partition);
    // rfind() from position 0 can match only at the start, so this tests the prefix: a decoder's
    // failure is reported as a system failure, not as a failed check.
    EXPECT_EQ(outcome.rfind("system: ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("\"vendor_boot\""), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("operation 2"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find(c.decoder), std::string::npos) << outcome;
    // The image ends after 90000 bytes, the outputs of operations 0 and 1, however much of
    // operation 2 came out before it failed.
    EXPECT_TRUE(file_holds("vendor_boot.img", fixture.before(2)));
  }
}

TEST_F(DumpPart, ImageDigestIsComparedAfterTheWholeImage) {
  const std::string image = test_image(100000, 14);
  struct Case {
    const char* name;
    std::function<void(PartitionUpdate&)> edit;
  };
  // A missing info or hash reads as an empty string, which cannot equal a 32-byte digest, so an
  // image without a digest fails like one with a wrong digest.
  const Case kCases[] = {
      {"no partition info",
       [](PartitionUpdate& p) { p.clear_new_partition_info(); }},
      {"no hash",
       [](PartitionUpdate& p) {
         p.mutable_new_partition_info()->clear_hash();
       }},
      {"hash of another image",
       [](PartitionUpdate& p) {
         p.mutable_new_partition_info()->set_hash(sha256_of("another"));
       }},
      {"hash cut to 31 bytes",
       [&](PartitionUpdate& p) {
         p.mutable_new_partition_info()->set_hash(
             sha256_of(image).substr(0, 31));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    builder.partition("system", image, kXz, 30000);
    c.edit(builder.last_partition());
    open(builder);
    EXPECT_EQ(dump(builder.last_partition()),
              check(Check::partition_hash_mismatch));
    // The file is complete and closed before the digests are compared, so a mismatch leaves the
    // whole image in place.
    EXPECT_TRUE(file_holds("system.img", image));
  }
}

}  // namespace
}  // namespace crau
