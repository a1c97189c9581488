// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <numeric>

#include "core/result_codes.h"
#include "storage/bad_sector_map.h"
#include "storage/image_copy.h"
#include "storage/sector_reader.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// Copies card images with CopyToImage and CopyReaderToImage and compares the file written with the
// source pattern, byte for byte. Some sources fail at chosen sectors; the copy then either stops
// at the first bad one or puts zeros in its place and lists the range in its report. Progress goes
// to a callback after each block of up to 128 sectors, and the callback's return value can cancel
// the copy. With a map file, a cancelled copy goes on where it stopped.
std::vector<uint8_t> Pattern(size_t sectors) {
  std::vector<uint8_t> b(sectors * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 512);
  return b;
}

// What Record was told, as pairs of percent and sectors done. cancelAfter counts calls; a negative
// value lets the copy run to its end.
struct Calls {
  std::vector<std::pair<int32_t, uint64_t>> seen;
  int cancelAfter = -1;
};
// user must point to a Calls. The total is checked against 1000 sectors, so this callback fits
// only copies of the whole test card; the partition copy passes none.
int32_t Record(void* user, int32_t percent, uint64_t done, uint64_t total, int32_t) {
  auto* c = static_cast<Calls*>(user);
  EXPECT_EQ(total, 1000u);
  c->seen.emplace_back(percent, done);
  // The call is stored before the calls are counted, so cancelAfter = 2 cancels in the second
  // call, not the third.
  return c->cancelAfter >= 0 && static_cast<int>(c->seen.size()) >= c->cancelAfter ? kCancelled : 0;
}

TEST(ImageCopy, CopiesInBlocksAndTruncatesAnOldLongerImage) {
  test::ScratchDir dir("imgcopy");
  auto src = dir.path() / "card.img";
  auto bytes = Pattern(1000);
  test::WriteWholeFile(src, bytes);
  auto dst = dir.path() / "out.img";
  // 2 MiB against the 512,000 bytes copied: 0xEE bytes would remain behind the copy if the file
  // were not cut to length.
  test::WriteWholeFile(dst, std::vector<uint8_t>(2 << 20, 0xEE));  // an older, larger image

  Calls calls;
  ImageCopyReport rep;
  ASSERT_EQ(CopyToImage(src, 0, 0, dst, {}, Record, &calls, &rep), kOk);
  EXPECT_EQ(test::ReadWholeFile(dst), bytes);
  ASSERT_EQ(calls.seen.size(), 8u);  // 7 blocks of 65,536 bytes and one of 53,248
  EXPECT_EQ(calls.seen[0].second, 128u);
  EXPECT_EQ(calls.seen.back(), std::make_pair(100, uint64_t{1000}));
  EXPECT_EQ(rep.sectorsCopied, 1000u);

  // A partition: sectors 100..299 only.
  ASSERT_EQ(CopyToImage(src, 100, 200, dst, {}, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(test::ReadWholeFile(dst),
            std::vector<uint8_t>(bytes.begin() + 100 * 512, bytes.begin() + 300 * 512));
}

TEST(ImageCopy, CancelStopsAfterTheCurrentBlock) {
  test::ScratchDir dir("imgcopy");
  auto src = dir.path() / "card.img";
  test::WriteWholeFile(src, Pattern(1000));
  Calls calls;
  calls.cancelAfter = 2;
  EXPECT_EQ(CopyToImage(src, 0, 0, dir.path() / "o.img", {}, Record, &calls, nullptr), kCancelled);
  // Both blocks reported before the cancel stay in the image: 131,072 bytes, or 256 of the 1000
  // sectors.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "o.img"), 2u * 65536);
}

TEST(ImageCopy, ReadErrorsStopOrAreFilledWithZeros) {
  test::ScratchDir dir("imgcopy");
  auto bytes = Pattern(1000);
  // Gives a reader over the same bytes with its own set of failing sectors; the reader takes over
  // the source.
  auto reader = [&](std::initializer_list<uint64_t> bad) {
    auto src = std::make_unique<test::FaultySource>(bytes);
    for (uint64_t s : bad) src->failSector(s);
    SectorReader r;
    r.Attach(std::move(src), 1000);
    return r;
  };

  SectorReader r1 = reader({300});
  auto out = dir.path() / "a.img";
  // Without fillUnreadable the first bad sector ends the copy. Sector 300 lies in the block
  // 256..383, so 44 sectors of that block still reach the image.
  EXPECT_EQ(CopyReaderToImage(r1, "", 0, 0, out, {}, nullptr, nullptr, nullptr), kReadFault);
  // Everything before sector 300 was written, the part of its block before it too.
  EXPECT_EQ(test::ReadWholeFile(out),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 300 * 512));

  // A run of bad sectors long enough for the first pass to skip ahead over it: the last pass
  // comes back, and the image gets every readable sector behind it.
  SectorReader r3 = reader({400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410});
  ImageCopyReport run;
  ImageCopyOptions fillRun;
  fillRun.fillUnreadable = true;
  ASSERT_EQ(CopyReaderToImage(r3, "", 0, 0, out, fillRun, nullptr, nullptr, &run), kOk);
  auto withRun = bytes;
  std::fill_n(withRun.begin() + 400 * 512, 11 * 512, 0);
  EXPECT_EQ(test::ReadWholeFile(out), withRun);
  // Eleven neighbouring bad sectors are reported as one range, 400..410.
  ASSERT_EQ(run.unreadable.size(), 1u);
  EXPECT_EQ(run.unreadable[0].first, 400u);
  EXPECT_EQ(run.unreadable[0].count, 11u);

  SectorReader r2 = reader({300, 301, 302, 900});
  ImageCopyReport rep;
  ImageCopyOptions fill;
  fill.fillUnreadable = true;
  ASSERT_EQ(CopyReaderToImage(r2, "", 0, 0, out, fill, nullptr, nullptr, &rep), kOk);
  auto expected = bytes;
  for (uint64_t s : {300, 301, 302, 900}) std::fill_n(expected.begin() + s * 512, 512, 0);
  EXPECT_EQ(test::ReadWholeFile(out), expected);
  // 300..302 join into one range; 900 stands apart and gets its own, in ascending order.
  ASSERT_EQ(rep.unreadable.size(), 2u);
  EXPECT_EQ(rep.unreadable[0].first, 300u);
  EXPECT_EQ(rep.unreadable[0].count, 3u);
  EXPECT_EQ(rep.unreadable[1].first, 900u);
}

TEST(ImageCopy, AnInterruptedCopyKeepsADdrescueMapAndGoesOnFromIt) {
  test::ScratchDir dir("imgcopy-map");
  auto bytes = Pattern(1000);
  const auto out = dir.path() / "card.img";
  ImageCopyOptions options;
  options.fillUnreadable = true;
  options.mapPath = (dir.path() / "card.map").string();
  {
    auto src = std::make_unique<test::FaultySource>(bytes);
    src->failSector(200);
    SectorReader r;
    r.Attach(std::move(src), 1000);
    // Three blocks are 384 of 1000 sectors, or 38 percent; the fourth makes 512, or 51 percent, so
    // the copy stops there.
    auto halfway = [](void*, int32_t percent, uint64_t, uint64_t, int32_t) -> int32_t {
      return percent >= 50 ? kCancelled : 0;
    };
    ImageCopyReport rep;
    ASSERT_EQ(CopyReaderToImage(r, "", 0, 0, out, options, halfway, nullptr, &rep), kCancelled);
    // Sector 200 counts as copied though the image has zeros in its place.
    ASSERT_EQ(rep.sectorsCopied, 512u);
  }
  const auto mapBytes = test::ReadWholeFile(options.mapPath);
  const std::string map(mapBytes.begin(), mapBytes.end());
  // Offsets and lengths are in bytes: 0x40000 is sector 512, 0x19000 is sector 200, and 0x3D000 is
  // the 488 sectors still to come. In a ddrescue map "?" marks what was not tried yet and "-" a
  // bad sector.
  EXPECT_NE(map.find("0x00040000     ?"), std::string::npos) << map;  // where it stopped
  EXPECT_NE(map.find("0x00019000  0x00000200  -\n"), std::string::npos) << map;
  EXPECT_NE(map.find("0x00040000  0x0003D000  ?\n"), std::string::npos) << map;

  // The second run may not read the first half again: there, this source fails everywhere.
  auto src = std::make_unique<test::FaultySource>(bytes);
  for (uint64_t s = 0; s < 512; ++s) src->failSector(s);
  SectorReader r;
  r.Attach(std::move(src), 1000);
  ImageCopyReport rep;
  ASSERT_EQ(CopyReaderToImage(r, "", 0, 0, out, options, nullptr, nullptr, &rep), kOk);
  EXPECT_EQ(rep.resumedAt, 512u);
  // The count takes in the 512 sectors of the first run, not just the 488 read now.
  EXPECT_EQ(rep.sectorsCopied, 1000u);
  // Sector 200 is known from the map alone. Had the first half been read again, all its 512
  // sectors would have failed and been listed.
  ASSERT_EQ(rep.unreadable.size(), 1u);
  EXPECT_EQ(rep.unreadable[0].first, 200u);
  auto expected = bytes;
  std::fill_n(expected.begin() + 200 * 512, 512, 0);
  EXPECT_EQ(test::ReadWholeFile(out), expected);
  RescueMap done;
  ASSERT_EQ(ReadRescueMap(options.mapPath, 0, done), kOk);
  EXPECT_TRUE(done.finished);
  // The map keeps bad ranges in bytes, here 102,400 and 512, where the report counts in sectors.
  EXPECT_EQ(done.bad, (std::vector<ByteRange>{{200 * 512, 512}}));
}

TEST(ImageCopy, RefusesDevicesAndTheSourceAsDestination) {
  test::ScratchDir dir("imgcopy");
  auto src = dir.path() / "card.img";
  test::WriteWholeFile(src, Pattern(16));
  EXPECT_EQ(CopyToImage(src, 0, 0, "/dev/null", {}, nullptr, nullptr, nullptr), kAccessDenied);
  EXPECT_EQ(CopyToImage(src, 0, 0, src, {}, nullptr, nullptr, nullptr), kInvalidParameter);
  // Opening the source as a destination could already have emptied it, so the refusal has to come
  // before that; reading it back proves it whole.
  EXPECT_EQ(test::ReadWholeFile(src), Pattern(16));
  // Seven sectors from sector 10 on end at 17, one more than the 16 the card has.
  EXPECT_EQ(CopyToImage(src, 10, 7, dir.path() / "x.img", {}, nullptr, nullptr, nullptr),
            kInvalidParameter);
}

}  // namespace
}  // namespace kestrune
