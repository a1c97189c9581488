// SPDX-License-Identifier: GPL-3.0-or-later
// When an image copy with a mapfile goes on from an earlier one: only from the map of an
// unfinished copy of the same range, into an image that holds what the map says was copied.
// Anything else starts the copy over, so that an image never has a stretch nobody copied.
#include <gtest/gtest.h>

#include <fstream>

#include "core/result_codes.h"
#include "storage/bad_sector_map.h"
#include "storage/image_copy.h"
#include "storage/sector_reader.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskSectors = 1000;
// The copy: a partition of sectors 100..899.
constexpr uint64_t kStart = 100, kCount = 800;
constexpr uint8_t kEarlierCopy = 0xAB;  // what the earlier run left in the image

std::vector<uint8_t> Disk() {
  std::vector<uint8_t> b(kDiskSectors * kSector);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + i / kSector);
  return b;
}

struct ResumeCase {
  const char* what;
  bool map;                    // a map from the earlier run is there
  uint64_t mapStart = kStart;  // the range the map describes, in sectors
  uint64_t mapCount = kCount;
  uint64_t copiedBytes = 0;  // what it says was copied
  int64_t imageSectors = 0;  // the image the earlier run left (-1: none)
  uint64_t resumedAt = 0;    // 0: the copy starts over
};

TEST(ImageCopyResume, GoesOnOnlyFromAMapOfThisCopyAndAnImageThatHoldsIt) {
  const ResumeCase cases[] = {
      {"an unfinished copy of this range", true, kStart, kCount, 400 * kSector, 400, 400},
      {"an image longer than the map says", true, kStart, kCount, 400 * kSector, 800, 400},
      {"a finished copy", true, kStart, kCount, kCount * kSector, 800},
      {"a copy of another length", true, kStart, kCount - 100, 400 * kSector, 400},
      {"a copy from another start", true, 0, kCount, 400 * kSector, 400},
      {"a map that stops inside a sector", true, kStart, kCount, 400 * kSector + 100, 401},
      {"an image shorter than the map says", true, kStart, kCount, 400 * kSector, 300},
      {"no image", true, kStart, kCount, 400 * kSector, -1},
      {"no map", false, kStart, kCount, 0, 400},
  };
  const std::vector<uint8_t> disk = Disk();
  const std::vector<uint8_t> range(disk.begin() + kStart * kSector,
                                   disk.begin() + (kStart + kCount) * kSector);
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir("imgcopy-resume");
    const auto image = dir.path() / "part.img";
    ImageCopyOptions options;
    options.mapPath = (dir.path() / "part.img.map").string();
    if (c.map) {
      RescueMap earlier;
      earlier.origin = c.mapStart * kSector;
      earlier.size = c.mapCount * kSector;
      earlier.copiedUpTo = c.copiedBytes;
      ASSERT_EQ(WriteRescueMap(options.mapPath, earlier), kOk);
    }
    if (c.imageSectors >= 0)
      test::WriteWholeFile(image, std::vector<uint8_t>(c.imageSectors * kSector, kEarlierCopy));

    SectorReader reader;
    reader.Attach(std::make_unique<test::FaultySource>(disk), kDiskSectors);
    ImageCopyReport rep;
    ASSERT_EQ(CopyReaderToImage(reader, "", kStart, kCount, image.string(), options, nullptr,
                                nullptr, &rep),
              kOk);
    EXPECT_EQ(rep.resumedAt, c.resumedAt);
    EXPECT_EQ(rep.sectorsCopied, kCount);
    // What the earlier run copied is kept, not read again; everything else is this copy's.
    std::vector<uint8_t> expected = range;
    std::fill_n(expected.begin(), c.resumedAt * kSector, kEarlierCopy);
    EXPECT_EQ(test::ReadWholeFile(image), expected);
    RescueMap after;
    ASSERT_EQ(ReadRescueMap(options.mapPath, kStart * kSector, after), kOk);
    EXPECT_TRUE(after.finished);
    EXPECT_EQ(after.size, kCount * kSector);
  }
}

TEST(ImageCopyResume, ADamagedMapStartsTheCopyOver) {
  const std::vector<uint8_t> disk = Disk();
  for (const char* text : {"", "not a map\n", "0x00000000     ?  1\n0x00000000  0xZZ  +\n"}) {
    SCOPED_TRACE(text);
    test::ScratchDir dir("imgcopy-resume");
    const auto image = dir.path() / "disk.img";
    ImageCopyOptions options;
    options.mapPath = (dir.path() / "disk.img.map").string();
    std::ofstream(options.mapPath) << text;
    test::WriteWholeFile(image, std::vector<uint8_t>(500 * kSector, kEarlierCopy));
    SectorReader reader;
    reader.Attach(std::make_unique<test::FaultySource>(disk), kDiskSectors);
    ImageCopyReport rep;
    ASSERT_EQ(CopyReaderToImage(reader, "", 0, 0, image.string(), options, nullptr, nullptr, &rep),
              kOk);
    EXPECT_EQ(rep.resumedAt, 0u);
    EXPECT_EQ(test::ReadWholeFile(image), disk);
  }
}

}  // namespace
}  // namespace kestrune
