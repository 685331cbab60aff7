// Measures, for one archive on this machine, how fast any extraction of it
// could be:
//
//   crau-bounds [--runs N] ARCHIVE DIRECTORY
//
//   (a) the SHA-256 digest of the largest image, on one core;
//   (b) all the CPU work of the extraction, on one thread: reading the stored
//       data, its digests, decoding, copying the output into pieces and the
//       image digests, divided by the CPUs this process may use;
//   (c) writing the images' bytes as the tool does, in 1 MiB write() calls to
//       files in DIRECTORY, then closing them (no fsync): once one file after
//       the other, once one thread per file at the same time, the faster of
//       the two counting;
//   (d) all the image digests one after the other, on one core: what a run
//       that takes one partition at a time cannot go below.
//
// (a), (b) and (d) count the thread's CPU time, so other load on the machine
// does not inflate them; (c) is wall time. Each is the best of N runs
// (default 2). The archive should be in the page cache already (the figures
// then leave out the disk's read speed, as a warm run of the tool does).
// Prints "name value" lines for scripts, then a summary on standard error.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive_file.h"
#include "archive/failure.h"
#include "archive/header.h"
#include "archive/manifest.h"
#include "archive/system_call.h"
#include "extract/engine.h"
#include "extract/memory_budget.h"
#include "extract/operation_data.h"
#include "extract/sha256.h"
#include "extract/threads.h"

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

// Writes `size` bytes in kOutputPiece write() calls to a new file at `path`,
// then closes it.
void write_file(const std::string& path, std::uint64_t size,
                const std::string& piece) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error(describe_errno("cannot create " + path, errno));
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece.size(), size - done));
    if (crau::write_all(fd, {piece.data(), n}) < n) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(describe_errno("cannot write " + path, error));
    }
    done += n;
  }
  if (::close(fd) < 0) {
    throw std::runtime_error(describe_errno("cannot close " + path, errno));
  }
}

// Writes files of `sizes` into `directory`, one after the other or all at
// once; returns the wall time from the first write to the last close. The
// files are removed and the disk synced afterwards, outside the time.
double write_pass(const std::string& directory,
                  const std::vector<std::uint64_t>& sizes, bool parallel) {
  std::string piece(crau::kOutputPiece, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) {
    piece[i] = static_cast<char>(i * 2654435761u >> 13);
  }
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
          write_file(paths[i], sizes[i], piece);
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
      write_file(paths[i], sizes[i], piece);
    }
  }
  const double elapsed = wall_seconds() - start;
  for (const std::string& path : paths) ::unlink(path.c_str());
  ::sync();
  return elapsed;
}

int usage() {
  std::fprintf(stderr, "usage: crau-bounds [--runs N] ARCHIVE DIRECTORY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 2;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs < 1) return usage();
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

    double a = std::numeric_limits<double>::infinity();
    double b_total = a, d = a, write_seq = a, write_par = a, cpu_wall = a;
    for (int run = 0; run < runs; ++run) {
      const CpuPass pass =
          cpu_pass(manifest, archive, header.header.data_offset);
      b_total = std::min(b_total, pass.total);
      cpu_wall = std::min(cpu_wall, pass.wall);
      a = std::min(a, pass.digest[largest]);
      double digests = 0;
      for (const double t : pass.digest) digests += t;
      d = std::min(d, digests);
      write_seq = std::min(write_seq, write_pass(paths[1], sizes, false));
      write_par = std::min(write_par, write_pass(paths[1], sizes, true));
    }
    const double b = b_total / cpus;
    const double c = std::min(write_seq, write_par);
    const double mib = static_cast<double>(total) / (1 << 20);

    std::printf("cpus %d\n", cpus);
    std::printf("image_bytes %" PRIu64 "\n", total);
    std::printf("largest_image_bytes %" PRIu64 "\n", sizes[largest]);
    std::printf("a %.3f\n", a);
    std::printf("b %.3f\n", b);
    std::printf("b_one_thread %.3f\n", b_total);
    std::printf("c %.3f\n", c);
    std::printf("c_one_after_other %.3f\n", write_seq);
    std::printf("c_all_at_once %.3f\n", write_par);
    std::printf("d %.3f\n", d);

    std::fprintf(
        stderr,
        "%s: %d partitions, %.0f MiB of images, largest \"%s\" %.0f "
        "MiB; %d usable CPUs; best of %d\n",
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
                 "  (c) writing the images     %7.2f s  %7.0f MiB/s (one after "
                 "the other %.2f s, all at once %.2f s)\n",
                 c, mib / c, write_seq, write_par);
    std::fprintf(stderr, "  (d) all image digests      %7.2f s  %7.0f MiB/s\n",
                 d, mib / d);
  } catch (const crau::CheckFailure& failure) {
    std::fprintf(stderr, "crau-bounds: check failed: %s\n", failure.what());
    return 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "crau-bounds: %s\n", failure.what());
    return 1;
  }
  return 0;
}
