// SPDX-License-Identifier: GPL-3.0-or-later
// The pause a front end holds while it asks "really stop?": the worker's progress checks wait
// while the question is open and go on, or stop, by the answer. The watcher here is the test's
// own thread, as the window's thread is in the desktop program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/job_control.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "scan/result_collection.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Long enough for a worker that ignored the pause to have gone past it.
constexpr auto kHeld = 100ms;

// Waits up to a few seconds for `what` (a worker thread's progress) to hold.
bool Eventually(const std::function<bool()>& what) {
  for (int i = 0; i < 500 && !what(); ++i) std::this_thread::sleep_for(10ms);
  return what();
}

enum class Answer { kGoOn, kStop };

void Give(JobControl& control, Answer answer) {
  answer == Answer::kGoOn ? control.resume() : control.stop();
}

TEST(JobControl, EachCheckWaitsWhileTheQuestionIsOpenThenFollowsTheAnswer) {
  struct Case {
    const char* name;
    bool (*check)(JobControl&);  // what the worker calls; true: it was told to stop
    Answer answer;
    bool stops;
  };
  const Case cases[] = {
      {"a progress check, go on", [](JobControl& c) { return c.shouldStop(); }, Answer::kGoOn,
       false},
      {"a progress check, stop", [](JobControl& c) { return c.shouldStop(); }, Answer::kStop, true},
      // A report that shows something without asking whether to stop waits just the same.
      {"a plain report, go on",
       [](JobControl& c) {
         c.waitWhilePaused();
         return c.cancel.load();
       },
       Answer::kGoOn, false},
      {"a plain report, stop",
       [](JobControl& c) {
         c.waitWhilePaused();
         return c.cancel.load();
       },
       Answer::kStop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobControl control;
    EXPECT_FALSE(c.check(control));  // nothing asked: no wait
    control.pause();
    ASSERT_TRUE(control.paused());
    std::atomic<bool> returned{false};
    bool stopped = false;
    std::thread worker([&] {
      stopped = c.check(control);
      returned = true;
    });
    std::this_thread::sleep_for(kHeld);
    EXPECT_FALSE(returned) << "the worker went past an open question";
    Give(control, c.answer);
    worker.join();
    EXPECT_EQ(stopped, c.stops);
    EXPECT_FALSE(control.paused());
    EXPECT_EQ(c.check(control), c.stops);  // after the answer: no wait again
  }
}

// An engine whose listing reports progress before each record it gives, and stops when told.
class SteppingLister final : public IFileRecoveryParse {
 public:
  static constexpr int kSteps = 20;
  int32_t SetLogCallback(LogProgressCallback callback, void* user) override {
    callback_ = callback;
    user_ = user;
    return 0;
  }
  int32_t ListByExtensions(const std::string&, std::vector<FoundFile>& out) override {
    for (int i = 0; i < kSteps; ++i) {
      if (callback_ && callback_(user_, i * 100 / kSteps, 0) != 0) return kCancelled;
      FoundFile f{};
      CopyNameField(f.name, sizeof f.name, "f" + std::to_string(i) + ".jpg");
      out.push_back(f);
    }
    return 0;
  }
  int32_t OpenImage(const std::string&, uint16_t) override { return 0; }
  int32_t OpenPartition(uint32_t, uint64_t, uint64_t, uint16_t) override { return 0; }
  int32_t SetCallbacks(ProgressCallback, FileProgressCallback, void*, uint32_t) override {
    return 0;
  }
  int32_t Scan(const char*) override { return 0; }
  int32_t ListChildren(const FoundFile*, uint32_t, std::vector<FoundFile>&) override { return 0; }
  int32_t CountFiles(const FoundFile*, uint32_t, uint32_t&) override { return 0; }
  uint64_t RecordCount() override { return kSteps; }
  int32_t GetRecordPath(const FoundFile&, std::string&) override { return 0; }
  int32_t Recover(const FoundFile&, const std::string&, uint32_t) override { return 0; }
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t LoadAllocationBitmap() override { return 0; }
  int32_t ReadFileData(const FoundFile*, std::string&, uint8_t*, uint32_t&, DataProgressCallback,
                       void*) override {
    return 0;
  }

 private:
  LogProgressCallback callback_ = nullptr;
  void* user_ = nullptr;
};

// Opens the question at its `at`-th report, as a click on Stop would while the list is read.
class QuestionAtReport final : public ICollectView {
 public:
  QuestionAtReport(JobControl& control, int at) : control_(control), at_(at) {}
  void stage(const std::string&) override {}
  void percent(int32_t) override {
    if (++reports == at_) control_.pause();
  }
  std::atomic<int> reports{0};

 private:
  JobControl& control_;
  const int at_;
};

std::string NoTexts(const std::string&) { return ""; }

TEST(ResultCollection, ThePauseHoldsTheListingUntilTheAnswer) {
  constexpr int kAsked = 5;
  for (Answer answer : {Answer::kGoOn, Answer::kStop}) {
    SCOPED_TRACE(answer == Answer::kGoOn ? "go on" : "stop");
    TargetEntry entry;
    entry.engine = std::make_unique<SteppingLister>();
    JobControl control;
    QuestionAtReport view(control, kAsked);
    std::vector<FoundFile> found;
    bool complete = false;
    std::thread worker(
        [&] { complete = CollectResults({&entry}, "*.jpg", found, &view, control, NoTexts); });
    ASSERT_TRUE(Eventually([&] { return view.reports >= kAsked; }));
    std::this_thread::sleep_for(kHeld);
    EXPECT_EQ(view.reports, kAsked) << "reports went on while the question was open";
    EXPECT_FALSE(control.done);
    Give(control, answer);
    worker.join();
    EXPECT_TRUE(control.done);
    EXPECT_TRUE(complete);  // a stopped collection still shows what it gathered
    if (answer == Answer::kGoOn) {
      EXPECT_EQ(view.reports, SteppingLister::kSteps);
      EXPECT_EQ(found.size(), size_t{SteppingLister::kSteps});
    } else {
      // The check after the question stopped the listing: only what came before it is kept.
      EXPECT_EQ(view.reports, kAsked);
      EXPECT_EQ(found.size(), size_t{kAsked});
    }
  }
}

}  // namespace
}  // namespace kestrune
