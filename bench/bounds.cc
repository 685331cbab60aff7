// Measures, for one archive on this machine, how fast any extraction of it
// could be:
//
//   crau-bounds [--runs N] [--rest SECONDS] [--no-writes] ARCHIVE DIRECTORY
//
//   (a) the SHA-256 digest of the largest image, on one core;
//   (b) all the CPU work of the extraction, on one thread: reading the stored
//       data, its digests, decoding, copying the output into pieces and the
//       image digests, divided by the CPUs this process may use;
//   (b') the same work on all those CPUs at once, in no order: one thread
//       per CPU takes the next piece of work, first the image digests
//       (largest first, each over bytes of its image's size, as a digest's
//       cost does not depend on the bytes), then the operations; its wall
//       time. Where a CPU runs slower while the others are busy (a shared
//       core, a lower clock under load), (b') is above (b), and it is what
//       any schedule of the work on this machine cannot go below;
//   (c) writing the images' bytes to files in DIRECTORY, then closing them
//       (no fsync), in four ways: ordinary 1 MiB write() calls, as the tool
//       does, or direct ones (O_DIRECT from aligned buffers, 1 MiB aligned
//       writes, an ordinary write for a tail under 4 KiB); one file after
//       the other, or one thread per file at the same time. The fastest way
//       counts. Ordinary writes end in the page cache, direct ones on the
//       disk.
//   (d) all the image digests one after the other, on one core: what a run
//       that takes one partition at a time cannot go below.
//
// (a), (b) and (d) count the thread's CPU time, so other load on the machine
// does not inflate them, and are the best of N runs (default 2); (c) is wall
// time, the median of N runs. The archive should be in the page cache
// already (the figures then leave out the disk's read speed, as a warm run
// of the tool does).
//
// On a virtual machine, writing into pages the guest has not touched for a
// while can be many times slower than into pages just freed, which the host
// has not taken back yet. With --rest, every way of (c) is timed twice per
// run: rested, after SECONDS of sleep, which is what a run on a quiet
// machine gets, and unrested, at once after a pass whose files were just
// removed. Without it, only the unrested figure is taken. --no-writes
// leaves (c) out.
//
// Prints "name value" lines for scripts ("-" where direct writes are not
// supported), then a summary on standard error.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive_file.h"
#include "archive/header.h"
#include "archive/manifest.h"
#include "base/failure.h"
#include "base/system_call.h"
#include "base/threads.h"
#include "extract/engine.h"
#include "rebuild/memory_sizes.h"
#include "rebuild/operation_data.h"
#include "rebuild/sha256.h"

namespace {

using crau::describe_errno;
using crau::InstallOperation;
using crau::PartitionUpdate;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct CpuPass {
  double total = 0;            // (b) before dividing
  std::vector<double> digest;  // image digest time, by partition
  double wall = 0;
};

// Extracts every partition on this thread into a sink that copies each piece,
// as the tool does into its shared pieces, and digests it; checks the
// digests against the manifest.
CpuPass cpu_pass(const crau::DeltaArchiveManifest& manifest,
                 const crau::ArchiveFile& archive, std::uint64_t data_offset) {
  CpuPass pass;
  const double wall_start = wall_seconds();
  const double start = thread_cpu_seconds();
  std::string piece;
  piece.reserve(crau::kOutputPiece);
  for (const PartitionUpdate& partition : manifest.partitions()) {
    crau::Sha256 digest;
    double digest_time = 0;
    const crau::OutputSink sink = [&](std::span<const char> bytes) {
      piece.assign(bytes.data(), bytes.size());
      const double t0 = thread_cpu_seconds();
      digest.update(piece);
      digest_time += thread_cpu_seconds() - t0;
    };
    for (int i = 0; i < partition.operations_size(); ++i) {
      const std::string where = "partition \"" + partition.partition_name() +
                                "\", operation " + std::to_string(i);
      crau::data_for_op(partition.operations(i), archive, data_offset, where,
                        sink);
    }
    const double t0 = thread_cpu_seconds();
    const std::string hash = digest.finish();
    digest_time += thread_cpu_seconds() - t0;
    if (hash != partition.new_partition_info().hash()) {
      throw std::runtime_error("image digest of " + partition.partition_name() +
                               " does not match the manifest");
    }
    pass.digest.push_back(digest_time);
  }
  pass.total = thread_cpu_seconds() - start;
  pass.wall = wall_seconds() - wall_start;
  return pass;
}

struct ParallelPass {
  double wall = 0;
  double cpu = 0;  // CPU time of all the threads
};

// The work of cpu_pass() on `threads` threads at once, in no order (see (b')
// above); the operations' outputs are copied into pieces and dropped.
ParallelPass parallel_cpu_pass(const crau::DeltaArchiveManifest& manifest,
                               const crau::ArchiveFile& archive,
                               std::uint64_t data_offset,
                               const std::vector<std::uint64_t>& sizes,
                               int threads) {
  std::vector<int> digests(sizes.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    digests[i] = static_cast<int>(i);
  }
  std::sort(digests.begin(), digests.end(),
            [&](int x, int y) { return sizes[x] > sizes[y]; });
  std::vector<std::pair<int, int>> operations;  // partition, operation
  for (int p = 0; p < manifest.partitions_size(); ++p) {
    for (int i = 0; i < manifest.partitions(p).operations_size(); ++i) {
      operations.emplace_back(p, i);
    }
  }
  const std::size_t tasks = digests.size() + operations.size();
  std::atomic<std::size_t> next{0};
  std::vector<double> cpu(static_cast<std::size_t>(threads));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
  const auto work = [&](std::size_t me) {
    try {
      const double start = thread_cpu_seconds();
      std::string piece;
      piece.reserve(crau::kOutputPiece);
      const std::string bytes(crau::kOutputPiece, 'x');
      const crau::OutputSink sink = [&](std::span<const char> out) {
        piece.assign(out.data(), out.size());
      };
      for (std::size_t task; (task = next++) < tasks;) {
        if (task < digests.size()) {
          crau::Sha256 digest;
          for (std::uint64_t left = sizes[digests[task]]; left > 0;) {
            const std::size_t n = std::min<std::uint64_t>(left, bytes.size());
            digest.update(std::span<const char>(bytes.data(), n));
            left -= n;
          }
          digest.finish();
          continue;
        }
        const auto [p, i] = operations[task - digests.size()];
        crau::data_for_op(manifest.partitions(p).operations(i), archive,
                          data_offset, "operation", sink);
      }
      cpu[me] = thread_cpu_seconds() - start;
    } catch (...) {
      failures[me] = std::current_exception();
    }
  };
  ParallelPass pass;
  const double start = wall_seconds();
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& thread : pool) thread.join();
  pass.wall = wall_seconds() - start;
  for (std::size_t t = 0; t < cpu.size(); ++t) {
    if (failures[t]) std::rethrow_exception(failures[t]);
    pass.cpu += cpu[t];
  }
  return pass;
}

// Direct writes: what their buffers, offsets and lengths must be multiples
// of (the logical block of any disk we meet divides it), and their size.
constexpr std::size_t kDirectAlign = 4096;
constexpr std::size_t kDirectPiece = std::size_t{1} << 20;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The bytes written: as large as the larger of the two pieces, aligned for
// direct writes.
class WriteBuffer {
 public:
  WriteBuffer()
      : size_(std::max(crau::kOutputPiece, kDirectPiece)),
        bytes_(static_cast<char*>(std::aligned_alloc(kDirectAlign, size_))) {
    if (!bytes_) throw std::bad_alloc();
    for (std::size_t i = 0; i < size_; ++i) {
      bytes_.get()[i] = static_cast<char>(i * 2654435761u >> 13);
    }
  }
  const char* data() const { return bytes_.get(); }

 private:
  std::size_t size_;
  std::unique_ptr<char, FreeDeleter> bytes_;
};

// Writes [0, size) of the file open as `fd` in `piece`-byte write() calls.
void write_range(int fd, const std::string& path, std::uint64_t size,
                 const char* bytes, std::size_t piece) {
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - done));
    if (crau::write_all(fd, {bytes, n}) < n) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(describe_errno("cannot write " + path, error));
    }
    done += n;
  }
}

// Writes `size` bytes to a new file at `path`, then closes it: in
// kOutputPiece write() calls, or directly in kDirectPiece ones but for a
// tail under kDirectAlign, which direct I/O cannot write.
void write_file(const std::string& path, std::uint64_t size,
                const WriteBuffer& buffer, bool direct) {
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0), 0644);
  if (fd < 0)
    throw std::runtime_error(describe_errno("cannot create " + path, errno));
  if (direct) {
    const std::uint64_t aligned = size / kDirectAlign * kDirectAlign;
    write_range(fd, path, aligned, buffer.data(), kDirectPiece);
    if (aligned < size) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) < 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(describe_errno("fcntl on " + path, error));
      }
      write_range(fd, path, size - aligned, buffer.data(), kDirectAlign);
    }
  } else {
    write_range(fd, path, size, buffer.data(), crau::kOutputPiece);
  }
  if (::close(fd) < 0) {
    throw std::runtime_error(describe_errno("cannot close " + path, errno));
  }
}

// Whether files in `directory` can be opened for direct I/O (tmpfs, for one,
// may refuse).
bool direct_writes_supported(const std::string& directory) {
  const std::string path = directory + "/.bounds-direct-probe";
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0644);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  if (fd < 0 && error != EINVAL) {
    throw std::runtime_error(describe_errno("cannot create " + path, error));
  }
  return fd >= 0;
}

// Writes files of `sizes` into `directory`, one after the other or all at
// once; returns the wall time from the first write to the last close. The
// files are removed and the disk synced afterwards, outside the time.
double write_pass(const std::string& directory,
                  const std::vector<std::uint64_t>& sizes, bool parallel,
                  bool direct) {
  const WriteBuffer buffer;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back(directory + "/.bounds-write-" + std::to_string(i));
  }
  ::sync();
  const double start = wall_seconds();
  if (parallel) {
    std::vector<std::thread> writers;
    std::vector<std::string> failures(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      writers.emplace_back([&, i] {
        try {
          write_file(paths[i], sizes[i], buffer, direct);
        } catch (const std::exception& failure) {
          failures[i] = failure.what();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    for (const std::string& failure : failures) {
      if (!failure.empty()) throw std::runtime_error(failure);
    }
  } else {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      write_file(paths[i], sizes[i], buffer, direct);
    }
  }
  const double elapsed = wall_seconds() - start;
  for (const std::string& path : paths) ::unlink(path.c_str());
  ::sync();
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One way of writing the images, and its times over the runs.
struct WriteWay {
  const char* name;  // for the "name value" lines
  const char* label;
  bool direct;
  bool parallel;
  std::vector<double> rested;
  std::vector<double> unrested;
};

int usage() {
  std::fprintf(stderr,
               "usage: crau-bounds [--runs N] [--rest SECONDS] [--no-writes] "
               "ARCHIVE DIRECTORY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 2;
  int rest = 0;
  bool writes = true;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs < 1) return usage();
    } else if (arg == "--rest" && i + 1 < argc) {
      rest = std::atoi(argv[++i]);
      if (rest < 0) return usage();
    } else if (arg == "--no-writes") {
      writes = false;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() != 2) return usage();
  try {
    crau::ArchiveFile archive(paths[0]);
    const crau::HeaderAndManifest header = crau::read_header(archive);
    const crau::DeltaArchiveManifest manifest =
        crau::decode_manifest(header.manifest);
    const std::uint32_t block_size = manifest.block_size();

    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    std::size_t largest = 0;
    for (int p = 0; p < manifest.partitions_size(); ++p) {
      sizes.push_back(crau::image_size(manifest.partitions(p), block_size));
      total += sizes.back();
      if (sizes.back() > sizes[largest]) largest = sizes.size() - 1;
    }
    const int cpus = crau::usable_cpus();

    const bool direct = writes && direct_writes_supported(paths[1]);
    std::vector<WriteWay> ways = {
        {"ordinary_one_after_other",
         "ordinary, one after the other",
         false,
         false,
         {},
         {}},
        {"ordinary_all_at_once", "ordinary, all at once", false, true, {}, {}},
        {"direct_one_after_other",
         "direct, one after the other",
         true,
         false,
         {},
         {}},
        {"direct_all_at_once", "direct, all at once", true, true, {}, {}}};

    double a = std::numeric_limits<double>::infinity();
    double b_total = a, d = a, cpu_wall = a, b_all = a, b_all_cpu = a;
    for (int run = 0; run < runs; ++run) {
      const CpuPass pass =
          cpu_pass(manifest, archive, header.header.data_offset);
      b_total = std::min(b_total, pass.total);
      cpu_wall = std::min(cpu_wall, pass.wall);
      a = std::min(a, pass.digest[largest]);
      double digests = 0;
      for (const double t : pass.digest) digests += t;
      d = std::min(d, digests);
      const ParallelPass parallel = parallel_cpu_pass(
          manifest, archive, header.header.data_offset, sizes, cpus);
      if (parallel.wall < b_all) {
        b_all = parallel.wall;
        b_all_cpu = parallel.cpu;
      }
      for (WriteWay& way : ways) {
        if (!writes || (way.direct && !direct)) continue;
        if (rest > 0) {
          ::sleep(static_cast<unsigned>(rest));
          way.rested.push_back(
              write_pass(paths[1], sizes, way.parallel, way.direct));
        }
        way.unrested.push_back(
            write_pass(paths[1], sizes, way.parallel, way.direct));
      }
    }
    const double b = b_total / cpus;
    const double mib = static_cast<double>(total) / (1 << 20);
    // The fastest way by its median, of the ordinary ones, the direct ones
    // and all four, rested and unrested; infinity where none was timed.
    const auto best = [&](int kind, bool rested) {
      double t = std::numeric_limits<double>::infinity();
      for (const WriteWay& way : ways) {
        const std::vector<double>& times = rested ? way.rested : way.unrested;
        if (times.empty() || (kind == 0 && way.direct) ||
            (kind == 1 && !way.direct))
          continue;
        t = std::min(t, median(times));
      }
      return t;
    };
    const auto figure = [](double t) {
      char text[32];
      if (t == std::numeric_limits<double>::infinity()) return std::string("-");
      std::snprintf(text, sizeof text, "%.3f", t);
      return std::string(text);
    };

    std::printf("cpus %d\n", cpus);
    std::printf("image_bytes %" PRIu64 "\n", total);
    std::printf("largest_image_bytes %" PRIu64 "\n", sizes[largest]);
    std::printf("a %.3f\n", a);
    std::printf("b %.3f\n", b);
    std::printf("b_one_thread %.3f\n", b_total);
    std::printf("b_all_cpus %.3f\n", b_all);
    std::printf("b_all_cpus_cpu %.3f\n", b_all_cpu);
    // c is the rested figure where there is one.
    const bool rested = rest > 0;
    std::printf("c %s\n", figure(best(2, rested)).c_str());
    std::printf("c_ordinary %s\n", figure(best(0, rested)).c_str());
    std::printf("c_direct %s\n", figure(best(1, rested)).c_str());
    std::printf("c_unrested %s\n", figure(best(2, false)).c_str());
    std::printf("c_ordinary_unrested %s\n", figure(best(0, false)).c_str());
    std::printf("c_direct_unrested %s\n", figure(best(1, false)).c_str());
    for (const WriteWay& way : ways) {
      if (!way.rested.empty()) {
        std::printf("c_%s %.3f\n", way.name, median(way.rested));
      }
      if (!way.unrested.empty()) {
        std::printf("c_%s_unrested %.3f\n", way.name, median(way.unrested));
      }
    }
    std::printf("d %.3f\n", d);

    std::fprintf(
        stderr,
        "%s: %d partitions, %.0f MiB of images, largest \"%s\" %.0f "
        "MiB; %d usable CPUs; %d runs (CPU times: best; wall times: "
        "median)\n",
        paths[0].c_str(), manifest.partitions_size(), mib,
        manifest.partitions(static_cast<int>(largest)).partition_name().c_str(),
        static_cast<double>(sizes[largest]) / (1 << 20), cpus, runs);
    std::fprintf(stderr, "  (a) largest image digest   %7.2f s  %7.0f MiB/s\n",
                 a, static_cast<double>(sizes[largest]) / (1 << 20) / a);
    std::fprintf(stderr,
                 "  (b) CPU work / %-2d         %7.2f s  (%.2f s on one "
                 "thread, %.2f s wall)\n",
                 cpus, b, b_total, cpu_wall);
    std::fprintf(stderr,
                 "  (b') on %-2d CPUs at once   %7.2f s  (%.2f s of CPU)\n",
                 cpus, b_all, b_all_cpu);
    std::fprintf(stderr, "  (d) all image digests      %7.2f s  %7.0f MiB/s\n",
                 d, mib / d);
    if (writes) {
      std::fprintf(stderr, "  (c) writing the images%s:\n",
                   rested ? " (rested: after a rest; unrested: right after "
                            "another pass)"
                          : "");
      for (const WriteWay& way : ways) {
        if (way.unrested.empty()) {
          std::fprintf(stderr, "      %-30s not supported here\n", way.label);
          continue;
        }
        std::string line;
        char text[96];
        if (rested) {
          const double t = median(way.rested);
          std::snprintf(text, sizeof text, "rested %6.2f s %6.0f MiB/s   ", t,
                        mib / t);
          line += text;
        }
        const double t = median(way.unrested);
        std::snprintf(text, sizeof text, "unrested %6.2f s %6.0f MiB/s", t,
                      mib / t);
        line += text;
        std::fprintf(stderr, "      %-30s %s\n", way.label, line.c_str());
      }
    }
  } catch (const crau::CheckFailure& failure) {
    std::fprintf(stderr, "crau-bounds: check failed: %s\n", failure.what());
    return 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "crau-bounds: %s\n", failure.what());
    return 1;
  }
  return 0;
}
