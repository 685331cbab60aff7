// An extraction with nothing but its work, for comparing crau-unpack with:
//
//   crau-unordered ARCHIVE
//
// writes every partition's image into the current directory as NAME.img.
// One thread per CPU that the process may use takes the next partition in
// the manifest's order and decodes its operations one after the other into
// a file without a name, digesting the output as it goes; then it checks
// the image's digest and names the file. There are no turns: names appear in
// whatever order the images end. There is no budget, no work shared within a
// partition, no progress and no check of the disk's room.
//
// It shows what a run of many small partitions costs beyond crau-bounds'
// floor when nothing holds its order: the process's start, making and
// naming the files in one directory, and the page cache's writes. On
// archives of a few large partitions it is slow, one thread per partition.
// It refuses to replace files that exist.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_file.h"
#include "archive/header.h"
#include "archive/manifest.h"
#include "base/failure.h"
#include "base/file.h"
#include "base/threads.h"
#include "rebuild/operation_data.h"
#include "rebuild/sha256.h"

namespace {

// Decodes partition `partition` into a file without a name, writing and
// digesting each piece of output as it comes, checks the digest and names
// the file.
void extract(const crau::PartitionUpdate& partition,
             const crau::ArchiveFile& archive, std::uint64_t data_offset) {
  const std::string name = partition.partition_name() + ".img";
  crau::File file = crau::File::create_unnamed(name);
  if (!file.valid()) {
    throw std::runtime_error(
        crau::describe_errno("cannot create " + name, errno));
  }
  crau::Sha256 digest;
  const crau::OutputSink sink = [&](std::span<const char> bytes) {
    digest.update(bytes);
    if (file.write_all({bytes.data(), bytes.size()}) < bytes.size()) {
      throw std::runtime_error(
          crau::describe_errno("cannot write " + name, errno));
    }
  };
  for (int i = 0; i < partition.operations_size(); ++i) {
    crau::data_for_op(partition.operations(i), archive, data_offset,
                      name + ", operation " + std::to_string(i), sink);
  }
  if (digest.finish() != partition.new_partition_info().hash()) {
    throw std::runtime_error(name + ": the image's digest does not match");
  }
  if (!file.link(name)) {
    throw std::runtime_error(
        crau::describe_errno("cannot name " + name, errno));
  }
  file.touch();
  if (file.close() != 0) {
    throw std::runtime_error(
        crau::describe_errno("cannot close " + name, errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crau-unordered ARCHIVE\n");
    return 2;
  }
  try {
    crau::ArchiveFile archive(argv[1]);
    const crau::HeaderAndManifest header = crau::read_header(archive);
    const crau::DeltaArchiveManifest manifest =
        crau::decode_manifest(header.manifest);
    const int partitions = manifest.partitions_size();
    const int threads = std::max(1, std::min(crau::usable_cpus(), partitions));
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
    const auto work = [&](std::size_t me) {
      try {
        for (int p; (p = next++) < partitions;) {
          extract(manifest.partitions(p), archive, header.header.data_offset);
        }
      } catch (...) {
        failures[me] = std::current_exception();
        next = partitions;
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
      pool.emplace_back(work, static_cast<std::size_t>(t));
    }
    work(0);
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "crau-unordered: %s\n", failure.what());
    return 1;
  }
  return 0;
}
