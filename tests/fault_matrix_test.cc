// The fault matrix: whatever fails underneath a run, what can be seen of it
// is what extracting one partition after the other shows. Each row injects
// one fault (fault_matrix_tool.cc) into one logical call, chosen by what the
// call touches: the write carrying an image's operation, the read of an
// archive offset, an image's creation or naming, the allocation of an
// image's writer for an operation. It runs the same row on four workers and
// on the main thread alone, side by side, and compares the exit status,
// standard output, standard error and every file left (name, size,
// SHA-256).
//
// Two kinds of row may end better on four workers, and only when the fault
// fires once: a fault met ahead of the image's turn, which the run meets
// again in place at its turn, where it no longer fires; and a want of room
// (space, quota, descriptors, memory) at the head while work ahead holds
// files, which the run mends by dropping that work. There the run on four
// workers must end as a run without the fault. Faults that the system
// calls' callers absorb (interrupted calls, EAGAIN, short reads and writes)
// must leave both runs as a run without the fault.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rebuild/memory_sizes.h"
#include "rebuild/sha256.h"
#include "testing/archive_builder.h"
#include "testing/temp_file.h"

namespace crau::testing {
namespace {

namespace fs = std::filesystem;
using Type = InstallOperation::Type;

// Operations of this size go to the workers whatever their type; images of
// a few of them are worked on ahead. The sanitizer build takes fewer.
#ifdef CRAU_SMALL_TEST_INPUTS
constexpr std::size_t kOpSize = std::size_t{256} << 10;
constexpr int kOps[] = {2, 4, 3, 2, 3};
#else
constexpr std::size_t kOpSize = std::size_t{512} << 10;
constexpr int kOps[] = {2, 8, 4, 3, 5};
#endif
constexpr const char* kNames[] = {"boot", "system", "vendor", "odm", "product"};
constexpr int kPartitions = 5;
constexpr Type kTypes[] = {InstallOperation::REPLACE_XZ,
                           InstallOperation::REPLACE_BZ,
                           InstallOperation::REPLACE};
// Bytes of an operation's output that name it among all the images.
constexpr std::size_t kContent = 32;
constexpr int kManyWorkers = 4;
constexpr auto kRunTimeout = std::chrono::seconds(120);

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

struct Operation {
  Type type;
  std::uint64_t image_offset;  // where its output begins in the image
  std::uint64_t stored_at;     // where its stored data begins in the archive
  std::uint64_t stored_length;
};

struct Image {
  std::string file;  // NAME.img
  std::string bytes;
  std::vector<Operation> operations;
};

// What can be seen of a run.
struct Seen {
  int status = -1;  // -1: killed or timed out
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;  // name: size and SHA-256

  bool operator==(const Seen&) const = default;
};

struct Hit {
  bool ahead = false;
  bool held = false;
};

struct Outcome {
  Seen seen;
  std::vector<Hit> hits;
};

std::string describe(const Seen& seen) {
  std::ostringstream text;
  text << "status " << seen.status << ", stdout " << seen.out.size()
       << " bytes, stderr \"" << seen.err << "\", files:";
  for (const auto& [name, what] : seen.files) {
    text << "\n    " << name << " " << what;
  }
  return text.str();
}

// Where two sights differ, told briefly.
std::string difference(const Seen& all, const Seen& one) {
  std::ostringstream text;
  if (all.status != one.status) {
    text << " status " << all.status << " vs " << one.status << ";";
  }
  if (all.out != one.out) text << " stdout differs;";
  if (all.err != one.err) {
    text << " stderr \"" << all.err << "\" vs \"" << one.err << "\";";
  }
  std::set<std::string> names;
  for (const auto& entry : all.files) names.insert(entry.first);
  for (const auto& entry : one.files) names.insert(entry.first);
  for (const std::string& name : names) {
    const auto a = all.files.find(name);
    const auto o = one.files.find(name);
    const std::string a_text = a == all.files.end() ? "absent" : a->second;
    const std::string o_text = o == one.files.end() ? "absent" : o->second;
    if (a_text != o_text) {
      text << " " << name << ": " << a_text.substr(0, 24) << " vs "
           << o_text.substr(0, 24) << ";";
    }
  }
  return text.str();
}

std::string read_text(const std::string& path) {
  return read_file(path).value_or("");
}

std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.is_symlink()) {
      files[name] = "not a regular file";
      continue;
    }
    const std::string bytes = read_text(entry.path().string());
    files[name] =
        "size " + std::to_string(bytes.size()) + " " + hex(sha256(bytes));
  }
  return files;
}

std::vector<Hit> hits_in(const std::string& log) {
  std::vector<Hit> hits;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    hits.push_back({.ahead = line.find("ahead=1") != std::string::npos,
                    .held = line.find("held=1") != std::string::npos});
  }
  return hits;
}

// A run of the fault tool in a directory of its own, started at once.
class ToolRun {
 public:
  // `old`: files that the directory holds before the run, by name.
  ToolRun(const std::string& scratch, const std::string& name,
          std::vector<std::string> words,
          const std::map<std::string, std::string>& old = {})
      : base_(scratch + "/" + name) {
    fs::create_directory(dir());
    for (const auto& [file, bytes] : old) write_file(dir() + "/" + file, bytes);
    words.insert(words.begin(), "--log=" + base_ + ".log");
    words.insert(words.begin(), CRAU_FAULT_TOOL_PATH);
#ifdef CRAU_TARGET_EMULATOR
    // A cross build's tool runs through the emulator that runs the test.
    words.insert(words.begin(), CRAU_TARGET_EMULATOR);
#endif
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out = base_ + ".out";
    const std::string err = base_ + ".err";
    const std::string work = dir();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 ||
          ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork";
  }

  // Waits for the run to end (killing it past kRunTimeout); what it left.
  Outcome finish() {
    Outcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0) {
        ADD_FAILURE() << "waitpid";
        return outcome;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << base_ << ": timed out";
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    outcome.seen.status =
        status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.seen.out = read_text(base_ + ".out");
    outcome.seen.err = read_text(base_ + ".err");
    outcome.seen.files = files_in(dir());
    outcome.hits = hits_in(base_ + ".log");
    fs::remove_all(dir());
    for (const char* suffix : {".out", ".err", ".log"}) {
      fs::remove(base_ + suffix);
    }
    return outcome;
  }

 private:
  std::string dir() const { return base_ + ".d"; }

  std::string base_;
  pid_t pid_ = -1;
};

// What a row injects and where.
struct Row {
  std::string target;  // write, read, create, link, alloc, decoder, copy
  std::string image;   // the image it concerns
  std::uint64_t at = 0;
  std::string content;  // hex, for writes
  std::string where;    // "system.img op 5", for the table
  std::string fault = "none";
  bool once = false;

  Row() = default;
  Row(std::string target, std::string image, std::uint64_t at,
      std::string content, std::string where)
      : target(std::move(target)),
        image(std::move(image)),
        at(at),
        content(std::move(content)),
        where(std::move(where)) {}

  std::string name() const {
    return target + " " + where + " " + fault + (once ? " once" : " every");
  }
  std::vector<std::string> words(int workers,
                                 const std::string& archive) const {
    return {"--workers=" + std::to_string(workers),
            "--target=" + target,
            "--image=" + image,
            "--at=" + std::to_string(at),
            "--content=" + content,
            "--fault=" + fault,
            std::string("--mode=") + (once ? "once" : "every"),
            "--",
            archive};
  }
};

bool absorbed_fault(const std::string& fault) {
  return fault == "EINTR" || fault == "EAGAIN" || fault == "short";
}

// Faults that dropping work ahead may mend at the head.
bool room_fault(const std::string& fault) {
  return fault == "ENOSPC" || fault == "EDQUOT" || fault == "EMFILE" ||
         fault == "bad_alloc";
}

// One partition of an archive: its name and its operations' types and
// output sizes.
struct PartitionLayout {
  std::string name;
  std::vector<std::pair<Type, std::size_t>> operations;
};

// An archive written for the matrix, with what a run without a fault
// leaves, on four workers and on one.
struct MatrixArchive {
  std::string path;
  std::vector<Image> images;
  Seen clean;
  Seen clean_one;

  const Image& image(const std::string& name) const {
    for (const Image& image : images) {
      if (image.file == name + ".img") return image;
    }
    throw std::runtime_error("no image " + name);
  }
};

// Five partitions of a few MiB, their operations xz, bzip2 and plain in
// turn.
std::vector<PartitionLayout> mixed_layout() {
  std::vector<PartitionLayout> layout;
  for (int p = 0; p < kPartitions; ++p) {
    PartitionLayout partition{kNames[p], {}};
    for (int j = 0; j < kOps[p]; ++j) {
      partition.operations.emplace_back(kTypes[(p + j) % 3], kOpSize);
    }
    layout.push_back(partition);
  }
  return layout;
}

// Plain stored data too large to hold, read twice, in the largest image,
// which is worked on ahead.
std::vector<PartitionLayout> large_plain_layout() {
  const std::size_t large = static_cast<std::size_t>(kHeldStoredData) + 4096;
  return {{"boot", {{kTypes[0], kOpSize}, {kTypes[1], kOpSize}}},
          {"super", {{InstallOperation::REPLACE, large}, {kTypes[0], kOpSize}}},
          {"vendor", {{kTypes[1], kOpSize}, {kTypes[2], kOpSize}}}};
}

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scratch_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete mixed_;
    delete large_plain_;
    delete scratch_;
    mixed_ = nullptr;
    large_plain_ = nullptr;
    scratch_ = nullptr;
  }

  static const MatrixArchive& mixed() {
    if (mixed_ == nullptr) mixed_ = make_archive("mixed", mixed_layout());
    return *mixed_;
  }
  static const MatrixArchive& large_plain() {
    if (large_plain_ == nullptr) {
      large_plain_ = make_archive("large", large_plain_layout());
    }
    return *large_plain_;
  }

  static MatrixArchive* make_archive(
      const std::string& name, const std::vector<PartitionLayout>& layout) {
    auto archive = std::make_unique<MatrixArchive>();
    ArchiveBuilder builder;
    std::uint32_t seed = 1000;
    for (const PartitionLayout& part : layout) {
      Image image;
      image.file = part.name + ".img";
      std::size_t size = 0;
      for (const auto& op : part.operations) size += op.second;
      image.bytes = test_image(size, seed++);
      PartitionUpdate& partition = *builder.manifest().add_partitions();
      partition.set_partition_name(part.name);
      partition.mutable_new_partition_info()->set_hash(sha256_of(image.bytes));
      std::size_t at = 0;
      for (const auto& [type, length] : part.operations) {
        const std::string output = image.bytes.substr(at, length);
        const std::string stored =
            type == InstallOperation::REPLACE_XZ   ? xz_compress_fast(output)
            : type == InstallOperation::REPLACE_BZ ? bzip2_compress(output)
                                                   : output;
        const InstallOperation& op = builder.operation(
            partition, type, stored, at / 4096, length / 4096);
        image.operations.push_back({.type = type,
                                    .image_offset = at,
                                    .stored_at = op.data_offset(),
                                    .stored_length = op.data_length()});
        at += length;
      }
      archive->images.push_back(std::move(image));
    }
    const std::string bytes = builder.build();
    const std::uint64_t data_offset = bytes.size() - builder.data().size();
    for (Image& image : archive->images) {
      for (Operation& op : image.operations) op.stored_at += data_offset;
    }
    archive->path = *scratch_ / (name + ".bin");
    write_file(archive->path, bytes);
    // The operations' first bytes name them among all the images.
    std::set<std::string> contents;
    for (const Image& image : archive->images) {
      for (const Operation& op : image.operations) {
        contents.insert(image.bytes.substr(op.image_offset, kContent));
      }
    }
    std::size_t operations = 0;
    for (const Image& image : archive->images) {
      operations += image.operations.size();
    }
    EXPECT_EQ(contents.size(), operations);

    const Row clean("none", "", 0, "", "");
    ToolRun all(scratch_->path(), name + "-clean-all",
                clean.words(kManyWorkers, archive->path));
    ToolRun one(scratch_->path(), name + "-clean-one",
                clean.words(1, archive->path));
    archive->clean = all.finish().seen;
    archive->clean_one = one.finish().seen;
    return archive.release();
  }

  // The first operation of `type` in image `name`.
  static int first_of(const MatrixArchive& archive, const std::string& name,
                      Type type) {
    const Image& found = archive.image(name);
    for (std::size_t j = 0; j < found.operations.size(); ++j) {
      if (found.operations[j].type == type) return static_cast<int>(j);
    }
    throw std::runtime_error("no such operation in " + name);
  }

  // Rows for each of `faults` in both modes.
  static void add_rows(std::vector<Row>& rows, const Row& base,
                       const std::vector<std::string>& faults) {
    for (const std::string& fault : faults) {
      for (const bool once : {false, true}) {
        Row row = base;
        row.fault = fault;
        row.once = once;
        rows.push_back(row);
      }
    }
  }

  static Row write_row(const MatrixArchive& archive, const std::string& name,
                       int op) {
    const Image& found = archive.image(name);
    const std::uint64_t at = found.operations[op].image_offset;
    return Row("write", found.file, at,
               hex(std::string_view(found.bytes).substr(at, kContent)),
               found.file + " op " + std::to_string(op));
  }
  static Row read_row(const MatrixArchive& archive, const std::string& name,
                      int op) {
    const Image& found = archive.image(name);
    const Operation& operation = found.operations[op];
    return Row("read", found.file,
               operation.stored_at + operation.stored_length / 2, "",
               found.file + " op " + std::to_string(op) + " (" +
                   InstallOperation::Type_Name(operation.type) + ")");
  }
  static Row file_row(const std::string& target, const std::string& name) {
    return Row(target, name + ".img", 0, "", name + ".img");
  }
  static Row alloc_row(const MatrixArchive& archive, const std::string& name,
                       int op) {
    const Image& found = archive.image(name);
    return Row("alloc", found.file, found.operations[op].image_offset, "",
               found.file + " op " + std::to_string(op));
  }

  // What an earlier run left of each image: half of them longer than the
  // image, half shorter.
  static std::map<std::string, std::string> old_images(
      const MatrixArchive& archive) {
    std::map<std::string, std::string> old;
    for (std::size_t i = 0; i < archive.images.size(); ++i) {
      const Image& image = archive.images[i];
      old[image.file] = i % 2 == 0
                            ? std::string(image.bytes.size() * 3 / 2, 'o')
                            : std::string("old");
    }
    return old;
  }

  // Runs every row on four workers and on one, side by side, and holds
  // their outcomes to the rules above; prints the rows that differ. With
  // `over_old`, each run writes over the images of an earlier one
  // (old_images), and where it succeeds must end as a clean run.
  static void run_rows(const MatrixArchive& archive,
                       const std::vector<Row>& rows, bool over_old = false) {
    const std::map<std::string, std::string> old =
        over_old ? old_images(archive) : std::map<std::string, std::string>{};
    const Seen& clean = archive.clean;
    ASSERT_EQ(clean, archive.clean_one) << difference(clean, archive.clean_one);
    ASSERT_EQ(clean.status, 0) << describe(clean);
    for (const Image& found : archive.images) {
      ASSERT_EQ(clean.files.at(found.file),
                "size " + std::to_string(found.bytes.size()) + " " +
                    hex(sha256(found.bytes)));
    }
    std::vector<std::string> table;
    int met_ahead = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(row.name());
      const std::string tag = "row" + std::to_string(i);
      ToolRun all_run(scratch_->path(), tag + "-all",
                      row.words(kManyWorkers, archive.path), old);
      ToolRun one_run(scratch_->path(), tag + "-one",
                      row.words(1, archive.path), old);
      const Outcome all = all_run.finish();
      const Outcome one = one_run.finish();
      // One at a time meets every target but the naming of work ahead and
      // the copy of what it wrote.
      if (row.target != "link" && row.target != "copy") {
        EXPECT_FALSE(one.hits.empty()) << "the fault never fired";
      } else {
        EXPECT_TRUE(one.hits.empty());
      }
      if (row.target == "copy") {
        EXPECT_FALSE(all.hits.empty()) << "the copy never ran";
      }
      if (!all.hits.empty() && all.hits.front().ahead) ++met_ahead;
      std::string verdict;
      // A copy that fails is carried on, or done again, by other calls.
      if (absorbed_fault(row.fault) || row.target == "copy") {
        if (all.seen != clean || one.seen != clean) {
          verdict = "NOT ABSORBED: 4 workers" + difference(all.seen, clean) +
                    " | 1 worker" + difference(one.seen, clean);
          ADD_FAILURE() << verdict << "\n  4 workers: " << describe(all.seen)
                        << "\n  1 worker: " << describe(one.seen);
        }
      } else if (all.seen != one.seen) {
        // Memory that the head lacks is tried for once more on the main
        // thread alone, whether work ahead held any or only the head's own
        // workers did; disk room and descriptors only where work ahead held
        // some.
        const bool mended =
            row.once && all.seen == clean && one.seen.status == 1 &&
            !all.hits.empty() &&
            (all.hits.front().ahead ||
             (room_fault(row.fault) &&
              (all.hits.front().held || row.fault == "bad_alloc")));
        if (mended) {
          verdict = all.hits.front().ahead
                        ? "expected: met ahead, done again at its turn"
                        : "expected: room at the head from work ahead";
        } else {
          verdict = "DIFFERS: 4 workers vs 1:" + difference(all.seen, one.seen);
          ADD_FAILURE() << verdict << "\n  4 workers: " << describe(all.seen)
                        << "\n  1 worker: " << describe(one.seen);
        }
      }
      if (!verdict.empty()) table.push_back(row.name() + ": " + verdict);
    }
    std::cout << "[ matrix   ] " << rows.size() << " rows, " << table.size()
              << " differ, " << met_ahead
              << " met ahead of turn on four workers\n";
    for (const std::string& line : table) {
      std::cout << "[ matrix   ]   " << line << "\n";
    }
  }

  static TempDir* scratch_;
  static MatrixArchive* mixed_;
  static MatrixArchive* large_plain_;
};

TempDir* FaultMatrix::scratch_ = nullptr;
MatrixArchive* FaultMatrix::mixed_ = nullptr;
MatrixArchive* FaultMatrix::large_plain_ = nullptr;

const std::vector<std::string> kErrors = {"ENOSPC", "EDQUOT", "EIO",
                                          "EFBIG",  "EMFILE", "ENOMEM"};

std::vector<std::string> with(std::vector<std::string> faults,
                              const std::vector<std::string>& more) {
  faults.insert(faults.end(), more.begin(), more.end());
  return faults;
}

TEST_F(FaultMatrix, WriteOfAnOperation) {
  const MatrixArchive& archive = mixed();
  std::vector<Row> rows;
  const auto faults = with(kErrors, {"short", "EINTR", "EAGAIN"});
  add_rows(rows, write_row(archive, "boot", 1), faults);
  add_rows(rows, write_row(archive, "system", kOps[1] - 3), faults);
  add_rows(rows, write_row(archive, "product", kOps[4] - 1), faults);
  run_rows(archive, rows);
}

// Over an earlier run's images: those of fewer operations than the
// workers (odm) are written ahead and copied into the old files at their
// turns, the others (system) written in place. A copy that fails goes on
// by reads and writes, which end as a clean run.
TEST_F(FaultMatrix, WritesOverOldImages) {
  const MatrixArchive& archive = mixed();
  ASSERT_LT(archive.image("odm").operations.size(),
            static_cast<std::size_t>(kManyWorkers));
  ASSERT_GE(archive.image("system").operations.size(),
            static_cast<std::size_t>(kManyWorkers));
  std::vector<Row> rows;
  const auto faults = with(kErrors, {"short", "EINTR", "EAGAIN"});
  add_rows(rows, write_row(archive, "odm", kOps[3] - 1), faults);
  for (const int op : {0, kOps[3] - 1}) {
    Row copy = write_row(archive, "odm", op);
    copy.target = "copy";
    add_rows(rows, copy, {"ENOSPC", "EIO", "short", "EINTR", "EAGAIN"});
  }
  add_rows(rows, write_row(archive, "system", 1), {"ENOSPC", "EIO"});
  add_rows(rows, file_row("create", "odm"), {"ENOSPC", "EMFILE", "EIO"});
  add_rows(rows, file_row("link", "odm"), {"EIO"});
  run_rows(archive, rows, true);
}

TEST_F(FaultMatrix, ReadOfStoredData) {
  const MatrixArchive& archive = mixed();
  std::vector<Row> rows;
  const auto faults = with(kErrors, {"short", "EINTR", "EAGAIN"});
  add_rows(rows,
           read_row(archive, "system", first_of(archive, "system", kTypes[0])),
           faults);
  add_rows(rows,
           read_row(archive, "vendor", first_of(archive, "vendor", kTypes[1])),
           faults);
  add_rows(
      rows,
      read_row(archive, "product", first_of(archive, "product", kTypes[2])),
      faults);
  run_rows(archive, rows);
}

// Plain stored data too large to hold is read twice: once for its digest,
// once for the output.
TEST_F(FaultMatrix, ReadOfStoredDataReadTwice) {
  const MatrixArchive& archive = large_plain();
  std::vector<Row> rows;
  add_rows(rows, read_row(archive, "super", 0),
           with(kErrors, {"short", "EINTR", "EAGAIN"}));
  add_rows(rows, write_row(archive, "super", 1), {"ENOSPC", "EIO"});
  run_rows(archive, rows);
}

TEST_F(FaultMatrix, CreationOfAnImage) {
  std::vector<Row> rows;
  const auto faults = with(kErrors, {"EINTR"});
  for (const char* name : {"boot", "vendor", "product"}) {
    add_rows(rows, file_row("create", name), faults);
  }
  run_rows(mixed(), rows);
}

TEST_F(FaultMatrix, NamingOfAnImageWrittenAhead) {
  std::vector<Row> rows;
  for (const char* name : {"system", "product"}) {
    add_rows(rows, file_row("link", name), kErrors);
  }
  run_rows(mixed(), rows);
}

TEST_F(FaultMatrix, AllocationOfTheWriter) {
  const MatrixArchive& archive = mixed();
  std::vector<Row> rows;
  add_rows(rows, alloc_row(archive, "boot", 1), {"bad_alloc"});
  add_rows(rows, alloc_row(archive, "system", kOps[1] / 2), {"bad_alloc"});
  add_rows(rows, alloc_row(archive, "odm", kOps[3] - 1), {"bad_alloc"});
  run_rows(archive, rows);
}

// A decoder whose library cannot have its memory: out of memory, as an
// allocation that fails, so that at the head the work ahead goes and the
// operation is decoded again.
TEST_F(FaultMatrix, MemoryOfADecoder) {
  const MatrixArchive& archive = mixed();
  std::vector<Row> rows;
  // Operations 0 and 1 of boot are xz and bzip2; system's first is bzip2.
  for (const auto& [name, op] :
       {std::pair{"boot", 0}, std::pair{"boot", 1}, std::pair{"system", 0}}) {
    const Image& found = archive.image(name);
    add_rows(rows,
             Row("decoder", found.file, static_cast<std::uint64_t>(op), "",
                 found.file + " op " + std::to_string(op)),
             {"bad_alloc"});
  }
  run_rows(archive, rows);
  // Once, at the head: the operation decoded again goes through.
  Row once = rows.front();
  once.fault = "bad_alloc";
  once.once = true;
  const Outcome all = ToolRun(scratch_->path(), "decoder-once",
                              once.words(kManyWorkers, archive.path))
                          .finish();
  EXPECT_EQ(all.seen, archive.clean) << describe(all.seen);
}

}  // namespace
}  // namespace crau::testing
