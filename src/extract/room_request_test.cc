// Tests of a writer's request for room: a std::thread is the writer, the
// main thread the engine, which serves a request once it hears of it.

#include "extract/room_request.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/thread_annotations.h"

namespace crau {
namespace {

// The engine's side: waits until a request waits, woken by the request.
void wait_until_asked(const RoomRequest& request) {
  Mutex mutex;
  CondVar changed{&mutex};
  const Watch watch(request, changed);
  const MutexLock lock(mutex);
  while (!request.asked()) changed.wait();
}

TEST(RoomRequest, WriterHearsWhetherAnythingWasDropped) {
  for (const bool dropped : {true, false}) {
    SCOPED_TRACE(dropped);
    RoomRequest request;
    int drops = 0;
    const auto drop = [&] {
      ++drops;
      return dropped;
    };
    // Nothing is dropped for a request that nobody made.
    request.serve(drop);
    EXPECT_EQ(drops, 0);

    const Cancellation run;
    bool answer = !dropped;
    std::thread writer([&] { answer = request.ask(run); });
    wait_until_asked(request);
    request.serve(drop);
    writer.join();
    EXPECT_EQ(answer, dropped);
    EXPECT_EQ(drops, 1);
    // Answered once.
    EXPECT_FALSE(request.asked());
    request.serve(drop);
    EXPECT_EQ(drops, 1);
  }
}

TEST(RoomRequest, AWriterCancelledWhileItAsksLeavesAnAnswerThatCanBeGiven) {
  RoomRequest request;
  {
    Cancellation image;
    bool cancelled = false;
    std::thread writer([&] {
      try {
        request.ask(image);
      } catch (const Cancelled&) {
        cancelled = true;
      }
    });
    wait_until_asked(request);
    image.set();
    writer.join();
    EXPECT_TRUE(cancelled);
  }
  // The writer has gone; the engine may still answer it.
  request.serve([] { return true; });

  // The next request has an answer of its own.
  const Cancellation run;
  bool answer = true;
  std::thread writer([&] { answer = request.ask(run); });
  wait_until_asked(request);
  request.serve([] { return false; });
  writer.join();
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace crau
