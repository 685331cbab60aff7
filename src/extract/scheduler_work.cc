// The workers' side of the scheduler: each worker runs work() on a thread of
// its own, which the scheduler starts and ends; it takes the scheduler's
// lock to choose and start its jobs and to give back what they held, and
// decodes each job outside it, handing the output to the job, from which
// the image's writer takes it (see scheduler.h).

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "extract/ahead_policy.h"
#include "extract/scheduler.h"
#include "rebuild/decoders.h"
#include "rebuild/fault_injection.h"
#include "rebuild/operation_data.h"
#include "rebuild/where.h"

namespace crau {
namespace {

// Workers run one step below the threads that created them. Each image's
// digest, and its writer, is a chain that only its own thread can work
// through; when the workers keep every CPU busy, a chain would otherwise get
// no more than a worker's share of one, and the largest image's digest would
// set the end of the run. One step is enough for the kernel to run a chain
// whenever it has work, and it takes little from the workers when other
// programs compete for the CPUs.
void yield_to_chains() { lower_own_priority(); }

}  // namespace

void Scheduler::work() {
  yield_to_chains();
  // What the last job held, given back under the lock that starts the next.
  std::optional<Charge> held;
  Wakes wakes;
  for (;;) {
    wakes = {};
    std::shared_ptr<Job> job;
    std::uint64_t cost = 0;
    OperationCharge charge;
    // Kept buffers that make room for the job, let go of unlocked.
    Freed freed;
    // The operations of this partition to read ahead.
    const PartitionUpdate* read_ahead = nullptr;
    std::size_t read_ahead_from = 0;
    std::size_t read_ahead_to = 0;
    std::uint64_t least_decoder = 0;
    {
      const MutexLock lock(mutex_);
      if (held) {
        used_ -= held->held_.total();
        held->held_ = {};
        wakes = after_release();
        wakes.worker = false;  // this one looks for work now
      }
      std::optional<std::size_t> chosen;
      while (!stopping_) {
        read_group(false, freed);
        chosen = choose_operation(queues_, used_without_spare(), budget_now(),
                                  lookahead_);
        if (chosen) break;
        // Before this worker waits: what its last job gave back, and a
        // writer ahead that left its next operation to the workers, which
        // now has an idle one.
        wakes.writers = wakes.writers || writers_waiting_ > 0;
        wake(wakes);
        wakes = {};
        ++waiting_;
        work_ready_.wait();
        --waiting_;
      }
      if (stopping_) break;
      const Image& image = *images_[*chosen];
      const int index = queues_[*chosen].next_to_start;
      const int last = run_from(*chosen, index, charge, least_decoder);
      cost = charge.total();
      try {
        job = std::make_shared<Job>(image.partition, index, last, image.turn,
                                    image.cancel, !image.can_cut_back,
                                    charge.queue);
        started_[*chosen].push_back(job);
      } catch (const std::bad_alloc&) {
        // Like any job that cannot start: wait until memory is given back
        // (or the writer decodes the operation itself) before trying again.
        job.reset();
        ++waiting_;
        work_ready_.wait();
        --waiting_;
        continue;
      }
      // The operations that come within the lookahead as these start.
      read_ahead = &image.partition;
      read_ahead_from = static_cast<std::size_t>(index) + lookahead_;
      read_ahead_to =
          std::min(static_cast<std::size_t>(last) + 1 + lookahead_,
                   static_cast<std::size_t>(image.partition.operations_size()));
      for (int i = index; i <= last; ++i) start_next(*chosen);
      ++queues_[*chosen].started;
      // Kept buffers make room for the operation, as many as it needs.
      free_spare_for(cost, freed);
      used_ += cost;
      // What woke this worker may leave work for another; a writer ahead
      // may wait for this job.
      wakes.worker = worth_waking();
      wakes.writers = writers_waiting_ > 0;
    }
    wake(wakes);
    for (auto& buffer : freed) buffer.reset();
    // The manifest, and so the operations, live for the run.
    for (std::size_t i = read_ahead_from;
         read_ahead != nullptr && i < read_ahead_to; ++i) {
      blob_.will_need(read_ahead->operations()[static_cast<int>(i)]);
    }
    held.emplace(*this, charge);  // counted above
    held->least_decoder_ = least_decoder;
    run(*job, *held);
  }
  wake(wakes);
}

int Scheduler::run_from(std::size_t at, int first, OperationCharge& charge,
                        std::uint64_t& least_decoder) const {
  const Image& image = *images_[at];
  // Decoded one after the other, each kind's decoder kept for the next of
  // its kind: the run holds as much stored data as its largest operation,
  // its largest xz decoder beside its bzip2 one, and room for all of its
  // output.
  std::uint64_t xz = 0;
  std::uint64_t bzip2 = 0;
  charge = {};
  int last = first - 1;
  while (last - first + 1 < kRunOperations &&
         last + 1 < image.partition.operations_size()) {
    const int next = last + 1;
    const auto at_next = static_cast<std::size_t>(next);
    const std::uint64_t output = charge.queue + image.queue_rooms[at_next];
    if (next > first &&
        (output > kSmallOperation || image.left_to_writer[at_next])) {
      break;
    }
    const OperationCharge own = charge_of(image, next, true);
    const bool is_bzip2 =
        stored_kind(image.partition.operations()[next].type()) ==
        StoredKind::bzip2;
    const std::uint64_t next_xz = is_bzip2 ? xz : std::max(xz, own.decoder);
    const std::uint64_t next_bzip2 =
        is_bzip2 ? std::max(bzip2, own.decoder) : bzip2;
    const OperationCharge longer{std::max(charge.held, own.held),
                                 next_xz + next_bzip2, output};
    if (next > first && !has_room(longer.total())) break;
    charge = longer;
    xz = next_xz;
    bzip2 = next_bzip2;
    last = next;
  }
  // An xz decoder says what it takes; the bzip2 one is counted beside it.
  least_decoder = last > first ? bzip2 : 0;
  return last;
}

void Scheduler::run(Job& job, Charge& charge) noexcept {
  std::exception_ptr failure;
  OperationHooks hooks;
  hooks.check_cancelled = [&] { job.check_wanted(); };
  hooks.wait_for_memory = [&] { job.wait_for_memory(); };
  hooks.decoder_memory = [&](std::uint64_t bytes) {
    charge.decoder_takes(bytes);
  };
  hooks.verify_first = job.verify_first();
  const InjectedFaults* const faults = injected_faults();
  // A run's output is gathered in one buffer, which takes the room for
  // output that the run holds, and goes to the writer in one piece with the
  // offsets at which its operations end, once they have. Output past the
  // room (an operation that makes more than its destination holds) goes
  // over as it comes, as a lone operation's does.
  std::optional<KeptDecoders> kept;
  std::unique_ptr<std::string> pack;
  std::uint64_t pack_room = 0;
  std::vector<std::uint32_t> ends;
  std::size_t operation_start = 0;
  // Hands over the operations that have ended, and lets go of the buffer.
  const auto hand_over = [&] {
    if (ends.empty()) {
      charge.held_.queue += pack_room;  // back to the run, unused
      pack.reset();
      return;
    }
    pack->resize(operation_start);
    job.push({pieces_.share(std::move(pack), pack_room), std::move(ends)});
  };
  const OutputSink sink = [&](std::span<const char> bytes) {
    if (pack != nullptr) {
      if (bytes.size() <= pack_room - pack->size()) {
        pack->append(bytes.data(), bytes.size());
        return;
      }
      SharedPiece partial;
      if (pack->size() > operation_start) {
        partial = make_piece(
            std::span<const char>(*pack).subspan(operation_start), charge);
      }
      hand_over();
      if (partial != nullptr) job.push({std::move(partial), {}});
    }
    job.push({make_piece(bytes, charge), {}});
  };
  for (int index = job.first(); index <= job.last() && !failure; ++index) {
    const std::string where = where_operation(job.partition(), index);
    try {
      if (index == job.first() && job.last() > job.first()) {
        kept.emplace();
        pack = std::make_unique<std::string>();
        pack->reserve(charge.held_.queue);
        pack_room = charge.held_.queue;
        charge.held_.queue = 0;
      }
      blob_.output_of(job.partition().operations()[index], where, sink, hooks);
    } catch (...) {
      failure = current_failure(where);
    }
    if (faults != nullptr && faults->operation_done) {
      faults->operation_done(where);
    }
    if (failure) break;
    if (pack != nullptr) {
      operation_start = pack->size();
      ends.push_back(static_cast<std::uint32_t>(operation_start));
    } else {
      try {
        job.end_operation();
      } catch (...) {
        failure = current_failure(where);
      }
    }
  }
  if (pack != nullptr) {
    try {
      hand_over();
    } catch (...) {
      if (!failure) {
        failure = current_failure(where_operation(job.partition(), job.last()));
      }
    }
  }
  job.finish(std::move(failure));
}

}  // namespace crau
