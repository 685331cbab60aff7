// Tests of the budget as work ahead meets it: the main thread plays the
// engine and the writer of the image whose turn it is, a std::thread the
// writer ahead. The images' operations are left to their writers, so the
// scheduler's own workers take none of them.

#include "extract/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/notifier.h"
#include "base/thread_annotations.h"
#include "rebuild/fault_injection.h"
#include "testing/archive_in_temp_dir.h"

namespace crau {
namespace {

// Two images of one plain operation each, "head" whose turn has come and
// "ahead" whose turn has not, in a scheduler of two workers.
struct TwoImages {
  explicit TwoImages(const DeltaArchiveManifest& manifest, const DataBlob& blob)
      : scheduler(blob, 2, memory_budget(2)) {
    head_turn->set();
    head = &scheduler.add(manifest.partitions()[0], 0, false, 4096, head_turn,
                          head_cancel, true, /*workers_take=*/false);
    ahead = &scheduler.add(manifest.partitions()[1], 1, false, 4096, ahead_turn,
                           ahead_cancel, true, /*workers_take=*/false);
  }
  ~TwoImages() {
    pieces.clear();
    head_charge.reset();
    scheduler.retire(head);
    scheduler.retire(ahead);
  }

  // Fills the budget with pieces of the head's own decoding, which may pass
  // it, until less than `room` is left.
  void fill_budget_but(std::uint64_t room) {
    EXPECT_EQ(scheduler.job_for_writer(*head, 0, head_charge), nullptr);
    ASSERT_TRUE(head_charge);
    const std::string bytes(kOutputPiece, 'x');
    for (std::uint64_t held = 0; held + room <= memory_budget(2);
         held += kOutputPiece) {
      pieces.push_back(scheduler.make_piece(bytes, *head_charge));
    }
  }

  const Cancellation run;
  Cancellation head_cancel{&run};
  Cancellation ahead_cancel{&run};
  const std::shared_ptr<Flag> head_turn = std::make_shared<Flag>();
  const std::shared_ptr<Flag> ahead_turn = std::make_shared<Flag>();
  Scheduler scheduler;
  Scheduler::Image* head = nullptr;
  Scheduler::Image* ahead = nullptr;
  std::optional<Scheduler::Charge> head_charge;
  std::vector<SharedPiece> pieces;
};

class SchedulerBudget : public testing::ArchiveInTempDir {
 protected:
  void SetUp() override {
    builder_.partition("head", std::string(4096, 'h'),
                       InstallOperation::REPLACE, 4096);
    builder_.partition("ahead", std::string(4096, 'a'),
                       InstallOperation::REPLACE, 4096);
    open(builder_);
    blob_ = std::make_unique<DataBlob>(*archive_, data_offset_);
  }

  testing::ArchiveBuilder builder_;
  std::unique_ptr<DataBlob> blob_;
};

TEST_F(SchedulerBudget, ImageAheadStartsOnceTheBudgetHasRoomAndIsToldSo) {
  TwoImages images(builder_.manifest(), *blob_);
  EventCount room;
  EXPECT_NE(images.scheduler.hold_ahead(kPerImageAhead, room), nullptr);
  images.fill_budget_but(kPerImageAhead + kAheadRoom);
  EXPECT_EQ(images.scheduler.hold_ahead(kPerImageAhead, room), nullptr);
  EXPECT_EQ(room.count(), 0U);
  // Pieces written and let go of give their room back (as kept buffers,
  // which count as free): the engine hears of it, once.
  images.pieces.clear();
  EXPECT_EQ(room.count(), 1U);
  EXPECT_NE(images.scheduler.hold_ahead(kPerImageAhead, room), nullptr);
  EXPECT_EQ(room.count(), 1U);
}

TEST_F(SchedulerBudget, WriterAheadDecodesOnlyWithinTheBudget) {
  struct Case {
    const char* name;
    std::function<void(TwoImages&)> end_wait;
    bool cancelled;
  };
  const Case kCases[] = {
      {"room given back", [](TwoImages& i) { i.pieces.clear(); }, false},
      {"its turn comes", [](TwoImages& i) { i.ahead_turn->set(); }, false},
      {"its image is dropped", [](TwoImages& i) { i.ahead_cancel.set(); },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoImages images(builder_.manifest(), *blob_);
    // No room for the 4 KiB that the writer ahead's operation holds.
    images.fill_budget_but(4096);
    Flag returned;
    bool threw = false;
    std::optional<Scheduler::Charge> own;
    std::thread writer([&] {
      try {
        images.scheduler.job_for_writer(*images.ahead, 0, own);
      } catch (const Cancelled&) {
        threw = true;
      }
      returned.set();
    });
    // The writer says it waits, or, were it to go on, that it has returned.
    {
      Mutex mutex;
      CondVar changed{&mutex};
      const Watch waits(images.scheduler.writer_waits(), changed);
      const Watch done(returned, changed);
      const MutexLock lock(mutex);
      while (images.scheduler.writer_waits().count() == 0 &&
             !returned.is_set()) {
        changed.wait();
      }
    }
    EXPECT_FALSE(returned.is_set());
    c.end_wait(images);
    writer.join();
    EXPECT_EQ(threw, c.cancelled);
    EXPECT_EQ(own.has_value(), !c.cancelled);
  }
}

// While every worker is busy, a writer ahead of its turn leaves the next
// operation to them, which they take: decoding it beside them would only
// take a CPU from them. Here both workers hold an operation of the head's
// until the test lets them go.
TEST_F(SchedulerBudget, WriterAheadLeavesToBusyWorkersWhatTheyTake) {
  EventCount entered;
  Flag release;
  const Cancellation never;
  InjectedFaults faults;
  faults.operation_done = [&](const std::string& operation) {
    if (operation.find("\"head\"") == std::string::npos) return;
    entered.post();
    wait_until_set(release, never);
  };
  set_injected_faults(&faults);
  {
    const Cancellation run;
    const auto head_turn = std::make_shared<Flag>();
    head_turn->set();
    const auto ahead_turn = std::make_shared<Flag>();
    Scheduler scheduler(*blob_, 2, memory_budget(2));
    const auto& partitions = builder_.manifest().partitions();
    // The head's one operation twice over: one for each worker.
    Scheduler::Image* heads[] = {&scheduler.add(partitions[0], 0, false, 4096,
                                                head_turn, run, true, true),
                                 &scheduler.add(partitions[0], 0, false, 4096,
                                                head_turn, run, true, true)};
    {
      Mutex mutex;
      CondVar changed{&mutex};
      const Watch watch(entered, changed);
      const MutexLock lock(mutex);
      while (entered.count() < 2) changed.wait();
    }
    Scheduler::Image* ahead = &scheduler.add(partitions[1], 1, false, 4096,
                                             ahead_turn, run, true, true);
    Flag returned;
    std::shared_ptr<Job> job;
    std::optional<Scheduler::Charge> own;
    std::thread writer([&] {
      job = scheduler.job_for_writer(*ahead, 0, own);
      returned.set();
    });
    {
      Mutex mutex;
      CondVar changed{&mutex};
      const Watch waits(scheduler.writer_waits(), changed);
      const Watch done(returned, changed);
      const MutexLock lock(mutex);
      while (scheduler.writer_waits().count() == 0 && !returned.is_set()) {
        changed.wait();
      }
    }
    EXPECT_FALSE(returned.is_set());
    release.set();
    writer.join();
    // A worker freed took it, or, had none done so, the writer once one was
    // idle.
    EXPECT_TRUE(job != nullptr || own.has_value());
    job.reset();
    own.reset();
    scheduler.retire(ahead);
    for (Scheduler::Image* head : heads) scheduler.retire(head);
  }
  set_injected_faults(nullptr);
}

}  // namespace
}  // namespace crau
