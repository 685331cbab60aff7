#ifndef CRAU_TESTING_RECORDING_REPORTER_H_
#define CRAU_TESTING_RECORDING_REPORTER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extract/extract_reporter.h"

namespace crau::testing {

// Records an extraction's reports in order, as "run", "start NAME" and
// "end", and fails the test where they come out of order: a turn begun
// before the run or inside another turn, progress outside a turn or going
// back.
class RecordingReporter final : public ExtractReporter {
 public:
  void run_started(std::uint64_t total) override {
    EXPECT_TRUE(calls.empty()) << "run_started after other reports";
    total_bytes = total;
    calls.push_back("run");
  }
  void extraction_started(const PartitionUpdate& partition) override {
    EXPECT_FALSE(calls.empty()) << "a turn before run_started";
    EXPECT_FALSE(in_turn_) << "a turn inside another";
    in_turn_ = true;
    calls.push_back("start " + partition.partition_name());
    if (on_start) on_start(partition.partition_name());
  }
  void progress(std::uint64_t done) override {
    EXPECT_TRUE(in_turn_) << "progress outside a turn";
    EXPECT_GE(done, last_done);
    last_done = done;
  }
  void extraction_ended() override {
    EXPECT_TRUE(in_turn_) << "a turn ended that had not begun";
    in_turn_ = false;
    calls.push_back("end");
  }

  std::vector<std::string> calls;
  // Called at the start of each turn with the partition's name.
  std::function<void(const std::string&)> on_start;
  std::uint64_t total_bytes = 0;
  std::uint64_t last_done = 0;

 private:
  bool in_turn_ = false;
};

}  // namespace crau::testing

#endif  // CRAU_TESTING_RECORDING_REPORTER_H_
