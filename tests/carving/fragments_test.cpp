// SPDX-License-Identifier: GPL-3.0-or-later
// Carved files in pieces (tests/fixtures/make_carved_fragments.sh): real pictures cut at cluster
// boundaries and laid out in order with other data between, out of order, in three pieces,
// intertwined, with a piece lost. After the sweep the broken files are followed across the gaps:
// each comes back byte for byte and says it was rebuilt, or keeps its sure first part and says
// it is incomplete (a picture cut inside its headers too: it keeps its first sector). Files in
// one piece are left as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "carving/file_type_recovery.h"
#include "carving/fragment_search.h"
#include "core/hash.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

struct Expected {
  std::string image;
  uint64_t start = 0;
  std::string whole;   // sha256 of the file
  std::string expect;  // "whole" or "incomplete"
  std::string file;    // the file as it was made
  uint64_t firstPiece = 0;
};

std::vector<Expected> ReadManifest(const std::filesystem::path& p) {
  std::vector<Expected> out;
  std::ifstream in(p);
  Expected e;
  while (in >> e.image >> e.start >> e.whole >> e.expect >> e.file >> e.firstPiece)
    out.push_back(e);
  return out;
}

std::string Data(CFileTypeRecovery& engine, const FoundFile& f) {
  std::vector<FileExtent> extents;
  if (engine.FileExtents(f, extents) != kOk) return "no extents";
  std::string out;
  for (const FileExtent& e : extents) {
    std::string buf(e.length, '\0');
    size_t got = 0;
    engine.reader().ReadBytes(buf.data(), buf.size(), e.imageOffset, &got);
    if (got != buf.size()) return "short read";
    out += buf;
  }
  return out;
}

std::string Sha(const std::string& bytes) {
  FileDigests d;
  d.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return d.sha256Hex();
}

// Each image is followed with the threads of a small and of a large machine: the findings are
// the same.
class CarvedFragments : public ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(CarvedFragments, ComeBackWholeOrSayTheyAreIncomplete) {
  const std::string image = std::get<0>(GetParam());
  const uint32_t threads = std::get<1>(GetParam());
  const auto manifest = test::Fixture("carved_fragments/manifest.txt");
  if (manifest.empty()) GTEST_SKIP() << "fragment fixture not made";
  std::vector<Expected> cases;
  for (const Expected& e : ReadManifest(manifest))
    if (e.image == image) cases.push_back(e);
  ASSERT_FALSE(cases.empty());

  test::ScratchDir scratch("carved-fragments");
  SectorReader reader;
  ASSERT_EQ(reader.OpenImageReader(test::Fixture("carved_fragments/" + image + ".img").string()),
            kOk);
  CFileTypeRecovery engine;
  ASSERT_EQ(engine.OpenReader(std::move(reader), scratch.path().string(), "File_Type_0_img", 3),
            kOk);
  // The sweep as the formatted scan drives it, then what follows it.
  SectorReader& r = engine.reader();
  std::vector<uint8_t> chunk(65536);
  uint64_t found = 0;
  for (uint64_t s = 0; s < r.totalSectors();) {
    const uint64_t n = std::min<uint64_t>(128 - s % 128, r.totalSectors() - s);
    uint64_t got = 0;
    ASSERT_EQ(r.ReadSectors(static_cast<uint32_t>(n), chunk.data(), s, 512, &got), kOk);
    uint64_t consumed = 1;
    engine.examineSector(512, chunk.data(), n * 512, s, s, r.totalSectors(), -1, nullptr, consumed,
                         found);
    s += consumed;
  }
  ASSERT_EQ(engine.EndCarvingSweep(0, threads), kOk);

  std::vector<FoundFile> list;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, list), kOk);
  std::map<uint64_t, FoundFile> byStart;
  for (const FoundFile& f : list) byStart[f.locationSector * 512] = f;
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.image + " @" + std::to_string(e.start));
    ASSERT_TRUE(byStart.count(e.start)) << "not found";
    const FoundFile& f = byStart[e.start];
    if (e.expect == "whole") {
      EXPECT_EQ(Sha(Data(engine, f)), e.whole);
      EXPECT_TRUE(SignatureOk(f));
      EXPECT_FALSE(ContentIncomplete(f));
      EXPECT_EQ(ContentRebuilt(f), image != "control");
    } else {
      // What is given is the file's own first bytes, no more than its first piece holds.
      EXPECT_TRUE(ContentIncomplete(f));
      EXPECT_FALSE(ContentRebuilt(f));
      std::ifstream in(test::Fixture("carved_fragments/" + e.file), std::ios::binary);
      const std::string made((std::istreambuf_iterator<char>(in)), {});
      const std::string given = Data(engine, f);
      EXPECT_GT(given.size(), 0u);
      EXPECT_LE(given.size(), e.firstPiece);
      EXPECT_TRUE(made.compare(0, given.size(), given) == 0) << "not the file's first bytes";
    }
  }
}

// Where no file system tells the cluster, the files' starts do when they all lie on one grid
// (its origin anywhere: the data area of a lost volume), and only when chance cannot explain it.
TEST(InferCluster, FromWhereTheFilesBegin) {
  auto grid = [](uint64_t origin, uint64_t step, std::initializer_list<uint64_t> at) {
    std::vector<uint64_t> out;
    for (const uint64_t k : at) out.push_back(origin + k * step);
    return out;
  };
  std::vector<uint64_t> oneOff = grid(0, 32768, {1, 4, 9, 10, 17, 30, 31, 44, 52, 60, 71});
  oneOff.push_back(5 * 512);  // a file found inside another
  const struct {
    const char* what;
    std::vector<uint64_t> starts;
    uint32_t cluster;
  } cases[] = {
      {"4 KiB, data area at sector 63", grid(63 * 512, 4096, {0, 3, 7, 8, 20, 21, 40, 51}), 4096},
      {"32 KiB, one start off the grid", oneOff, 32768},
      {"starts at any sector", grid(0, 512, {3, 8, 13, 22, 27, 36, 41, 50, 61, 70, 77}), 512},
      {"too few to tell", grid(0, 4096, {2, 5, 9, 11}), 512},
      // Eight starts on a grid of 4 KiB share one of 8 KiB once in 128 sources: not taken.
      {"4 KiB, all also on 8 KiB", grid(0, 8192, {1, 2, 5, 9, 12, 20, 33, 34}), 4096},
      {"4 KiB, eleven starts", grid(0, 4096, {1, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30}), 4096},
      {"none", {}, 512},
  };
  for (const auto& c : cases) EXPECT_EQ(carving::InferCluster(c.starts, 512), c.cluster) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CarvedFragments,
    ::testing::Combine(::testing::Values("control", "in_order_png", "foreign_png",
                                         "out_of_order_png", "three_pieces_png", "missing_png",
                                         "intertwined_png", "in_order_jpg", "foreign_jpg",
                                         "out_of_order_jpg", "three_pieces_jpg", "missing_jpg",
                                         "intertwined_jpg", "restarts_jpg", "header_cut_jpg",
                                         "five_pieces_jpg"),
                       ::testing::Values(1u, 8u)));

}  // namespace
}  // namespace kestrune
