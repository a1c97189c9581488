// SPDX-License-Identifier: GPL-3.0-or-later
// Devices that fail: a bad region under a complete scan, a device that vanishes in the middle
// of one (the job is kept and resumed later), and a file that crosses a bad sector.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <mutex>
#include <map>
#include <tuple>

#include "scan/engine_factory.h"
#include "core/result_codes.h"
#include "fs/fat/fast_fat_recovery.h"
#include "fs/formatted/professional_recovery.h"
#include "hardening/cli_run.h"
#include "results/categories.h"
#include "results/recovery_writer.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The scan jobs of these tests live in a scratch data folder, set before the store is first used.
void UseScratchData() {
  static test::ScratchDir data("failing-data");
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
}

// One device shared by every source made from it: bytes [badFirst, badEnd) cannot be read, and
// once any read reaches vanishAt the device is gone for every source and every offset.
struct Device {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t badFirst = UINT64_MAX, badEnd = 0;
  uint64_t vanishAt = UINT64_MAX;
  std::atomic<bool> gone{false};
  std::mutex mu;
  std::map<uint64_t, int> badAsked;  // bad sector -> calls that asked for it
};

class DeviceSource final : public ByteSource {
 public:
  explicit DeviceSource(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
    if (offset + len > d_->vanishAt) d_->gone = true;
    if (d_->gone) return -ENODEV;
    const auto& b = *d_->bytes;
    if (offset >= b.size()) return 0;
    len = std::min<uint64_t>(len, b.size() - offset);
    if (offset < d_->badEnd && offset + len > d_->badFirst) {
      std::lock_guard hold(d_->mu);
      for (uint64_t s = std::max(offset, d_->badFirst) / 512; s * 512 < std::min(offset + len, d_->badEnd); ++s)
        ++d_->badAsked[s];
      return -EIO;
    }
    std::memcpy(dst, b.data() + offset, len);
    return static_cast<int64_t>(len);
  }
  // Every source of one device shares what is known of its bad sectors.
  std::string identity() const override {
    return "test-device:" + std::to_string(reinterpret_cast<uintptr_t>(d_.get()));
  }

 private:
  std::shared_ptr<Device> d_;
};

std::unique_ptr<CProfessionalRecovery> Formatted(const fs::path& image) {
  auto e = CreateEngineForImage(image.string(), 1, kModeFormatted, ScanJobStore::Instance());
  auto* pro = dynamic_cast<CProfessionalRecovery*>(e.get());
  if (!pro) return nullptr;
  e.release();
  return std::unique_ptr<CProfessionalRecovery>(pro);
}

using Finding = std::tuple<std::string, uint64_t, uint32_t, uint64_t>;  // path, size, kind, sector

std::set<Finding> Findings(CProfessionalRecovery& e) {
  std::vector<FoundFile> list;
  EXPECT_EQ(e.ListByExtensions(typePattern({}) + "|*.other", list), kOk);
  std::set<Finding> out;
  for (const FoundFile& f : list) {
    std::string path;
    e.GetRecordPath(f, path);
    out.emplace(path + std::string(RecordName(f)), uint64_t{f.fileSize}, uint32_t{f.sourceKind},
                uint64_t{f.locationSector});
  }
  return out;
}

class FailingDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    UseScratchData();
    card_ = dir_.path() / "card.img";
    const std::string cmd =
        "xz -dc '" KESTRUNE_SOURCE_DIR "/samples/sample-card.img.xz' > " + test::Quote(card_);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto whole = Formatted(card_);
    ASSERT_NE(whole, nullptr);
    ASSERT_EQ(whole->Scan(nullptr), kOk);
    whole_ = Findings(*whole);
    ASSERT_GT(whole_.size(), 5u);
    device_ = std::make_shared<Device>();
    device_->bytes = std::make_shared<const std::vector<uint8_t>>(test::ReadWholeFile(card_));
  }
  fs::path copyOfCard(const char* name) {
    const fs::path p = dir_.path() / name;
    fs::copy_file(card_, p);
    return p;
  }
  void readThrough(CProfessionalRecovery& e) {
    auto d = device_;
    e.setSourceMaker([d] { return std::make_unique<DeviceSource>(d); });
  }

  test::ScratchDir dir_{"failing"};
  fs::path card_;
  std::set<Finding> whole_;
  std::shared_ptr<Device> device_;
};

TEST_F(FailingDevice, AScanOverABadRegionFinishesWithWhatLiesOutsideIt) {
  const uint64_t size = device_->bytes->size();
  device_->badFirst = size / 2;
  device_->badEnd = size / 2 + (4u << 20);  // 4 MiB that cannot be read
  const fs::path image = copyOfCard("bad.img");
  std::set<Finding> found;
  {
    auto e = Formatted(image);
    ASSERT_NE(e, nullptr);
    readThrough(*e);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    found = Findings(*e);
  }
  // What starts well clear of the bad region is found as before (a chunk of 64 KiB on either
  // side may go with it).
  const uint64_t lo = device_->badFirst / 512, hi = device_->badEnd / 512;
  size_t clear = 0;
  for (const Finding& f : whole_) {
    const uint64_t sector = std::get<3>(f), sectors = std::get<1>(f) / 512 + 1;
    if (sector + sectors + 128 < lo || sector > hi + 128) {
      ++clear;
      EXPECT_TRUE(found.count(f)) << std::get<0>(f) << " at " << sector;
    }
  }
  EXPECT_GT(clear, 5u);
  // The sweep went through the bad region asking for each of its sectors twice at most.
  int most = 0;
  for (const auto& [sector, n] : device_->badAsked) most = std::max(most, n);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  EXPECT_EQ(device_->badAsked.size(), (device_->badEnd - device_->badFirst) / 512);
}

TEST_F(FailingDevice, AVanishedDeviceEndsTheScanKeepsTheJobAndResumes) {
  device_->vanishAt = device_->bytes->size() / 2;
  const fs::path image = copyOfCard("vanish.img");
  {
    auto e = Formatted(image);
    ASSERT_NE(e, nullptr);
    readThrough(*e);
    EXPECT_EQ(e->Scan(nullptr), kNotReady);
    EXPECT_TRUE(device_->gone);
    EXPECT_EQ(ResultText(kNotReady), "the device is not ready or has been removed");
    // What was found before it went is there.
    EXPECT_FALSE(Findings(*e).empty());
  }
  // Plugged in again: the next run resumes the kept job and ends with what one whole scan finds.
  ScanJobStore::Instance().reload();
  auto e = Formatted(image);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->resumeAvailable()) << "the job of the vanished scan was not kept";
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_EQ(Findings(*e), whole_);
}

// A deleted file on a FAT16 volume made by mkfs.fat and mtools, read through a source with one
// bad sector in the middle of the file.
TEST(FailingSector, AFileAcrossABadSectorKeepsEveryReadableByteAndIsReportedDamaged) {
  UseScratchData();
  test::ScratchDir dir("bad-sector");
  const fs::path image = dir.path() / "card.img", file = dir.path() / "PHOTO.BIN";
  std::vector<uint8_t> content(40000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + 1);
  test::WriteWholeFile(file, content);
  const std::string img = test::Quote(image);
  const std::string cmd = "export MTOOLS_SKIP_CHECK=1; truncate -s 16M " + img +
                          " && mkfs.fat -F 16 -S 512 -s 4 " + img + " >/dev/null && mcopy -i " +
                          img + " " + test::Quote(file) + " ::/PHOTO.BIN && mdel -i " + img +
                          " ::/PHOTO.BIN";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "mkfs.fat / mtools failed";

  auto bytes = test::ReadWholeFile(image);
  const uint64_t sectors = bytes.size() / 512;
  // Find the file's data: the volume is new, so it lies whole at its first cluster.
  uint64_t dataSector = 0;
  for (uint64_t s = 0; s < sectors; ++s)
    if (std::memcmp(&bytes[s * 512], content.data(), 512) == 0) {
      dataSector = s;
      break;
    }
  ASSERT_NE(dataSector, 0u);
  const uint64_t bad = dataSector + 40;  // 20 KiB into the file
  auto source = std::make_unique<test::FaultySource>(bytes);
  source->failSector(bad);
  CFastFatRecovery e;
  e.setLogFolder(dir.path().string());
  SectorReader r;
  r.Attach(std::move(source), sectors);
  ASSERT_EQ(e.OpenReader(std::move(r), 0, sectors, 1), kOk);
  ASSERT_EQ(e.Scan(nullptr), kOk);
  std::vector<FoundFile> found;
  ASSERT_EQ(e.ListByExtensions(typePattern({}) + "|*.other", found), kOk);
  std::erase_if(found, [](const FoundFile& f) { return f.isFolder || f.fileSize != 40000; });
  ASSERT_EQ(found.size(), 1u);

  JobControl control;
  const fs::path out = dir.path() / "out";
  RecoverySummary s = RecoverFiles(out.string(), {{1, &e}}, found, nullptr, control);
  ASSERT_EQ(s.results.size(), 1u);
  // Recovered as damaged, not as failed and not as a clean success: the unreadable sector is
  // named by its place in the file.
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.damaged, 1u);
  ASSERT_TRUE(s.results[0].damaged());
  const uint64_t at = (bad - dataSector) * 512;
  EXPECT_EQ(s.results[0].unreadable, (std::vector<ByteRange>{{at, 512}}));
  EXPECT_NE(s.results[0].message, "Success");
  EXPECT_NE(s.results[0].message.find("512 bytes could not be read"), std::string::npos)
      << s.results[0].message;
  // Every readable byte is kept at its place, on both sides of the bad sector.
  const auto kept = test::ReadWholeFile(s.results[0].path);
  std::vector<uint8_t> expected = content;
  std::fill_n(expected.begin() + static_cast<long>(at), 512, 0);
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace kestrune
