#include "extract/work_ahead.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/directory.h"
#include "base/file.h"
#include "extract/ahead_policy.h"
#include "extract/resource_policy.h"
#include "rebuild/image_file.h"

namespace crau {

WorkAhead::WorkAhead(const Setting& setting, std::vector<std::uint64_t> sizes,
                     std::vector<std::uint64_t> candidates,
                     std::vector<std::uint64_t> work)
    : setting_(setting),
      sizes_(std::move(sizes)),
      work_(std::move(work)),
      candidates_(std::move(candidates)),
      started_(candidates_.size(), 0) {}

void WorkAhead::plan(int turn, const ImageWriter* in_place) {
  if (!setting_.scheduler.has_workers() || given_up_) return;
  const AheadState state{.candidates = candidates_,
                         .started = started_,
                         .turn = turn,
                         .window = kMaxPendingAhead,
                         .work = work_,
                         .cpus = setting_.cpus};
  // A window that is nearly full waits while images ahead are being
  // written: its places are filled kStartTogether or more at a time.
  {
    bool writing = false;
    for (const auto& [index, writer] : writers_) {
      if (index != turn) writing = writing || !writer->done();
    }
    if (writing &&
        started_in_window(state) + kStartTogether > kMaxPendingAhead) {
      return;
    }
  }
  for (;;) {
    const auto chosen = choose_image_ahead(state);
    if (!chosen || writers_.size() >= setting_.descriptors) return;
    // A writer for it, beside those writing, and the head's: the pool says
    // when one has ended.
    std::size_t writing = 0;
    for (const auto& [index, writer] : writers_) {
      if (!writer->done()) {
        if (index != turn) ++writing;
      } else if (writer->no_unnamed_file()) {
        // The file system cannot make unnamed files: no more work ahead.
        std::fill(candidates_.begin(), candidates_.end(), 0);
        return;
      }
    }
    if (writing >= kMaxWritingAhead || !setting_.writer_pool.has_room() ||
        !disk_has_room_up_to(turn, in_place, *chosen)) {
      return;
    }
    const int best = static_cast<int>(*chosen);
    const PartitionUpdate& partition = setting_.manifest.partitions()[best];
    const std::string name =
        partition.partition_name() + std::string(kImageSuffix);
    const std::uint64_t size = sizes_[*chosen];
    // A name that exists already is written in place at its turn: it may be
    // anything (a FIFO, a device, a dangling link). Only where it is a
    // regular file (or a link to one) and its image is one that the workers
    // could not all be busy with at its turn, which then takes as long as
    // its slowest operation, is the image written ahead, to be copied into
    // it at its turn: for an image of more operations, the copy at its turn
    // costs more than what working on it ahead saves.
    if (!name_is_free(name)) {
      const std::optional<FileStatus> existing = status_of(name);
      if (!existing || existing->kind != FileKind::regular ||
          (workers_take_image(size) &&
           partition.operations_size() >= setting_.cpus)) {
        candidates_[*chosen] = 0;
        continue;
      }
    }
    // The budget posts the room event once it has room, if it has none now.
    std::unique_ptr<Scheduler::Charge> held =
        setting_.scheduler.hold_ahead(kPerImageAhead, setting_.room);
    if (!held) {
      if (setting_.scheduler.short_of_memory()) give_way(turn);
      return;
    }
    candidates_[*chosen] = 0;
    auto writer = std::make_unique<ImageWriter>(
        partition, nullptr, setting_.blob, setting_.cancel,
        ImageWriter::Setting{.index = best,
                             .block_size = setting_.manifest.block_size(),
                             .scheduler = &setting_.scheduler,
                             .workers_take = workers_take_image(size),
                             .digest_pool = digest_beside_writer(size)
                                                ? &setting_.digest_pool
                                                : nullptr,
                             .turn_has_come = false,
                             .held = std::move(held)});
    // No thread for it: the partition is written at its turn.
    if (!writer->start(setting_.writer_pool)) return;
    writers_.emplace(best, std::move(writer));
    started_[*chosen] = 1;
  }
}

ImageWriter* WorkAhead::at_turn(int index) {
  candidates_[static_cast<std::size_t>(index)] = 0;
  const auto found = writers_.find(index);
  return found != writers_.end() ? found->second.get() : nullptr;
}

void WorkAhead::forget(int index) {
  started_[static_cast<std::size_t>(index)] = 0;
  writers_.erase(index);
}

bool WorkAhead::disk_has_room_up_to(int turn, const ImageWriter* in_place,
                                    std::size_t candidate) const {
  const std::optional<DiskFigures> disk = disk_figures(".");
  if (!disk) return false;
  // Everything still to be written up to and including the candidate, and
  // a file for each of those partitions that has none yet.
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  for (std::size_t i = static_cast<std::size_t>(turn); i <= candidate; ++i) {
    if (sizes_[i] == 0 && i != candidate) continue;
    std::uint64_t written = 0;
    if (const auto found = writers_.find(static_cast<int>(i));
        found != writers_.end()) {
      written = found->second->written();
    } else if (i == static_cast<std::size_t>(turn) && in_place != nullptr) {
      written = in_place->written();
    } else if (i != static_cast<std::size_t>(turn)) {
      ++files;
    }
    const std::uint64_t left = sizes_[i] - std::min(sizes_[i], written);
    bytes = UINT64_MAX - bytes < left ? UINT64_MAX : bytes + left;
  }
  return has_disk_room(*disk, bytes, files);
}

void WorkAhead::give_way(int turn) {
  given_up_ = true;
  for (auto at = writers_.begin(); at != writers_.end();) {
    if (at->first != turn && !at->second->done()) {
      at->second->cancel();
      started_[static_cast<std::size_t>(at->first)] = 0;
      at = writers_.erase(at);
    } else {
      ++at;
    }
  }
}

bool WorkAhead::drop() {
  given_up_ = true;
  if (writers_.empty()) return false;
  for (const auto& [index, writer] : writers_) writer->cancel();
  // Closing the unnamed files frees their blocks, inodes and descriptors.
  writers_.clear();
  std::fill(started_.begin(), started_.end(), 0);
  return true;
}

std::uint64_t WorkAhead::written() const {
  std::uint64_t bytes = 0;
  for (const auto& [index, writer] : writers_) bytes += writer->written();
  return bytes;
}

}  // namespace crau
