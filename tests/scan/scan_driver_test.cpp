// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdlib>

#include "scan/engine_factory.h"
#include "fs/ext/fast_ext_recovery.h"
#include "scan/result_collection.h"
#include "core/text.h"
#include "scan/scan_driver.h"
#include "core/result_codes.h"
#include "support/null_engine.h"
#include "support/test_support.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

std::string Texts(const std::string& id) {
  if (id == "MSG0702") return "Scanning volume %d";
  if (id == "MSG0703") return "Scanning image";
  if (id == "MSG0704") return "Progress:";
  if (id == "MSG0705") return "Estimating time...";
  if (id == "MSG0706") return "Sectors:";
  if (id == "MSG0707") return "Files found:";
  if (id == "MSG0708") return "Time left: ";
  if (id == "MSG0718") return "Not moving";
  return "";
}

TEST(ScanDriver, LabelsFollowTheReport) {
  ScanReport r;
  r.percent = 50 * 9 / 100;
  ScanLabels l = ComposeScanLabels(r, Texts);
  EXPECT_EQ(l.percent, "Progress: 4%");
  EXPECT_EQ(l.time, "Estimating time...");
  EXPECT_TRUE(l.sectors.empty());
  EXPECT_TRUE(l.totalFiles.empty());
  r.remainingSeconds = 125;
  r.sectorsDone = 10;
  r.sectorsTotal = 20;
  r.filesFound = 3;
  l = ComposeScanLabels(r, Texts);
  EXPECT_EQ(l.time, "Time left: 2 Min 5 Sec");
  EXPECT_EQ(l.sectors, "Sectors: 10 / 20");
  EXPECT_EQ(l.totalFiles, "Files found: 3");
  EXPECT_TRUE(l.notice.empty());
  // A sweep that reports a stall shows it until a report without it comes.
  r.stalled = true;
  EXPECT_EQ(ComposeScanLabels(r, Texts).notice, "Not moving");
}

TEST(ScanDriver, StageTextsTakeTheNumberOrTheImageName) {
  TargetEntry part;
  part.target.driveLetter = 3;
  EXPECT_EQ(StageText(part, Texts), "Scanning volume 3");
  TargetEntry image;
  image.imagePath = "/home/me/cards/card one.img";
  EXPECT_EQ(StageText(image, Texts), "Scanning image card one.img");
  // A language file whose text takes the wrong arguments is shown as it stands.
  auto broken = [](const std::string&) { return std::string("Volume %s of %d"); };
  EXPECT_EQ(StageText(part, broken), "Volume %s of %d");
}

class ScanDriverImages : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ext_ = dir_.path() / "ext.img";
    std::string cmd = "truncate -s 8M " + ext_.string() + " && mkfs.ext4 -q -F " + ext_.string() +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 is not available";
    blank_ = dir_.path() / "blank.img";
    test::WriteWholeFile(blank_, std::vector<uint8_t>(1 << 20, 0));
  }
  test::ScratchDir dir_{"driver"};
  std::filesystem::path ext_, blank_;
};

TEST_F(ScanDriverImages, DeletedModeExtStubAndMissingEngine) {
  EXPECT_STREQ(EngineClassFor(FsKind::kExt, kModeDeleted), "CFastExtRecovery");
  EXPECT_EQ(EngineClassFor(FsKind::kUnknown, kModeDeleted), nullptr);
  EXPECT_STREQ(EngineClassFor(FsKind::kUnknown, kModeFormatted), "CProfessionalRecovery");

  TargetEntry ext, blank, later;
  ext.imagePath = ext_;
  blank.imagePath = blank_;
  later.imagePath = ext_;
  JobControl control;
  std::vector<TargetEntry*> list{&ext, &blank, &later};
  EXPECT_EQ(RunScanDriver(list, kModeDeleted, ScanJobStore::Instance(), nullptr, control, Texts),
            kNoEngine);
  EXPECT_TRUE(control.done);
  ASSERT_NE(ext.engine, nullptr);  // scanned before the failing target: keeps its engine
  EXPECT_EQ(ext.engine->RecordCount(), 0u);
  EXPECT_EQ(blank.engine, nullptr);
  EXPECT_EQ(later.engine, nullptr);  // never reached

  // A file shorter than 16 KiB gives no engine in either mode.
  auto tiny = dir_.path() / "tiny.img";
  test::WriteWholeFile(tiny, std::vector<uint8_t>(8192, 0));
  EXPECT_EQ(CreateEngineForImage(tiny, 1, kModeDeleted, ScanJobStore::Instance()), nullptr);
  EXPECT_EQ(CreateEngineForImage(tiny, 1, kModeFormatted, ScanJobStore::Instance()), nullptr);
}

TEST_F(ScanDriverImages, ACancelledJobScansNothingMore) {
  TargetEntry ext;
  ext.imagePath = ext_;
  JobControl control;
  control.cancel = true;
  std::vector<TargetEntry*> list{&ext};
  EXPECT_EQ(RunScanDriver(list, kModeDeleted, ScanJobStore::Instance(), nullptr, control, Texts),
            kScanOver);
  EXPECT_EQ(ext.engine, nullptr);
  EXPECT_TRUE(control.done);
}

TEST_F(ScanDriverImages, TargetsWithoutAnEngineCanBeLeftOut) {
  TargetEntry ext, blank, later;
  ext.imagePath = ext_;
  blank.imagePath = blank_;
  later.imagePath = ext_;
  ScanPlan plan = PrepareScan({&ext, &blank, &later}, kModeDeleted, ScanJobStore::Instance(),
                              NoEnginePolicy::kSkip);
  EXPECT_EQ(plan.ready, (std::vector<TargetEntry*>{&ext, &later}));
  EXPECT_EQ(plan.withoutEngine, (std::vector<TargetEntry*>{&blank}));
  JobControl control;
  EXPECT_EQ(RunScanDriver(plan, nullptr, control, Texts), kScanOver);
  EXPECT_NE(later.engine, nullptr);
}

// Cancels the scan at its first progress report of the sweep (past the deleted-files stage,
// which keeps no job when it is cancelled).
class CancelAtOnce final : public IScanView {
 public:
  explicit CancelAtOnce(JobControl& c) : control_(c) {}
  void stage(const std::string&) override {}
  void progress(const ScanReport& r) override {
    if (r.sectorsTotal != 0) control_.cancel = true;
  }

 private:
  JobControl& control_;
};

TEST_F(ScanDriverImages, TheResumeQuestionIsAnsweredBeforeTheRun) {
  TargetEntry entry;
  entry.imagePath = ext_;
  {
    JobControl control;
    CancelAtOnce view(control);
    ScanPlan plan = PrepareScan({&entry}, kModeFormatted, ScanJobStore::Instance());
    for (TargetEntry* t : ResumableTargets(plan)) DecideResume(*t, false);
    EXPECT_EQ(RunScanDriver(plan, &view, control, Texts), kScanOver);
    ASSERT_TRUE(control.cancel);
  }
  // The cancelled complete scan left its job: the next plan says so before anything runs, and
  // declining forgets the job so that the run starts afresh.
  ScanPlan plan = PrepareScan({&entry}, kModeFormatted, ScanJobStore::Instance());
  ASSERT_EQ(ResumableTargets(plan), (std::vector<TargetEntry*>{&entry}));
  DecideResume(entry, false);
  EXPECT_TRUE(ResumableTargets(plan).empty());
  JobControl control;
  EXPECT_EQ(RunScanDriver(plan, nullptr, control, Texts), kScanOver);
  EXPECT_TRUE(control.done);
  // A scan that ran to its end leaves nothing unfinished to ask about: its findings are
  // reused as they stand, unless the front end declines them.
  ScanPlan again = PrepareScan({&entry}, kModeFormatted, ScanJobStore::Instance());
  EXPECT_TRUE(ResumableTargets(again).empty());
  EXPECT_EQ(FinishedTargets(again), (std::vector<TargetEntry*>{&entry}));
  // The deleted-files scan never asks.
  EXPECT_TRUE(
      ResumableTargets(PrepareScan({&entry}, kModeDeleted, ScanJobStore::Instance())).empty());
}

// An engine whose listing starts from an empty list, as a scan log's listing does.
class ReplacingLister final : public test::NullEngine {
 public:
  explicit ReplacingLister(std::vector<std::string> names) : names_(std::move(names)) {}
  int32_t ListByExtensions(const std::string&, std::vector<FoundFile>& out) override {
    out.clear();
    for (const auto& n : names_) {
      FoundFile f{};
      CopyNameField(f.name, sizeof f.name, n);
      out.push_back(f);
    }
    return 0;
  }

 private:
  std::vector<std::string> names_;
};

TEST(ResultCollection, EveryEntryAddsToTheListInOrder) {
  TargetEntry a, b;
  a.engine = std::make_unique<ReplacingLister>(std::vector<std::string>{"a.jpg", "b.jpg"});
  b.engine = std::make_unique<ReplacingLister>(std::vector<std::string>{"c.pdf"});
  a.target.driveLetter = 2;
  JobControl control;
  std::vector<FoundFile> found;
  ASSERT_TRUE(CollectResults({&a, &b}, "*.jpg|*.pdf", found, nullptr, control, Texts));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_STREQ(found[2].name, "c.pdf");
  EXPECT_TRUE(control.done);
  // An entry without an engine ends the collection: no result page.
  TargetEntry none;
  EXPECT_FALSE(CollectResults({&a, &none}, "*.jpg", found, nullptr, control, Texts));
  EXPECT_FALSE(CollectResults({}, "*.jpg", found, nullptr, control, Texts));
}

}  // namespace
}  // namespace kestrune
