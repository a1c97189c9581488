// SPDX-License-Identifier: GPL-3.0-or-later
// Carving the types told apart or measured by their own layout (tests/fixtures/
// make_carving_types.sh): fonts by their table directory, MPEG audio that starts with a frame,
// uncompressed SWF of a late version, OpenDocument by its "mimetype" member. Each is found at
// its sector under its own extension and recovered byte for byte, and nothing else is carved
// from inside it (a font's licence text is no text file of its own).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "carving/file_type_recovery.h"
#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "core/result_codes.h"
#include "results/categories.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

struct Placed {
  uint64_t sector = 0, size = 0;
  std::string extension, file;
};

std::vector<Placed> ReadPlaced(const std::filesystem::path& p) {
  std::vector<Placed> out;
  std::ifstream in(p);
  Placed x;
  int exact = 0;
  while (in >> x.sector >> x.size >> exact >> x.extension >> x.file) out.push_back(x);
  return out;
}

// Every sector offered with the rest of its chunk, stepping over carved files, as the
// formatted sweep does.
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
    const int32_t rc = engine.examineSector(512, sector.data(), n * 512, s, s, total, -1, nullptr,
                                            consumed, found);
    ASSERT_TRUE(rc == kOk || rc == kInvalidParameter) << rc;
    s += consumed;
  }
}

class CarveTypes : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CarveTypes, FoundWholeUnderTheirOwnExtensionAndNothingInsideThem) {
  const auto image = test::Fixture("carving_types/image.img");
  const auto manifest = test::Fixture("carving_types/manifest.txt");
  if (image.empty() || manifest.empty()) GTEST_SKIP() << "carving_types fixture not made";
  const auto placed = ReadPlaced(manifest);
  ASSERT_FALSE(placed.empty());

  test::ScratchDir scratch("carve-types");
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

  for (const Placed& p : placed) {
    SCOPED_TRACE(p.file);
    auto it = bySector.find(p.sector);
    ASSERT_NE(it, bySector.end()) << "nothing carved at sector " << p.sector;
    const FoundFile& f = it->second;
    EXPECT_EQ(std::string(RecordName(f)), std::to_string(p.sector) + "." + p.extension);
    EXPECT_EQ(uint64_t{f.fileSize}, p.size);
    EXPECT_TRUE(SignatureOk(f));
    const auto dest = scratch.path() / "out" / f.name;
    EXPECT_EQ(engine.Recover(f, dest.string(), 0), kOk);
    EXPECT_TRUE(test::ReadWholeFile(dest) ==
                test::ReadWholeFile(test::FixtureDir() / "carving_types" / "files" / p.file))
        << "recovered bytes differ";
    // Nothing starts inside it.
    const uint64_t last = p.sector + (p.size + 511) / 512;
    for (auto in = bySector.upper_bound(p.sector); in != bySector.end() && in->first < last; ++in)
      ADD_FAILURE() << in->second.name << " carved from inside " << p.file;
  }
  // An OpenDocument text is a document, not an archive.
  EXPECT_EQ(categoryOf("1.odt"), "document");
}

INSTANTIATE_TEST_SUITE_P(SectorAloneOrWithTheRestOfItsChunk, CarveTypes,
                         ::testing::Values(uint64_t{1}, uint64_t{128}));

// An OpenDocument zip is carved under its kind's extension; a zip without the "mimetype"
// member first stays a zip.
TEST(CarveTypes, OpenDocumentIsNamedByItsMimetype) {
  const struct {
    const char* mimetype;
    int type;
  } cases[] = {
      {"application/vnd.oasis.opendocument.text", carving::kTypeOdt},
      {"application/vnd.oasis.opendocument.spreadsheet", carving::kTypeOds},
      {"application/vnd.oasis.opendocument.presentation", carving::kTypeOdp},
      {"application/vnd.oasis.opendocument.graphics", carving::kTypeOdg},
      {"application/vnd.oasis.opendocument.text-template", carving::kTypeOdt},
      {"application/vnd.oasis.opendocument.chart", carving::kTypeZip},
      {"application/zip", carving::kTypeZip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mimetype);
    std::vector<uint8_t> s(512, 0);
    const std::string m = c.mimetype;
    std::memcpy(s.data(), "PK\x03\x04\x0A\x00", 6);
    s[22] = static_cast<uint8_t>(m.size());
    s[26] = 8;
    std::memcpy(s.data() + 30, "mimetype", 8);
    std::memcpy(s.data() + 38, m.data(), m.size());
    CarveContext ctx;
    EXPECT_EQ(CandidateType(ctx, Bytes(s)), c.type);
  }
}

}  // namespace
}  // namespace kestrune
