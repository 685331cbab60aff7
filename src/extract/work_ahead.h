#ifndef CRAU_EXTRACT_WORK_AHEAD_H_
#define CRAU_EXTRACT_WORK_AHEAD_H_

// The partitions worked on ahead of their turn: which may still be, which
// are, and their writers, each into a file without a name. Owned by the
// engine, which alone calls it, on the thread that runs the extraction; the
// writers it starts write on the writers' pool, whose freed threads, like
// the budget's room, are posted to the events that the engine waits on.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "archive/manifest.h"
#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/thread_pool.h"
#include "extract/image_writer.h"
#include "extract/scheduler.h"
#include "rebuild/operation_data.h"

namespace crau {

class WorkAhead {
 public:
  // All of it outlives the work ahead.
  struct Setting {
    const DeltaArchiveManifest& manifest;
    const DataBlob& blob;
    const Cancellation& cancel;
    Scheduler& scheduler;
    ThreadPool& writer_pool;
    ThreadPool& digest_pool;
    // Posted once the budget has the room that an image was refused.
    EventCount& room;
    // Images that may be open ahead at once, a descriptor each.
    std::uint64_t descriptors = 0;
    // The run's workers, one for each CPU that it uses.
    int cpus = 1;
  };
  // `sizes`: each partition's image size, by index, 0 for those not
  // selected; `candidates`: for those that may be worked on ahead, the image
  // size (at least 1), else 0; `work`: the decoding work of each selected
  // partition (see AheadState), else 0.
  WorkAhead(const Setting& setting, std::vector<std::uint64_t> sizes,
            std::vector<std::uint64_t> candidates,
            std::vector<std::uint64_t> work);
  // Waits for the writers still here, which end once the run is cancelled.
  ~WorkAhead() = default;
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // Starts work on the partitions after `turn`, the best first, while the
  // window, the descriptors, the writers' pool, the budget and the disk
  // leave room for it beside what every partition before it, from the turn
  // on, still has to write; `in_place` is the head's writer where its image
  // is written in place, or null.
  void plan(int turn, const ImageWriter* in_place);
  // Partition `index`'s turn has come: no longer a candidate. Its writer,
  // where it was worked on ahead, stays here, counted, until forget().
  ImageWriter* at_turn(int index);
  void forget(int index);

  // The memory group has less left than the head may need: no more work
  // ahead, and what is being written ahead of `turn` goes; images finished
  // ahead, which hold no memory, are kept for their turns.
  void give_way(int turn);
  // The head ran short of something that work ahead held: all of it goes,
  // and no more starts. Whether anything went.
  bool drop();
  bool given_up() const { return given_up_; }

  // The image bytes written ahead so far.
  std::uint64_t written() const;

 private:
  // Whether the disk has room for what is left to write of the partitions
  // from `turn` up to and including `candidate`, and a file for each.
  bool disk_has_room_up_to(int turn, const ImageWriter* in_place,
                           std::size_t candidate) const;

  const Setting setting_;
  const std::vector<std::uint64_t> sizes_;
  const std::vector<std::uint64_t> work_;
  std::vector<std::uint64_t> candidates_;  // 0 once ruled out or started
  std::vector<char> started_;              // nonzero for those in writers_
  bool given_up_ = false;
  std::map<int, std::unique_ptr<ImageWriter>> writers_;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_WORK_AHEAD_H_
