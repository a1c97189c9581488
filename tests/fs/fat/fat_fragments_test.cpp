// SPDX-License-Identifier: GPL-3.0-or-later
// Fragmented deleted FAT files placed by elimination: the clusters live files hold and the
// certain extents of other deleted files are skipped, and the file is filled from the free
// clusters that follow.
#include <gtest/gtest.h>

#include "core/result_codes.h"
#include "fat_test_util.h"
#include "fs/fat/fast_fat_recovery.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(FatFragments, InterleavedDeletedFilesComeBackByElimination) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat16_fragments.img");
  if (img.empty()) GTEST_SKIP() << "FAT fragment fixture not made (mkfs.fat/mtools missing)";
  test::ScratchDir logs("fatfrag");
  CFastFatRecovery e;
  e.setLogFolder(logs.path().string());
  ASSERT_EQ(e.OpenImage(img.string(), 2), kOk);
  ASSERT_EQ(e.Scan(nullptr), kOk);
  std::map<std::string, FoundFile> byName;
  e.log()->flush();
  for (uint32_t i = 1; i <= e.RecordCount(); ++i) {
    FoundFile f{};
    ASSERT_EQ(e.log()->readRecord(i, f), kOk);
    byName[std::string(RecordName(f))] = f;
  }
  ASSERT_TRUE(byName.count("!RAGA.JPG") && byName.count("!HORT.JPG"));
  // FRAGA.JPG was written around LIVE.BIN and SHORT.JPG: its record says it was placed.
  EXPECT_EQ(+byName["!RAGA.JPG"].isDeleted & fat::kRecordFragmented, fat::kRecordFragmented);
  EXPECT_EQ(+byName["!HORT.JPG"].isDeleted & fat::kRecordFragmented, 0u);
  for (const auto& [name, planted] :
       std::map<std::string, std::string>{{"!RAGA.JPG", "FRAGA.JPG"}, {"!HORT.JPG", "SHORT.JPG"}}) {
    fs::path dest = logs.path() / planted;
    ASSERT_EQ(e.Recover(byName[name], dest.string(), 0), kOk) << name;
    EXPECT_EQ(test::ReadWholeFile(dest), test::Original(img, planted)) << name;
  }
  // The placement holds for a log served again, without a new walk.
  e.log()->flush();
  const std::string logName = fs::path(e.log()->mainPath()).filename().string();
  CFastFatRecovery again;
  again.setLogFolder(logs.path().string());
  ASSERT_EQ(again.OpenImage(img.string(), 2), kOk);
  ASSERT_EQ(again.Scan(logName.c_str()), kOk);
  fs::path dest = logs.path() / "again.jpg";
  ASSERT_EQ(again.Recover(byName["!RAGA.JPG"], dest.string(), 0), kOk);
  EXPECT_EQ(test::ReadWholeFile(dest), test::Original(img, "FRAGA.JPG"));
}

}  // namespace
}  // namespace kestrune
