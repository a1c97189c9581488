// SPDX-License-Identifier: GPL-3.0-or-later
// EnCase images made by ewfacquire read as the raw image they were acquired from, whole or
// split into segments; a broken set is an error, never wrong bytes.
#include "storage/ewf_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/result_codes.h"
#include "storage/sector_reader.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadAll(SectorReader& r) {
  std::vector<uint8_t> out(r.totalSectors() * 512);
  uint64_t got = 0;
  EXPECT_EQ(r.ReadSectors(static_cast<uint32_t>(r.totalSectors()), out.data(), 0, 512, &got), kOk);
  EXPECT_EQ(got, r.totalSectors());
  return out;
}

TEST(EwfSource, SignatureIsTheSegmentFileHeader) {
  struct Case {
    std::vector<uint8_t> head;
    bool ewf;
  } cases[] = {
      {{'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00, 0x01}, true},
      {{'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF}, false},        // too short
      {{'L', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00}, false},  // a logical evidence file
      {{0xEB, 0x3C, 0x90, 'm', 'k', 'f', 's', '.'}, false},    // a FAT boot sector
  };
  for (const Case& c : cases) EXPECT_EQ(HasEwfSignature(c.head.data(), c.head.size()), c.ewf);
}

TEST(EwfSource, WholeAndSplitImagesReadAsTheRawImage) {
  const fs::path raw = test::Fixture("ewf_card.img");
  if (raw.empty()) GTEST_SKIP() << "the EWF fixtures were not made (ewf-tools missing)";
  const std::vector<uint8_t> expected = test::ReadWholeFile(raw);
  // The split set may be opened by any of its segments.
  for (const fs::path& image : {test::Fixture("ewf_card.E01"), test::Fixture("ewf_split/card.E01"),
                                test::Fixture("ewf_split/card.E03")}) {
    SCOPED_TRACE(image.string());
    SectorReader r;
    ASSERT_EQ(r.OpenImageReader(image), kOk);
    EXPECT_EQ(r.totalSectors(), expected.size() / 512);
    EXPECT_TRUE(ReadAll(r) == expected);
    // A read that is not sector-shaped, across a segment boundary.
    std::vector<uint8_t> part(3000);
    size_t got = 0;
    ASSERT_EQ(r.ReadBytes(part.data(), part.size(), (1 << 20) - 1234, &got), kOk);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin() + (1 << 20) - 1234));
  }
}

TEST(EwfSource, BrokenSegmentSetsAreErrors) {
  const fs::path split = test::Fixture("ewf_split");
  if (split.empty()) GTEST_SKIP() << "the EWF fixtures were not made (ewf-tools missing)";
  test::ScratchDir dir("ewf");
  // A set whose middle segment is missing, one whose first segment is cut short, and one with
  // a few bytes of a stored chunk changed. libewf opens all three and hands out bytes for
  // every chunk; the ones it could not vouch for must come back as read errors.
  const fs::path gap = dir.path() / "gap", cut = dir.path() / "cut", flip = dir.path() / "flip";
  for (const fs::path& d : {gap, cut, flip}) fs::create_directories(d);
  for (const auto& e : fs::directory_iterator(split)) {
    if (e.path().filename() != "card.E02") fs::copy_file(e.path(), gap / e.path().filename());
    fs::copy_file(e.path(), cut / e.path().filename());
    fs::copy_file(e.path(), flip / e.path().filename());
  }
  fs::resize_file(cut / "card.E01", 4096);
  std::vector<uint8_t> segment = test::ReadWholeFile(flip / "card.E03");
  ASSERT_GT(segment.size(), 300003u);
  for (size_t i = 300000; i < 300003; ++i) segment[i] ^= 0x5A;
  test::WriteWholeFile(flip / "card.E03", segment);
  const std::vector<uint8_t> expected = test::ReadWholeFile(test::Fixture("ewf_card.img"));
  for (const fs::path& image : {gap / "card.E01", cut / "card.E01", flip / "card.E01"}) {
    SCOPED_TRACE(image.string());
    SectorReader r;
    const int32_t rc = r.OpenImageReader(image);
    if (rc != kOk) continue;  // refused at the open: fine
    // Opened: what cannot be read is a read error, never other bytes.
    std::vector<uint8_t> all(r.totalSectors() * 512);
    uint64_t got = 0;
    r.ReadSectors(static_cast<uint32_t>(r.totalSectors()), all.data(), 0, 512, &got);
    EXPECT_LT(got, expected.size() / 512);
    all.resize(got * 512);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), expected.begin()));
  }
}

}  // namespace
}  // namespace kestrune
