// dump_part: the image file (empty, existing, named oddly, the archive
// itself) and stored data shared, or too large to hold.

#include <gtest/gtest.h>

#include <string>

#include "testing/dump_fixture.h"

namespace crau {
namespace {

using namespace dump_testing;

// With no operations the loop in dump_part never runs. What remains is opening the image, which
// must drop the old content, and comparing the digest of zero bytes with the manifest's hash.
TEST_F(DumpPart, PartitionWithoutOperationsWritesAnEmptyImage) {
  write_file("empty.img", "old content");
  ArchiveBuilder builder;
  PartitionUpdate& partition = add_partition(builder, "empty", "");
  open(builder);
  EXPECT_EQ(dump(partition), kOk);
  EXPECT_TRUE(file_holds("empty.img", ""));

  write_file("empty.img", "old content");
  // This takes the expected hash away, so the comparison fails. It comes after the image has been
  // closed, which is why the emptied file stays.
  partition.clear_new_partition_info();
  EXPECT_EQ(dump(partition), check(Check::partition_hash_mismatch));
  EXPECT_TRUE(file_holds("empty.img", ""));
}

TEST_F(DumpPart, WritesOverAnExistingImage) {
  // Far longer than the new image, 300000 bytes against 5000, so a leftover tail would show in the
  // comparison.
  write_file("boot.img", std::string(300000, 'x'));
  const std::string image = test_image(5000, 15);
  ArchiveBuilder builder;
  builder.partition("boot", image);
  open(builder);
  EXPECT_EQ(dump(builder.last_partition()), kOk);
  EXPECT_TRUE(image_existed_at_start_);
  EXPECT_TRUE(file_holds("boot.img", image));
}

// The name check looks only for '/', '\\' and NUL, so an empty name passes and the file name is
// the suffix alone.
TEST_F(DumpPart, EmptyNameWritesDotImg) {
  const std::string image = test_image(5000, 16);
  ArchiveBuilder builder;
  builder.partition("", image, kBz);
  open(builder);
  EXPECT_EQ(dump(builder.last_partition()), kOk);
  EXPECT_TRUE(file_holds(".img", image));
}

TEST_F(DumpPart, RefusesNamesThatAreNotPlainFileNames) {
  const std::string image = test_image(5000, 17);
  // The names with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL.
  const std::string kNames[] = {
      "sub/boot",          "../boot", "/",
      "sub\\boot",         "\\",      std::string("b\0t", 3),
      std::string(1, '\0')};
  ArchiveBuilder builder;
  for (const std::string& name : kNames) builder.partition(name, image);
  open(builder);
  // Work one level down, so that the parent directory is the test's own.
  fs::create_directories("work/sub");
  fs::current_path("work");
  // Both levels are listed because "../boot" would land in the parent and "sub/boot" in sub. The
  // refusal has to come before any file is created.
  const auto before = list_dir();
  const auto parent_before = list_dir("..");
  for (const PartitionUpdate& partition : builder.manifest().partitions()) {
    SCOPED_TRACE(::testing::PrintToString(partition.partition_name()));
    EXPECT_EQ(dump(partition), check(Check::name_not_plain));
  }
  EXPECT_EQ(list_dir(), before);
  EXPECT_TRUE(list_dir("sub").empty());
  EXPECT_EQ(list_dir(".."), parent_before);
}

TEST_F(DumpPart, RefusesToOverwriteTheArchive) {
  struct Case {
    const char* name;
    const char* archive;  // file the archive is written to
    // Here nullptr stands for the absolute path, which is known only at run time and is built in
    // the loop.
    const char* open_as;  // path it is opened by
    const char* link;     // another name for it, or nullptr
    bool symbolic;
    const char* partition;
  };
  const Case kCases[] = {
      {"archive named as the image", "x.img", "x.img", nullptr, false, "x"},
      {"opened by a ./ path", "y.img", "./y.img", nullptr, false, "y"},
      {"opened by an absolute path", "w.img", nullptr, nullptr, false, "w"},
      {"image name is a hard link", "update.bin", "update.bin", "h.img", false,
       "h"},
      {"image name is a symbolic link", "update.bin", "update.bin", "s.img",
       true, "s"},
  };
  const std::string image = test_image(5000, 18);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    builder.partition(c.partition, image);
    const std::string open_as =
        c.open_as != nullptr ? c.open_as
                             : (fs::path(dir_.path()) / c.archive).string();
    open(builder, c.archive, open_as);
    // A hard link needs an existing target, so links are made only after the archive has been
    // written.
    if (c.link != nullptr) {
      if (c.symbolic) {
        fs::create_symlink(c.archive, c.link);
      } else {
        fs::create_hard_link(c.archive, c.link);
      }
    }
    EXPECT_EQ(dump(builder.last_partition()), check(Check::overwrites_archive));
    EXPECT_TRUE(file_holds(c.archive, archive_bytes_));
    // Two cases use update.bin, so each case closes its archive and removes the names it made
    // before the next begins.
    archive_.reset();
    fs::remove(c.archive);
    if (c.link != nullptr) fs::remove(c.link);
  }
}

TEST_F(DumpPart, SameStoredBytesServeSeveralOperations) {
  const std::string first = test_image(20000, 19);
  const std::string second = test_image(30000, 20);
  ArchiveBuilder builder;
  PartitionUpdate& partition =
      add_partition(builder, "reuse", second + first + first + second);
  // Stored out of order: the first operation's data lies after the second's.
  const InstallOperation& xz_op =
      add_op(builder, partition, kXz, xz_compress(first));
  InstallOperation bz_op =
      add_op(builder, partition, kBz, bzip2_compress(second));
  // xz_op may refer to an element of the partition's own list, which clear_operations() empties,
  // so its content is copied first. bz_op is a copy already.
  const InstallOperation xz_copy = xz_op;
  // The list is rebuilt as second, first, first, second to match the image. The stored bytes stay
  // where they are, so reading has to go back as well as forward, and to the same place twice.
  partition.clear_operations();
  *partition.add_operations() = bz_op;
  *partition.add_operations() = xz_copy;
  *partition.add_operations() = xz_copy;
  *partition.add_operations() = bz_op;
  open(builder);
  EXPECT_EQ(dump(partition), kOk);
  EXPECT_TRUE(file_holds("reuse.img", second + first + first + second));
}

TEST_F(DumpPart, StoredDataLargerThanHeldIsReadTwice) {
  const std::string small = test_image(10000, 21);
  // The small image goes first in each case, so the large operation's output starts at byte 10000
  // rather than at the start of the file.
  const std::string large = test_image(kHeldStoredData + 1000000, 22);
  // Compressed streams longer than a read piece, padded past the limit.
  const std::string bz_image = test_image(6 << 20, 23);
  const std::string xz_image = test_image(6 << 20, 24);
  // Brings the total to exactly kHeldStoredData + 1, one byte over the limit. The stream must not
  // be longer than that, or the unsigned subtraction would wrap. The expected output is the image
  // alone, so decoding has to stop at the end of the stream and ignore the padding.
  const auto padded = [](std::string stream) {
    return stream + std::string(kHeldStoredData + 1 - stream.size(), 'p');
  };
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    const std::string& output;
  };
  const Case kCases[] = {
      {"replace", kReplace, large, large},
      {"bzip2", kBz, padded(bzip2_compress(bz_image)), bz_image},
      {"xz", kXz, padded(xz_compress_fast(xz_image)), xz_image},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // If the limit changed so that a case fitted in memory, the test would pass without reaching
    // the path it is for.
    ASSERT_GT(c.stored.size(), kHeldStoredData);
    ArchiveBuilder builder;
    PartitionUpdate& partition =
        add_partition(builder, "big", small + c.output);
    add_op(builder, partition, kReplace, small);
    add_op(builder, partition, c.type, c.stored);
    open(builder);
    EXPECT_EQ(dump(partition), kOk);
    EXPECT_TRUE(file_holds("big.img", small + c.output));
  }
}

// A mismatch in the last byte is known only once all the stored data has been read, so output
// written during that first reading would already be in the file.
TEST_F(DumpPart, LargeStoredDataWithAWrongDigestWritesNothingOfIt) {
  const std::string small = test_image(10000, 25);
  const std::string large = test_image(kHeldStoredData + 1000000, 26);
  ArchiveBuilder builder;
  PartitionUpdate& partition = add_partition(builder, "big", small + large);
  add_op(builder, partition, kReplace, small);
  add_op(builder, partition, kReplace, large);
  open(builder);
  // Only the archive's last byte differs from what the digest covers.
  write_file("update.bin",
             flip_byte(archive_bytes_, archive_bytes_.size() - 1));
  // What an earlier run left, longer than the image: none of it stays.
  write_file("big.img", std::string(small.size() + large.size() + 5000, 'o'));
  EXPECT_EQ(dump(partition), check(Check::operation_hash_mismatch));
  // The whole file is compared, so it must end at 10000 bytes: neither a part of the large piece
  // nor the old 'o' bytes may follow.
  EXPECT_TRUE(file_holds("big.img", small));
}

}  // namespace
}  // namespace crau
