// SPDX-License-Identifier: GPL-3.0-or-later
// Carving an image of real files made by real tools (tests/fixtures/make_carving.sh): every
// file is found at its sector with its extension, and those whose rule knows the end are
// recovered byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "carving/file_type_recovery.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

struct Placed {
  uint64_t sector;
  uint64_t size;
  bool exact;
  std::string extension;
  std::string file;
};

std::vector<Placed> ReadManifest(const std::filesystem::path& p) {
  std::vector<Placed> out;
  std::ifstream in(p);
  Placed x;
  int exact = 0;
  while (in >> x.sector >> x.size >> exact >> x.extension >> x.file) {
    x.exact = exact != 0;
    out.push_back(x);
  }
  return out;
}

// The sweep as the formatted scan drives it: every sector offered, stepping over carved files.
// The formatted sweep offers each sector with the rest of its 64 KiB chunk (`span` sectors at
// most); the answers must not depend on it.
void Sweep(CFileTypeRecovery& engine, uint64_t span) {
  SectorReader& r = engine.reader();
  const uint64_t total = r.totalSectors();
  std::vector<uint8_t> sector(512 * span);
  uint64_t found = 0;
  for (uint64_t s = 0; s < total;) {
    const uint64_t n = std::min<uint64_t>(span - s % span, total - s);
    uint64_t got = 0;
    ASSERT_EQ(r.ReadSectors(static_cast<uint32_t>(n), sector.data(), s, 512, &got), kOk);
    uint64_t consumed = 1;
    const int32_t rc = engine.examineSector(512, sector.data(), n * 512, s, s, total, -1,
                                            nullptr, consumed, found);
    ASSERT_TRUE(rc == kOk || rc == kInvalidParameter) << rc;
    s += consumed;
  }
}

class CarveImage : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CarveImage, RealFilesAreFoundAndRecoveredExactly) {
  const auto image = test::Fixture("carving/image.img");
  const auto manifest = test::Fixture("carving/manifest.txt");
  if (image.empty() || manifest.empty()) GTEST_SKIP() << "carving fixture not made";
  const auto placed = ReadManifest(manifest);
  ASSERT_FALSE(placed.empty());

  test::ScratchDir scratch("carve-image");
  SectorReader reader;
  ASSERT_EQ(reader.OpenImageReader(image.string()), kOk);
  CFileTypeRecovery engine;
  ASSERT_EQ(engine.OpenReader(std::move(reader), scratch.path().string(), "File_Type_0_img", 3),
            kOk);
  Sweep(engine, GetParam());

  std::vector<FoundFile> list;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, list), kOk);
  std::map<uint64_t, FoundFile> bySector;
  for (const FoundFile& f : list) bySector[uint64_t{f.locationSector}] = f;

  int exactChecked = 0, exactPlaced = 0;
  for (const Placed& p : placed) {
    exactPlaced += p.exact;
    SCOPED_TRACE(p.file);
    auto it = bySector.find(p.sector);
    if (it == bySector.end()) {
      ADD_FAILURE() << "nothing carved at sector " << p.sector;
      continue;
    }
    const FoundFile& f = it->second;
    EXPECT_EQ(std::string(f.name), std::to_string(p.sector) + "." + p.extension);
    if (!p.exact) {
      EXPECT_GE(uint64_t{f.fileSize}, p.size);
      continue;
    }
    EXPECT_EQ(uint64_t{f.fileSize}, p.size);
    const auto dest = scratch.path() / "out" / f.name;
    EXPECT_EQ(engine.Recover(f, dest.string(), 0), kOk);
    const auto original = test::ReadWholeFile(test::FixtureDir() / "carving" / "files" / p.file);
    EXPECT_TRUE(test::ReadWholeFile(dest) == original) << "recovered bytes differ";
    ++exactChecked;
  }
  EXPECT_EQ(exactChecked, exactPlaced);
  EXPECT_GE(exactPlaced, 20) << "the fixture lacks files (a tool was missing?)";
}

INSTANTIATE_TEST_SUITE_P(SectorAloneOrWithTheRestOfItsChunk, CarveImage,
                         ::testing::Values(uint64_t{1}, uint64_t{128}));

}  // namespace
}  // namespace kestrune
