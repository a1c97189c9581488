// SPDX-License-Identifier: GPL-3.0-or-later
// The complete scan of a quick-formatted FAT card (make_fat_placement.sh's fat16_card.img), as
// the command line drives it: photos written into the holes that deleted ones left lie in
// pieces, and come back whole twice over: under their names by the formatted FAT engine, which
// reads them through the clusters no other file takes, and as carved files, followed across
// the gaps in pieces of the card's clusters.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/result_codes.h"
#include "fs/fat/fat_test_util.h"
#include "results/categories.h"
#include "results/scan_job_store.h"
#include "scan/engine_factory.h"
#include "support/manifest.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(FormattedFatCard, PhotosWrittenIntoHolesComeBackByNameAndCarved) {
  test::UseScratchDataHome();
  const auto img = test::Fixture("fat16_card.img");
  if (img.empty()) GTEST_SKIP() << "placement fixtures not made (mkfs.fat/mtools missing)";
  ScanJobStore::Instance().beginNewJob();
  auto e = CreateEngineForImage(img.string(), 3, kModeFormatted, ScanJobStore::Instance());
  ASSERT_NE(e, nullptr);
  if (auto* r = dynamic_cast<IResumableScan*>(e.get()); r && r->resumeAvailable())
    r->declineResume();
  ASSERT_EQ(e->Scan(nullptr), kOk);
  test::ScratchDir out("fatcard-complete");
  int n = 0;
  auto recovered = [&](const FoundFile& r) {
    const fs::path dest = out.path() / std::to_string(++n);
    EXPECT_EQ(e->Recover(r, dest.string(), 0), kOk) << r.name;
    return test::ReadWholeFile(dest);
  };

  std::vector<FoundFile> listed;
  ASSERT_EQ(e->ListByExtensions(typePattern({}) + "|*.other", listed), kOk);
  std::map<std::string, FoundFile> byName;
  for (const FoundFile& r : listed)
    if (r.sourceKind == kSourceFormattedFat) byName[std::string(RecordName(r))] = r;
  // Every carved file, also those the listing leaves out as copies of a named one.
  auto* stream = dynamic_cast<IRecordStream*>(e.get());
  ASSERT_NE(stream, nullptr);
  std::set<std::vector<uint8_t>> carved;
  FoundFile c{};
  for (uint32_t id = 1; stream->ReadRecord(kSourceCarving, id, c) == kOk; ++id)
    if (!c.isFolder && c.fileSize > 0) carved.insert(recovered(c));

  int fragmented = 0;
  for (const auto& p : test::ReadManifest(img)) {
    if (p.state != "fragmented") continue;
    ++fragmented;
    const std::string name = test::FoundName(fs::path(p.path).filename().string(), false);
    SCOPED_TRACE(name);
    const std::vector<uint8_t> original = test::Original(img, p.path);
    ASSERT_TRUE(byName.count(name));
    EXPECT_EQ(recovered(byName[name]), original) << "by its name";
    EXPECT_TRUE(carved.count(original)) << "carved";
  }
  EXPECT_GT(fragmented, 0);
}

}  // namespace
}  // namespace kestrune
