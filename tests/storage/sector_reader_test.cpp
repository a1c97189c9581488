// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/sector_reader.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/result_codes.h"
#include "storage/block_cache.h"
#include "storage/loop_device.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// Byte k of sector s is (7k + s) mod 256, because 512 * 7 is a multiple of 256 and drops out.
// Neighbouring sectors therefore differ, and data from the wrong one fails the comparison; the
// pattern repeats after 256 sectors.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 512);
  return v;
}

// A reader over a FaultySource; the source stays reachable for inspection.
struct Faulty {
  explicit Faulty(size_t sectors) : bytes(Pattern(sectors * 512)) {
    // The source gets its own copy, so bytes stays as the reference to compare with. The raw
    // pointer has to be taken before the move empties s, and is good only while the reader keeps
    // that source.
    auto s = std::make_unique<test::FaultySource>(bytes);
    source = s.get();
    reader.Attach(std::move(s), sectors);
  }
  std::vector<uint8_t> bytes;
  test::FaultySource* source = nullptr;
  SectorReader reader;
};

TEST(SectorReader, BoundIsFirstPlusCountAgainstTotal) {
  Faulty f(100);
  std::vector<uint8_t> buf(10 * 512);
  uint64_t got = 12345;
  // 90 + 10 equals the total of 100, so the last sector is still inside; from 91 the sum is 101.
  EXPECT_EQ(f.reader.ReadSectors(10, buf.data(), 90, 512, &got), kOk);
  EXPECT_EQ(got, 10u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.bytes.begin() + 90 * 512));

  const size_t callsBefore = f.source->calls().size();
  got = 777;
  EXPECT_EQ(f.reader.ReadSectors(10, buf.data(), 91, 512, &got), kInvalidParameter);
  EXPECT_EQ(got, 777u) << "the out value stays as it was";
  EXPECT_EQ(f.source->calls().size(), callsBefore) << "nothing is read past the end";
  // UINT64_MAX + 1 wraps to 0 in 64 bits, as UINT32_MAX + 1 would in 32 bits on the next line, so
  // a careless sum would let both through.
  EXPECT_EQ(f.reader.ReadSectors(1, buf.data(), UINT64_MAX, 512, &got), kInvalidParameter);
  EXPECT_EQ(f.reader.ReadSectors(UINT32_MAX, buf.data(), 1, 512, &got), kInvalidParameter);
  EXPECT_EQ(f.reader.ReadSectors(1, buf.data(), 0, 0, &got), kInvalidParameter);
  EXPECT_EQ(f.reader.ReadSectors(0, buf.data(), 100, 512, &got), kOk);
}

TEST(SectorReader, HugeSectorSizeCannotOverflowTheOffset) {
  std::vector<uint8_t> buf(512);
  uint64_t got = 5;
  // The sector passes the bound in the reader's units, but times 2 GiB it would wrap.
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(std::vector<uint8_t>(512)), UINT64_MAX / 2);
  // The first sector, 2^62 - 1, is below the total of 2^63 - 1, yet times 2^31 it needs 93 bits.
  // The 512-byte buffer is enough only because the refusal comes before any data moves.
  EXPECT_EQ(r.ReadSectors(1, buf.data(), UINT64_MAX / 4, 0x80000000u, &got), kInvalidParameter);
  EXPECT_EQ(got, 5u);
}

TEST(SectorReader, SplitsIntoCallsOf64KiB) {
  Faulty f(256);
  std::vector<uint8_t> buf(200 * 512);
  uint64_t got = 0;
  ASSERT_EQ(f.reader.ReadSectors(200, buf.data(), 3, 512, &got), kOk);
  EXPECT_EQ(got, 200u);
  // 102,400 bytes are 128 sectors in the first call and the remaining 72 in the second.
  EXPECT_EQ(f.source->calls(), (std::vector<size_t>{65536, 36864}));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.bytes.begin() + 3 * 512));
}

TEST(SectorReader, ShortReadsAreContinued) {
  Faulty f(256);
  f.source->capCallsAt(1000);  // not even a whole sector per call
  std::vector<uint8_t> buf(200 * 512);
  uint64_t got = 0;
  ASSERT_EQ(f.reader.ReadSectors(200, buf.data(), 10, 512, &got), kOk);
  EXPECT_EQ(got, 200u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.bytes.begin() + 10 * 512));
  EXPECT_EQ(f.source->calls().front(), 65536u) << "each call still asks for up to 64 KiB";
  // At 1,000 bytes per call, 102,400 bytes take at least 103 calls.
  EXPECT_GT(f.source->calls().size(), 100u);
}

TEST(SectorReader, FailedOrEmptyCallEndsWith30AndWholeSectorsSoFar) {
  struct Case {
    const char* what;
    void (*arm)(test::FaultySource&);
    uint64_t sectorsRead;  // of a 200-sector read from sector 0
  };
  const Case cases[] = {
      // The second 64 KiB call hits sector 150; read again sector by sector, everything before
      // the bad sector comes back.
      {"read error in the middle", [](test::FaultySource& s) { s.failSector(150); }, 150},
      // A device that vanishes for calls from byte 1000 on: 1000 bytes came short, and the
      // rest of the call is asked again sector by sector: the sector at 512 still comes.
      {"device gone",
       [](test::FaultySource& s) {
         s.capCallsAt(1000);
         // The source looks only at where a call starts: sector 1 starts at 512 and is served
         // whole, sector 2 at 1,024 fails.
         s.vanishAt(1000);
       },
       2},
      // The same for a source that answers nothing from byte 6000 on: sectors up to the one
      // at 5632 come.
      {"zero-byte call",
       [](test::FaultySource& s) {
         s.capCallsAt(3000);
         // 6,000 bytes hold only 11 whole sectors. Sector 11 starts at 5,632, so its own call is
         // still served in full and makes it 12; sector 12 at 6,144 gets nothing.
         s.returnZeroAt(6000);
       },
       12},
      {"error at once", [](test::FaultySource& s) { s.failSector(0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Faulty f(256);
    c.arm(*f.source);
    std::vector<uint8_t> buf(200 * 512);
    // Unlike a refused request, a failed read must overwrite this value, even with 0 in the last
    // case.
    uint64_t got = 999;
    EXPECT_EQ(f.reader.ReadSectors(200, buf.data(), 0, 512, &got), kReadFault);
    EXPECT_EQ(got, c.sectorsRead);
  }
}

TEST(SectorReader, ReadPastTheDataOfAnUnderSizedSource) {
  // The reader was told 10 sectors, the source holds 5: the read ends with 30, not garbage.
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(Pattern(5 * 512)), 10);
  std::vector<uint8_t> buf(8 * 512);
  uint64_t got = 0;
  EXPECT_EQ(r.ReadSectors(8, buf.data(), 0, 512, &got), kReadFault);
  EXPECT_EQ(got, 5u);
}

TEST(SectorReader, ImageFilesCountWhole512ByteUnits) {
  test::ScratchDir dir("reader");
  const auto odd = dir.path() / "odd.img";
  test::WriteWholeFile(odd, Pattern(1000000));
  SectorReader r;
  ASSERT_EQ(r.OpenImageReader(odd.string()), kOk);
  EXPECT_EQ(r.totalSectors(), 1953u);
  std::vector<uint8_t> buf(4096);
  uint64_t got = 0;
  EXPECT_EQ(r.ReadSectors(1, buf.data(), 1952, 512, &got), kOk);
  got = 42;
  EXPECT_EQ(r.ReadSectors(1, buf.data(), 1953, 512, &got), kInvalidParameter)
      << "the last 64 bytes can never be read";
  EXPECT_EQ(got, 42u);

  const auto empty = dir.path() / "empty.img";
  test::WriteWholeFile(empty, {});
  ASSERT_EQ(r.OpenImageReader(empty.string()), kOk);
  EXPECT_EQ(r.totalSectors(), 0u);
  for (uint64_t first : {uint64_t{0}, uint64_t{1}})
    EXPECT_EQ(r.ReadSectors(1, buf.data(), first, 512, &got), kInvalidParameter);
  size_t bytesGot = 0;
  EXPECT_EQ(r.ReadBytes(buf.data(), 1, 0, &bytesGot), kInvalidParameter);

  // The reader still has empty.img open here; the failed open must leave it closed, not on the old
  // image.
  EXPECT_EQ(r.OpenImageReader((dir.path() / "missing.img").string()), kFileNotFound);
  EXPECT_FALSE(r.isOpen());
  EXPECT_EQ(r.ReadSectors(1, buf.data(), 0, 512, &got), kInvalidParameter);
}

TEST(SectorReader, ReadBytesIsBoundedAndSplit) {
  Faulty f(300);
  std::vector<uint8_t> buf(100000);
  size_t got = 0;
  ASSERT_EQ(f.reader.ReadBytes(buf.data(), buf.size(), 777, &got), kOk);
  EXPECT_EQ(got, buf.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.bytes.begin() + 777));
  EXPECT_EQ(f.source->calls(), (std::vector<size_t>{65536, 100000 - 65536}));
  // 153,599 + 2 is one byte past the 153,600 bytes of the source.
  EXPECT_EQ(f.reader.ReadBytes(buf.data(), 2, 300 * 512 - 1, &got), kInvalidParameter);
}

TEST(SectorReader, BlockDeviceIsSizedByTheKernel) {
  auto image = test::Fixture("storage_fat16.img");
  if (image.empty()) GTEST_SKIP() << "fixture storage_fat16.img not made";
  test::LoopDevice loop(image.string());
  if (!loop.ok()) GTEST_SKIP() << "no loop device: " << loop.whyNot();
  const auto bytes = test::ReadWholeFile(image);

  for (bool asImage : {true, false}) {
    SCOPED_TRACE(asImage ? "opened as an image path" : "opened as a device");
    SectorReader r;
    ASSERT_EQ(asImage ? r.OpenImageReader(loop.device()) : r.OpenDevicePath(loop.device()), kOk);
    EXPECT_EQ(r.totalSectors() * r.deviceSectorSize(), bytes.size());
    std::vector<uint8_t> buf(200 * 512);
    uint64_t got = 0;
    ASSERT_EQ(r.ReadSectors(200, buf.data(), 0, 512, &got), kOk);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin()));
  }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Reads through the block cache give the device's bytes, ask the device for each block once
// while the cache holds it, and stop short at an unreadable sector without asking it again.
TEST(BlockCache, GivesTheDevicesBytesAndReadsEachBlockOnce) {
  Faulty f(1024);  // 512 KiB: eight blocks
  f.source->failSector(700);
  BlockCacheSource* cache = nullptr;
  SectorReader cached;
  {
    auto c = std::make_unique<BlockCacheSource>(f.reader, 4 * BlockCacheSource::kBlockBytes);
    cache = c.get();
    cached.Attach(std::move(c), 1024);
  }
  std::vector<uint8_t> buf(3000);
  size_t got = 0;
  for (int round = 0; round < 3; ++round) {
    for (const uint64_t at : {uint64_t{100}, uint64_t{65000}, uint64_t{200000}}) {
      ASSERT_EQ(cached.ReadBytes(buf.data(), buf.size(), at, &got), kOk);
      ASSERT_EQ(got, buf.size());
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.bytes.begin() + static_cast<long>(at)));
    }
  }
  EXPECT_EQ(cache->deviceReads(), 3u) << "blocks 0, 1 and 3, each once";
  // Sector 700 lies in block 5: what comes before it is given, it is not.
  const size_t callsBefore = f.source->calls().size();
  got = 0;
  EXPECT_NE(cached.ReadBytes(buf.data(), 1024, 699 * 512, &got), kOk);
  EXPECT_EQ(got, 512u);
  cached.ReadBytes(buf.data(), 512, 700 * 512, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_LE(f.source->calls().size() - callsBefore, 1 + 128u) << "the block once, then by sector";
  // More blocks than it holds: the oldest go, and are read again when asked for.
  for (uint64_t b = 0; b < 8; ++b) cached.ReadBytes(buf.data(), 16, b * 65536, &got);
  const uint64_t reads = cache->deviceReads();
  cached.ReadBytes(buf.data(), 16, 0, &got);
  EXPECT_EQ(cache->deviceReads(), reads + 1);
}

}  // namespace
}  // namespace kestrune
