/*
 * Checks the scan driver from the texts it shows up to whole runs over image files. The text tests
 * pass reports and targets through a fixed message table, so the expected strings depend on no
 * language file. The image tests build an ext4 and a blank image, wrap them in TargetEntry objects
 * and hand RunScanDriver a list of pointers; the run leaves engines in the entries and sets done
 * in the JobControl. Targets are taken in list order and a target without an engine ends the run,
 * so the order of the list matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/engine/engine_factory.h"
#include "core/engine/scan_driver.h"
#include "core/result_codes.h"
#include "support/test_support.h"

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
  return "";
}

TEST(ScanDriver, LabelsFollowTheReport) {
  ScanReport r;
  // Integer division: 450 / 100 gives 4, the percentage expected in the label.
  r.percent = 50 * 9 / 100;
  ScanLabels l = ComposeScanLabels(r, Texts);
  EXPECT_EQ(l.percent, "Progress: 4%");
  EXPECT_EQ(l.time, "Estimating time...");
  EXPECT_TRUE(l.sectors.empty());
  EXPECT_TRUE(l.totalFiles.empty());
  // 125 seconds is 2 * 60 + 5, hence "2 Min 5 Sec".
  r.remainingSeconds = 125;
  r.sectorsDone = 10;
  r.sectorsTotal = 20;
  r.filesFound = 3;
  l = ComposeScanLabels(r, Texts);
  EXPECT_EQ(l.time, "Time left: 2 Min 5 Sec");
  EXPECT_EQ(l.sectors, "Sectors: 10 / 20");
  EXPECT_EQ(l.totalFiles, "Files found: 3");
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
    // The driver runs inside the test process, so its data folder is moved through the environment
    // before any scan starts.
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ext_ = dir_.path() / "ext.img";
    std::string cmd = "truncate -s 8M " + ext_.string() + " && mkfs.ext4 -q -F " +
                      ext_.string() + " >/dev/null 2>&1";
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
  // The same image as the first target, which does get an engine; a null engine here can therefore
  // only mean that the run stopped at blank.
  later.imagePath = ext_;
  JobControl control;
  std::vector<TargetEntry*> list{&ext, &blank, &later};
  EXPECT_EQ(RunScanDriver(list, kModeDeleted, nullptr, control, Texts), kNoEngine);
  EXPECT_TRUE(control.done);
  ASSERT_NE(ext.engine, nullptr);  // scanned before the failing target: keeps its engine
  EXPECT_EQ(ext.engine->RecordCount(), 0u);
  EXPECT_EQ(blank.engine, nullptr);
  EXPECT_EQ(later.engine, nullptr);  // never reached

  // A file shorter than 16 KiB gives no engine in either mode.
  auto tiny = dir_.path() / "tiny.img";
  test::WriteWholeFile(tiny, std::vector<uint8_t>(8192, 0));
  EXPECT_EQ(CreateEngineForImage(tiny, 1, kModeDeleted), nullptr);
  EXPECT_EQ(CreateEngineForImage(tiny, 1, kModeFormatted), nullptr);
}

TEST_F(ScanDriverImages, ACancelledJobScansNothingMore) {
  TargetEntry ext;
  ext.imagePath = ext_;
  JobControl control;
  // Set before the run starts, so even the first target gets no engine. The job still reports
  // done, and the result is kScanOver, not an engine error.
  control.cancel = true;
  std::vector<TargetEntry*> list{&ext};
  EXPECT_EQ(RunScanDriver(list, kModeDeleted, nullptr, control, Texts), kScanOver);
  EXPECT_EQ(ext.engine, nullptr);
  EXPECT_TRUE(control.done);
}

}  // namespace
}  // namespace kestrune
