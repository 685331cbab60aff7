#include "extract/engine.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive_file.h"
#include "base/failure.h"
#include "base/file.h"
#include "rebuild/fault_injection.h"
#include "testing/archive_builder.h"
#include "testing/check_outcome.h"
#include "testing/recording_reporter.h"
#include "testing/temp_file.h"

namespace crau {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::list_dir;
using testing::read_file;
using testing::RecordingReporter;
using testing::test_image;
using testing::write_file;
using testing::xz_compress;
using Type = InstallOperation::Type;

// "P<i>". (Built by appending: GCC 12 at -O3 warns falsely of overlapping
// copies in "literal" + std::string.)
std::string partition_name(std::size_t i) {
  std::string name = "P";
  name += std::to_string(i);
  return name;
}

// Partitions P0, P1, ... of several operations each, extracted in a fresh
// working directory, with faults injected for the run.
class Engine : public ::testing::Test {
 protected:
  static constexpr std::size_t kOpSize = 64 * 4096;

  void SetUp() override {
    reset_faults(4);  // threads, however many CPUs the machine has
    set_injected_faults(&faults_);
  }

  // No faults, `workers` workers. With CRAU_TEST_LONG_WAITS set, the engine
  // shows progress once an hour, so that a wait that a timeout ended
  // instead of a notification would hold the test up for that long.
  void reset_faults(int workers) {
    faults_ = {};
    faults_.workers = workers;
    if (std::getenv("CRAU_TEST_LONG_WAITS") != nullptr) {
      faults_.progress_tick = std::chrono::hours(1);
    }
  }

  void TearDown() override { set_injected_faults(nullptr); }

  // Adds partition "P<n>" of `ops` operations of `op_size` bytes of test
  // data, stored as `type`.
  void add_partition(int ops, std::uint32_t seed, std::size_t op_size = kOpSize,
                     Type type = InstallOperation::REPLACE_XZ) {
    const std::string name = partition_name(images_.size());
    images_.push_back(test_image(ops * op_size, seed));
    builder_.partition(name, images_.back(), type, op_size);
  }

  void open() {
    archive_bytes_ = builder_.build();
    write_archive(archive_bytes_);
    data_offset_ = archive_bytes_.size() - builder_.data().size();
  }

  void write_archive(const std::string& bytes) {
    archive_.reset();
    write_file("update.bin", bytes);
    archive_ = std::make_unique<ArchiveFile>("update.bin");
  }

  // What a run leaves: its outcome (as run() gives it) and the images
  // there are, by name.
  struct Left {
    std::string outcome;
    std::map<std::string, std::string> images;
  };

  // Runs the extraction on `workers` workers in a directory holding only
  // the archive, with the faults that `inject` sets beside them.
  Left run_alone(int workers, const std::function<void()>& inject = {}) {
    for (const std::string& name : list_dir()) {
      if (name != "update.bin") fs::remove(name);
    }
    reset_faults(workers);
    if (inject) inject();
    recorder_ = RecordingReporter();
    Left left{run(), {}};
    for (const std::string& name : list_dir()) {
      if (name != "update.bin") left.images[name] = *read_file(name);
    }
    return left;
  }

  // Runs the extraction of every partition; "ok", the failed check's
  // check_outcome() or the failure's text.
  std::string run(const std::optional<std::string>& only = std::nullopt) {
    try {
      extract_partitions(builder_.manifest(), *archive_, data_offset_, only,
                         recorder_);
    } catch (const CheckFailure& failure) {
      return testing::check_outcome(failure.check());
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "ok";
  }

  // The images of partitions 0 to n - 1 are whole, and no others exist.
  void expect_images_before(std::size_t n) {
    std::set<std::string> expected = {"update.bin"};
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = partition_name(i) + ".img";
      expected.insert(name);
      EXPECT_EQ(read_file(name), images_[i]) << name;
    }
    EXPECT_EQ(list_dir(), expected);
  }

  testing::InTempDir dir_;  // declared first: it goes last
  InjectedFaults faults_;
  ArchiveBuilder builder_;
  std::vector<std::string> images_;
  std::string archive_bytes_;
  std::unique_ptr<ArchiveFile> archive_;
  std::uint64_t data_offset_ = 0;
  RecordingReporter recorder_;
};

TEST_F(Engine, ExtractsEveryPartitionInTurn) {
  for (int i = 0; i < 5; ++i) add_partition(3 + i, 100 + i);
  open();
  EXPECT_EQ(run(), "ok");
  expect_images_before(5);
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"run", "start P0", "end", "start P1",
                                      "end", "start P2", "end", "start P3",
                                      "end", "start P4", "end"}));
  std::uint64_t total = 0;
  for (const std::string& image : images_) total += image.size();
  EXPECT_EQ(recorder_.total_bytes, total);
}

TEST_F(Engine, OperationsCompletingOutOfOrderGiveTheSameImages) {
  for (int i = 0; i < 3; ++i) add_partition(6, 200 + i);
  open();
  faults_.operation_done = [](const std::string& operation) {
    // Even operations finish late, behind the odd ones after them.
    const char last = operation.back();
    if ((last - '0') % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  EXPECT_EQ(run(), "ok");
  expect_images_before(3);
}

// Small operations go to the workers in runs, one after another. A failure
// at any operation of a run (its first, within it, its last, the first of
// the next) ends the run as the same archive extracted on one thread ends:
// the same text, the same images, the failing one cut back to the
// operations before it.
TEST_F(Engine, FailureWithinARunOfSmallOperationsEndsAsOnOneThread) {
  constexpr std::size_t kSmall = 8 * 4096;
  constexpr int kOps = 48;
  add_partition(kOps, 1100, kSmall, InstallOperation::REPLACE_XZ);
  add_partition(kOps, 1101, kSmall, InstallOperation::REPLACE_BZ);
  add_partition(kOps, 1102, kSmall, InstallOperation::REPLACE);
  open();
  for (const int p : {0, 1, 2}) {
    const std::string failing = partition_name(static_cast<std::size_t>(p));
    for (const int k : {0, 5, 31, 32, kOps - 1}) {
      for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(failing + " operation " + std::to_string(k) +
                     (corrupt ? ", stored data corrupt" : ", write fails"));
        std::string bytes = archive_bytes_;
        if (corrupt) {
          const InstallOperation& operation =
              builder_.manifest().partitions()[p].operations()[k];
          bytes[data_offset_ + operation.data_offset() +
                operation.data_length() / 2] ^= 0x55;
        }
        write_archive(bytes);
        const auto inject = [&] {
          if (corrupt) return;
          faults_.write = [&](const std::string& image, std::uint64_t size) {
            if (image == failing + ".img" && size >= k * kSmall) {
              throw SystemFailure("write failed");
            }
          };
        };
        const Left workers = run_alone(4, inject);
        Left one = run_alone(1, inject);
        EXPECT_NE(one.outcome, "ok");
        EXPECT_EQ(workers.outcome, one.outcome);
        EXPECT_EQ(workers.images, one.images);
        EXPECT_EQ(one.images[failing + ".img"],
                  images_[static_cast<std::size_t>(p)].substr(0, k * kSmall));
      }
    }
  }
}

// An operation of a run that makes more than its destination holds (the
// image's digest then tells), its output going over as it comes: the images
// are those of a run on one thread, whether the digest agrees or not.
TEST_F(Engine,
       AnOperationOfARunMakingMoreThanItsDestinationWritesAsOnOneThread) {
  constexpr std::size_t kSmall = 2 * 4096;
  constexpr int kOps = 40;
  // The third makes more than its run has room for.
  constexpr std::size_t kThird = 40 * kSmall;
  const std::string image = test_image((kOps - 1) * kSmall + kThird, 1200);
  for (const bool digest_agrees : {true, false}) {
    SCOPED_TRACE(digest_agrees);
    builder_ = ArchiveBuilder();
    PartitionUpdate& partition = *builder_.manifest().add_partitions();
    partition.set_partition_name("P0");
    partition.mutable_new_partition_info()->set_size(kOps * kSmall);
    partition.mutable_new_partition_info()->set_hash(
        testing::sha256_of(digest_agrees ? image : image.substr(1)));
    std::size_t at = 0;
    for (int i = 0; i < kOps; ++i) {
      const std::size_t made = i == 2 ? kThird : kSmall;
      builder_.operation(partition, InstallOperation::REPLACE_XZ,
                         testing::xz_compress(image.substr(at, made)),
                         static_cast<std::uint64_t>(i) * 2, 2);
      at += made;
    }
    open();
    const Left workers = run_alone(4);
    const Left one = run_alone(1);
    EXPECT_EQ(one.outcome == "ok", digest_agrees) << one.outcome;
    EXPECT_EQ(workers.outcome, one.outcome);
    EXPECT_EQ(workers.images, one.images);
  }
}

// A failure at partition `k` of five, while the later ones are worked on
// ahead: the earlier images are whole, the failing one holds what extracting
// one partition at a time leaves, the later ones are not there.
TEST_F(Engine, FailureAtAnyPartitionEndsTheRunAsOneAtATime) {
  for (int i = 0; i < 5; ++i) add_partition(4, 300 + i);
  open();
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    for (const std::string& name : list_dir()) {
      if (name != "update.bin") fs::remove(name);
    }
    const std::string failing = partition_name(k);
    struct Case {
      const char* name;
      std::function<void()> inject;
      std::string failure;
      std::size_t image_bytes;  // what the failing image holds
    };
    const Case kCases[] = {
        {"digest fails",
         [&] {
           reset_faults(4);
           faults_.digest = [failing](const std::string& partition) {
             if (partition == "partition \"" + failing + "\"") {
               throw SystemFailure("digest failed");
             }
           };
         },
         "digest failed", 0},
        {"write fails in the third operation",
         [&] {
           reset_faults(4);
           faults_.write = [failing](const std::string& image,
                                     std::uint64_t size) {
             if (image == failing + ".img" && size >= 2 * kOpSize) {
               throw SystemFailure("write failed");
             }
           };
         },
         "write failed", 2 * kOpSize},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      for (const std::string& name : list_dir()) {
        if (name != "update.bin") fs::remove(name);
      }
      c.inject();
      recorder_ = RecordingReporter();
      EXPECT_EQ(run(), c.failure);
      ASSERT_TRUE(fs::exists(failing + ".img"));
      const std::string left = *read_file(failing + ".img");
      // A digest failure may meet the image at any piece; the write's
      // cut-back leaves exactly the operations before it.
      if (c.image_bytes > 0) {
        EXPECT_EQ(left, images_[k].substr(0, c.image_bytes));
      } else {
        EXPECT_EQ(left, images_[k].substr(0, left.size()));
      }
      fs::remove(failing + ".img");
      expect_images_before(k);
    }
  }
}

// Memory is the head's first: when the image whose turn it is cannot have
// what it needs while work beside it holds memory, that work goes and the
// image is written again alone. On one thread nothing else held any, and
// the run ends there.
TEST_F(Engine, MemoryTheHeadLacksIsTakenFromWorkBesideIt) {
  for (int i = 0; i < 4; ++i) add_partition(6, 900 + i);
  open();
  for (const int workers : {4, 1}) {
    SCOPED_TRACE(workers);
    for (const std::string& name : list_dir()) {
      if (name != "update.bin") fs::remove(name);
    }
    reset_faults(workers);
    std::atomic<int> pieces{0};
    faults_.digest = [&pieces](const std::string& partition) {
      if (partition == "partition \"P0\"" && ++pieces == 3) {
        throw std::bad_alloc();
      }
    };
    recorder_ = RecordingReporter();
    if (workers > 1) {
      EXPECT_EQ(run(), "ok");
      expect_images_before(4);
    } else {
      EXPECT_EQ(run(), "partition \"P0\": out of memory");
      EXPECT_EQ(list_dir(), (std::set<std::string>{"update.bin", "P0.img"}));
    }
  }
}

// Four workers allow one image ahead. P1, the largest, is worked on ahead of
// its turn; once its turn has come it is the head, and P2 is started beside
// it: P1's last piece waits for P2's first.
TEST_F(Engine, WorkAheadGoesOnBesideAnImageWhoseTurnHasCome) {
  add_partition(3, 1000);
  add_partition(8, 1001);
  add_partition(3, 1002);
  open();
  std::mutex mutex;
  std::condition_variable changed;
  bool p2_started = false;
  bool p2_late = false;
  faults_.write = [&](const std::string& image, std::uint64_t size) {
    std::unique_lock lock(mutex);
    if (image == "P2.img") {
      p2_started = true;
      changed.notify_all();
    } else if (image == "P1.img" && size == 7 * kOpSize) {
      // Long enough for any machine; only a run that holds P2 back until P1
      // is whole ever reaches the end of it.
      p2_late = !changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return p2_started; });
    }
  };
  EXPECT_EQ(run(), "ok");
  EXPECT_FALSE(p2_late) << "P2 was held back until P1 was whole";
  expect_images_before(3);
}

// While the head's image waits, partitions far past it are worked on: work
// ahead is bounded by the run's resources, not by a few images, and starts
// as room frees, not when progress is next shown.
TEST_F(Engine, WorkAheadReachesManyPartitionsPastAHeadThatWaits) {
  constexpr int kAhead = 20;
  for (int i = 0; i <= kAhead; ++i) add_partition(1, 1100 + i);
  open();
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> written_ahead;
  bool head_late = false;
  faults_.write = [&](const std::string& image, std::uint64_t) {
    std::unique_lock lock(mutex);
    if (image != "P0.img") {
      written_ahead.insert(image);
      changed.notify_all();
    } else if (written_ahead.size() < kAhead) {
      // Long enough for any machine.
      head_late = !changed.wait_for(lock, std::chrono::seconds(60), [&] {
        return written_ahead.size() == kAhead;
      });
    }
  };
  EXPECT_EQ(run(), "ok");
  EXPECT_FALSE(head_late) << written_ahead.size() << " written ahead";
  expect_images_before(kAhead + 1);
}

TEST_F(Engine, FailureAheadOfTurnIsMetAgainAtTurn) {
  for (int i = 0; i < 3; ++i) add_partition(4, 400 + i);
  // P2's second operation has a wrong digest: met ahead, reported at P2's
  // turn only, after P0 and P1 are whole.
  builder_.manifest()
      .mutable_partitions(2)
      ->mutable_operations(1)
      ->set_data_sha256_hash(std::string(32, 'x'));
  open();
  EXPECT_EQ(run(), testing::check_outcome(Check::operation_hash_mismatch));
  EXPECT_EQ(read_file("P2.img"), images_[2].substr(0, kOpSize));
  fs::remove("P2.img");
  expect_images_before(2);
  EXPECT_EQ(recorder_.calls.back(), "end");
  EXPECT_EQ(recorder_.calls[recorder_.calls.size() - 2], "start P2");
}

TEST_F(Engine, NamesThatExistRepeatOrAppearAreWrittenInPlace) {
  for (int i = 0; i < 4; ++i) add_partition(3, 500 + i);
  // P3 is called P1 too: the later image replaces the earlier one.
  builder_.manifest().mutable_partitions(3)->set_partition_name("P1");
  open();
  // P2.img exists already (an earlier run's), as a symbolic link to a file.
  write_file("elsewhere", "old contents");
  fs::create_symlink("elsewhere", "P2.img");
  // A file named like P1's image appears while P0 is written, once P1 is
  // worked on ahead: P1's work ahead cannot take the name.
  std::atomic<bool> appeared{false};
  faults_.digest = [&](const std::string& partition) {
    if (partition == "partition \"P0\"" && !appeared.exchange(true)) {
      write_file("P1.img", "appeared");
    }
  };
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(read_file("P0.img"), images_[0]);
  EXPECT_EQ(read_file("P1.img"), images_[3]);
  EXPECT_TRUE(fs::is_symlink("P2.img"));
  EXPECT_EQ(read_file("elsewhere"), images_[2]);
}

// Images whose names exist as regular files are written ahead all the
// same, and copied into those files at their turns: the same files, written
// over, with nothing of their old bytes left. A copy that fails leaves the
// image to be written in place, which meets again what failed, or not.
TEST_F(Engine, ExistingImagesAreWrittenAheadAndCopiedIn) {
  for (int i = 0; i < 4; ++i) add_partition(3, 1000 + i);
  open();
  struct Case {
    const char* name;
    int copy_error;   // injected into every system copy into P2.img
    int write_error;  // into writes into P2.img once its copy has begun
    int writes_failing;
    std::string outcome;
  };
  const Case kCases[] = {
      {"copied in the system", 0, 0, 0, "ok"},
      {"read and written", EXDEV, 0, 0, "ok"},
      {"a write fails once", EXDEV, EIO, 1, "ok"},
      {"no space once", EXDEV, ENOSPC, 1, "ok"},
      {"writes keep failing", EXDEV, EIO, 1000,
       "cannot write \"P2.img\": Input/output error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : list_dir()) {
      if (name != "update.bin") fs::remove(name);
    }
    write_file("P0.img", "old");
    write_file("P1.img", images_[1] + images_[1]);
    write_file("P2.img", "old");
    fs::create_hard_link("P2.img", "P2 linked");
    write_file("P3.img", "old");
    const std::optional<FileStatus> p1 = status_of("P1.img");
    reset_faults(4);
    std::mutex mutex;
    std::set<std::string> made_ahead;
    std::atomic<bool> copying{false};
    std::atomic<int> writes_failed{0};
    faults_.file_error = [&](const char* call, const std::string& image) {
      const std::string_view what(call);
      if (what == "create unnamed") {
        const std::lock_guard lock(mutex);
        made_ahead.insert(image);
      }
      if (image != "P2.img") return 0;
      if (what == "copy") {
        copying.store(true);
        return c.copy_error;
      }
      if (what == "write" && copying.load() &&
          writes_failed.fetch_add(1) < c.writes_failing) {
        return c.write_error;
      }
      return 0;
    };
    recorder_ = RecordingReporter();
    EXPECT_EQ(run(), c.outcome);
    EXPECT_TRUE(copying.load());
    EXPECT_EQ(made_ahead,
              (std::set<std::string>{"P1.img", "P2.img", "P3.img"}));
    EXPECT_EQ(read_file("P0.img"), images_[0]);
    EXPECT_EQ(read_file("P1.img"), images_[1]);
    EXPECT_TRUE(status_of("P1.img")->same_file(*p1));
    if (c.outcome == "ok") {
      EXPECT_EQ(read_file("P2 linked"), images_[2]);
      EXPECT_EQ(read_file("P3.img"), images_[3]);
    } else {
      // As one partition at a time leaves it: the failing image holds
      // nothing, the next is untouched.
      EXPECT_EQ(read_file("P2 linked"), "");
      EXPECT_EQ(read_file("P3.img"), "old");
    }
  }
}

TEST_F(Engine, OnlyTheNamedPartitionsAreWritten) {
  for (int i = 0; i < 3; ++i) add_partition(2, 600 + i);
  builder_.manifest().mutable_partitions(2)->set_partition_name("P0");
  open();
  EXPECT_EQ(run("P0"), "ok");
  EXPECT_EQ(read_file("P0.img"), images_[2]);
  EXPECT_FALSE(fs::exists("P1.img"));
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"run", "start P0", "end",
                                                       "start P0", "end"}));
}

TEST_F(Engine, LargeDictionaryStreamsDecodeAtTheirTurn) {
  add_partition(3, 700);
  // P1: one xz stream whose dictionary is over the decoders' share, among
  // ordinary ones; it decodes only once P1's turn has come.
  images_.push_back(test_image(3 * kOpSize, 701));
  PartitionUpdate& partition = *builder_.manifest().add_partitions();
  partition.set_partition_name("P1");
  partition.mutable_new_partition_info()->set_hash(
      testing::sha256_of(images_.back()));
  for (int i = 0; i < 3; ++i) {
    const std::string output = images_.back().substr(i * kOpSize, kOpSize);
    std::string stored;
    if (i == 1) {
      lzma_options_lzma options;
      lzma_lzma_preset(&options, 1);
      options.dict_size = 64 << 20;
      lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options},
                               {LZMA_VLI_UNKNOWN, nullptr}};
      stored.resize(output.size() + 4096);
      std::size_t size = 0;
      ASSERT_EQ(
          lzma_stream_buffer_encode(
              filters, LZMA_CHECK_CRC32, nullptr,
              reinterpret_cast<const std::uint8_t*>(output.data()),
              output.size(), reinterpret_cast<std::uint8_t*>(stored.data()),
              &size, stored.size()),
          LZMA_OK);
      stored.resize(size);
    } else {
      stored = xz_compress(output);
    }
    builder_.operation(partition, InstallOperation::REPLACE_XZ, stored, i * 64,
                       64);
  }
  add_partition(3, 702);
  open();
  EXPECT_EQ(run(), "ok");
  expect_images_before(3);
}

TEST_F(Engine, RunsOnThisThreadAlone) {
  for (int i = 0; i < 3; ++i) add_partition(3, 800 + i);
  open();
  faults_.workers = 1;
  EXPECT_EQ(run(), "ok");
  expect_images_before(3);
}

// Whether this process holds an unnamed file, as work ahead does.
bool holds_unnamed_file() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.find("/#") != std::string::npos &&
        target.ends_with(" (deleted)")) {
      return true;
    }
  }
  return false;
}

// The head runs out of space or descriptors while work ahead holds files:
// the work ahead is dropped and the head's call tried again, so the run
// ends as one partition at a time would. With nothing held, the failure
// stands as it came.
TEST_F(Engine, HeadShortOfRoomTakesItFromWorkAhead) {
  for (int i = 0; i < 4; ++i) add_partition(i == 0 ? 12 : 3, 900 + i);
  open();
  struct Case {
    const char* name;
    int workers;
    const char* call;
    std::string image;  // where the error is injected, once
    int error;
    std::string outcome;
  };
  const Case kCases[] = {
      {"write at the head, disk full", 4, "write", "P0.img", ENOSPC, "ok"},
      {"write at the head, quota", 4, "write", "P0.img", EDQUOT, "ok"},
      {"create at the head, no descriptor", 4, "create", "P1.img", EMFILE,
       "ok"},
      {"create at the head, no inode", 4, "create", "P1.img", ENOSPC, "ok"},
      {"nothing held: the write fails", 1, "write", "P0.img", ENOSPC,
       "cannot write \"P0.img\": No space left on device"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : list_dir()) {
      if (name != "update.bin") fs::remove(name);
    }
    // An existing P1.img is opened at its turn, to be written over.
    std::ofstream("P1.img") << "old";
    std::atomic<bool> injected{false};
    reset_faults(c.workers);
    faults_.file_error = [&](const char* call, const std::string& image) {
      if (call != std::string(c.call) || image != c.image || injected.load()) {
        return 0;
      }
      // The third operation's first write: the head holds two operations.
      if (c.call == std::string("write") &&
          fs::file_size(image) < 2 * kOpSize) {
        return 0;
      }
      if (c.workers > 1 && !holds_unnamed_file()) return 0;
      injected.store(true);
      return c.error;
    };
    recorder_ = RecordingReporter();
    EXPECT_EQ(run(), c.outcome);
    EXPECT_TRUE(injected.load());
    if (c.outcome == "ok") {
      expect_images_before(4);
    } else {
      EXPECT_EQ(read_file("P0.img"), images_[0].substr(0, 2 * kOpSize));
    }
  }
}

}  // namespace
}  // namespace crau
