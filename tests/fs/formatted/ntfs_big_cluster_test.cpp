// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS volumes with clusters above 64 KiB (made by mkntfs, files written and deleted through
// ntfs-3g: tests/fixtures/make_ntfs_bigcluster.sh): recognised by the boot test, and both scan
// modes list the deleted file, recovered byte for byte, and none of the live files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/result_codes.h"
#include "fs/formatted/professional_recovery.h"
#include "results/categories.h"
#include "results/scan_job_store.h"
#include "scan/engine_factory.h"
#include "storage/boot_sector.h"
#include "support/manifest.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// The scan logs of this test program go to a scratch folder.
const std::string& DataHome() {
  static test::ScratchDir dir("bigcluster-xdg");
  static const bool set = [] {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    return true;
  }();
  (void)set;
  static const std::string folder = dir.path().string();
  return folder;
}

using test::ReadManifest;

TEST(NtfsBigClusters, BootTestAndBothScanModes) {
  struct Case {
    const char* image;
    uint8_t field;
    uint32_t sectorsPerCluster;
  };
  const Case cases[] = {{"ntfs_2m_cluster.img", 0xF4, 4096}, {"ntfs_128k_cluster.img", 0xF8, 256}};
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const auto image = test::Fixture(c.image);
    if (image.empty()) continue;
    const auto probe = test::ReadWholeFile(image);
    ASSERT_GE(probe.size(), kBootProbeBytes);
    const Bytes boot(probe.data(), kBootProbeBytes);
    ASSERT_EQ(boot[0x0D], c.field);
    EXPECT_TRUE(IsNtfsBoot(boot.first(512)));
    EXPECT_EQ(NtfsSectorsPerCluster(boot), c.sectorsPerCluster);
    EXPECT_EQ(ClassifyVolume(boot), FsKind::kNtfs);

    const auto manifest = ReadManifest(image);
    ASSERT_EQ(manifest.size(), 2u);
    for (int mode : {kModeDeleted, kModeFormatted}) {
      SCOPED_TRACE(mode);
      DataHome();
      ScanJobStore::Instance().beginNewJob();
      auto engine = CreateEngineForImage(image.string(), 1, mode, ScanJobStore::Instance());
      ASSERT_NE(engine, nullptr);
      ASSERT_EQ(engine->Scan(nullptr), kOk);
      std::vector<FoundFile> list;
      ASSERT_EQ(engine->ListByExtensions(typePattern({}) + "|*.other", list), kOk);
      int deleted = 0;
      for (const FoundFile& f : list) {
        const std::string name(RecordName(f));
        // System files ($MFT, $Bitmap, ...) and the live file are no lost finds.
        EXPECT_NE(name.front(), '$') << name;
        EXPECT_NE(name, "kept.bin");
        if (name != "gone.txt") continue;
        ++deleted;
        EXPECT_EQ(uint64_t{f.fileSize}, manifest[1].size);
        test::ScratchDir out("bigcluster");
        const auto dest = out.path() / "gone.txt";
        ASSERT_EQ(engine->Recover(f, dest.string(), 0), kOk);
        std::string expected;
        for (int i = 0; i < 2000; ++i) expected += "a deleted note on a volume of big clusters\n";
        const auto got = test::ReadWholeFile(dest);
        EXPECT_TRUE(std::string(got.begin(), got.end()) == expected);
      }
      EXPECT_EQ(deleted, 1);
    }
    ++checked;
  }
  if (checked == 0)
    GTEST_SKIP() << "big-cluster NTFS images not made (mkntfs, ntfs-3g, root, /dev/fuse)";
}

}  // namespace
}  // namespace kestrune
