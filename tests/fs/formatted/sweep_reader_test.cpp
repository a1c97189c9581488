// SPDX-License-Identifier: GPL-3.0-or-later
// The sweep's reading: the complete scan of an image of real files (tests/fixtures/
// make_carving.sh) reads each sector once, carved files included, and carves what the carving
// engine carves on its own; the ring's views serve what it holds and leave the rest to the caller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "carving/file_type_recovery.h"
#include "core/result_codes.h"
#include "fs/formatted/professional_recovery.h"
#include "results/scan_job_store.h"
#include "fs/formatted/sweep_reader.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

const bool kDataHome = [] {
  static test::ScratchDir dir("sweep-reader-data");
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  return true;
}();

// Bytes in memory that count how often each 512-byte sector is read, by every reader made.
class CountingSource final : public ByteSource {
 public:
  struct Counts {
    std::mutex mu;
    std::vector<uint32_t> perSector;
  };
  CountingSource(std::shared_ptr<const std::vector<uint8_t>> bytes, std::shared_ptr<Counts> counts)
      : bytes_(std::move(bytes)), counts_(std::move(counts)) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
    if (offset >= bytes_->size()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, bytes_->size() - offset));
    std::memcpy(dst, bytes_->data() + offset, n);
    std::lock_guard hold(counts_->mu);
    for (uint64_t s = offset / 512; s < (offset + n + 511) / 512; ++s) ++counts_->perSector[s];
    return static_cast<int64_t>(n);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  std::shared_ptr<Counts> counts_;
};

using Carve = std::tuple<uint64_t, uint64_t, uint32_t>;  // sector, size, signature ok

std::vector<Carve> Carves(const std::vector<FoundFile>& list) {
  std::vector<Carve> out;
  for (const FoundFile& f : list)
    if (f.sourceKind == kSourceCarving)  // packed fields: copied
      out.emplace_back(uint64_t{f.locationSector}, uint64_t{f.fileSize}, uint32_t{f.signatureOk});
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SweepReading, EachSectorOfRealFilesIsReadOnceAndCarvedAsAlone) {
  const auto image = test::Fixture("carving/image.img");
  if (image.empty()) GTEST_SKIP() << "carving fixture not made";
  auto bytes = std::make_shared<const std::vector<uint8_t>>(test::ReadWholeFile(image));
  ASSERT_EQ(bytes->size() % 512, 0u);
  test::ScratchDir scratch("sweep-reading");

  // The carving engine alone, every sector offered with the rest of its chunk, reading
  // through its own reader.
  std::vector<Carve> alone;
  {
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageReader(image.string()), kOk);
    CFileTypeRecovery engine;
    ASSERT_EQ(engine.OpenReader(std::move(reader), scratch.path().string(), "File_Type_0_a", 3),
              kOk);
    const uint64_t total = engine.reader().totalSectors();
    uint64_t found = 0;
    for (uint64_t s = 0; s < total;) {
      const uint64_t n = std::min<uint64_t>(128 - s % 128, total - s);
      uint64_t consumed = 1;
      const int32_t rc = engine.examineSector(512, bytes->data() + s * 512, n * 512, s, s, total,
                                              -1, nullptr, consumed, found);
      ASSERT_TRUE(rc == kOk || rc == kInvalidParameter) << rc;
      s += consumed;
    }
    std::vector<FoundFile> list;
    ASSERT_EQ(engine.ListChildren(nullptr, 0, list), kOk);
    alone = Carves(list);
  }
  ASSERT_GE(alone.size(), 20u);

  // The complete scan with the same engine: its length rules look at the sweep's ring.
  FormattedParts parts;
  parts.carving = SweepPart<ICarvingSweep>::Of(std::make_unique<CFileTypeRecovery>());
  CProfessionalRecovery scan(std::move(parts), ScanJobStore::Instance());
  scan.setWalkThreads(2);  // as on a machine with processors to spare, whatever this one has
  ASSERT_EQ(scan.OpenImage(image.string(), 1), kOk);
  auto counts = std::make_shared<CountingSource::Counts>();
  counts->perSector.assign(bytes->size() / 512, 0);
  scan.setSourceMaker([&] { return std::make_unique<CountingSource>(bytes, counts); });
  counts->perSector.assign(bytes->size() / 512, 0);  // what opening read does not count
  ASSERT_EQ(scan.Scan(nullptr), kOk);
  std::vector<FoundFile> list;
  ASSERT_EQ(scan.ListChildren(nullptr, 0, list), kOk);
  EXPECT_EQ(Carves(list), alone);

  uint64_t twice = 0, unread = 0;
  for (uint32_t c : counts->perSector) {
    twice += c > 1;
    unread += c == 0;
  }
  EXPECT_EQ(twice, 0u) << "sectors read more than once";
  // Sectors of files whose length comes from their structure are stepped over unread.
  EXPECT_LT(unread, counts->perSector.size());

  // The image read by several threads side by side: the same carves again.
  FormattedParts more;
  more.carving = SweepPart<ICarvingSweep>::Of(std::make_unique<CFileTypeRecovery>());
  CProfessionalRecovery again(std::move(more), ScanJobStore::Instance());
  again.setWalkThreads(3);
  again.setReadThreads(3);
  ASSERT_EQ(again.OpenImage(image.string(), 1), kOk);
  again.declineResume();
  ASSERT_EQ(again.Scan(nullptr), kOk);
  list.clear();
  ASSERT_EQ(again.ListChildren(nullptr, 0, list), kOk);
  EXPECT_EQ(Carves(list), alone);
}

// A ring of 4 blocks of 128 sectors over 4,096 sectors of random bytes, sector 700 unreadable.
class RingViews : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(5);
    bytes_.resize(4096 * 512);
    for (uint8_t& b : bytes_) b = static_cast<uint8_t>(rng());
    auto src = std::make_unique<test::FaultySource>(bytes_);
    src->failSector(700);
    reader_.Attach(std::move(src), 4096);
  }
  std::vector<uint8_t> bytes_;
  SectorReader reader_;
};

TEST_F(RingViews, ServeWhatTheRingHoldsAndLeaveTheRestToTheCaller) {
  SweepReader ring(reader_, 512, 65536, 4);
  ring.setLimit(4096);
  uint32_t got = 0;
  const uint8_t* c = ring.chunk(0, 128, got);
  ASSERT_EQ(got, 128u);
  EXPECT_EQ(std::memcmp(c, bytes_.data(), 128 * 512), 0);
  // A chunk ends where the block that holds its first sector ends.
  ASSERT_EQ(ring.chunk(100, 128, got), c + 100 * 512);
  EXPECT_EQ(got, 28u);

  // A length rule's views, in the order a walk moves on.
  struct Case {
    uint64_t offset;
    size_t len, expect;  // bytes the view gives
  };
  const Case cases[] = {
      {100 * 512 + 7, 300, 300},                // inside the chunk's block
      {130 * 512 + 1, 1 << 20, 128 * 512 - 1},  // ahead: read, as far as its block ends
      {699 * 512 + 10, 4096, 502},              // up to the unreadable sector
      {700 * 512, 512, 0},                      // the unreadable sector itself
      {1000 * 512, 512, 512},                   // far ahead: a jump
      {4095 * 512, 4096, 512},                  // the last sector
      {4096 * 512, 512, 0},                     // past the limit
      {130 * 512, 512, 512},  // read before: still held, as the nearest to the sweep's chunk
      {699 * 512, 512, 0},    // read before, and dropped from the ring of four since
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    const Bytes v = ring.bytesAt(k.offset, k.len);
    ASSERT_EQ(v.size(), k.expect);
    if (!v.empty()) {
      EXPECT_EQ(std::memcmp(v.data(), bytes_.data() + k.offset, v.size()), 0);
    }
  }
  // The chunk handed out before the views is still there.
  EXPECT_EQ(std::memcmp(c, bytes_.data(), 128 * 512), 0);
  // The sweep goes on after a carve where the views left off, from what they read.
  const uint64_t fetched = ring.sectorsFetched();
  c = ring.chunk(4095, 1, got);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(std::memcmp(c, bytes_.data() + 4095 * 512, 512), 0);
  c = ring.chunk(130, 128, got);
  ASSERT_EQ(got, 128u);
  EXPECT_EQ(std::memcmp(c, bytes_.data() + 130 * 512, 128 * 512), 0);
  EXPECT_EQ(ring.sectorsFetched(), fetched);
  // What the ring dropped is read again when the sweep comes back to it, as far as the
  // unreadable sector.
  c = ring.chunk(699, 128, got);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(std::memcmp(c, bytes_.data() + 699 * 512, 512), 0);
  EXPECT_GT(ring.sectorsFetched(), fetched);
}

// What the ring lends to the threads ahead of the sweep: the stretches it has read, in order,
// each as far as an unreadable sector, and windows that answer from what it holds but never
// make it read.
TEST_F(RingViews, LendStretchesInOrderAndNeverReadForTheThreadsAhead) {
  SweepReader ring(reader_, 512, 65536, 4);
  ring.setLimit(4096);
  uint32_t got = 0;
  ASSERT_NE(ring.chunk(0, 128, got), nullptr);
  AheadBlock b;
  ASSERT_TRUE(ring.nextAhead(b));
  EXPECT_EQ(b.first, 0u);
  EXPECT_EQ(b.sectors, 128u);
  EXPECT_EQ(std::memcmp(b.data, bytes_.data(), 128 * 512), 0);
  ring.releaseAhead(b);

  // The sweep went on past the next stretch: the threads go on where it is.
  ASSERT_NE(ring.chunk(640, 128, got), nullptr);
  ASSERT_EQ(got, 60u);
  ASSERT_TRUE(ring.nextAhead(b));
  EXPECT_EQ(b.first, 640u);
  EXPECT_EQ(b.sectors, 60u);  // up to the unreadable sector 700
  ring.releaseAhead(b);
  ASSERT_TRUE(ring.nextAhead(b));
  EXPECT_EQ(b.first, 701u);  // the unreadable sector is the sweep's own
  EXPECT_EQ(b.sectors, 67u);
  EXPECT_EQ(std::memcmp(b.data, bytes_.data() + 701 * 512, 67 * 512), 0);
  ring.releaseAhead(b);

  const uint64_t fetched = ring.sectorsFetched();
  const auto window = ring.aheadWindow();
  const Bytes held = window->bytesAt(650 * 512 + 3, 100);
  ASSERT_EQ(held.size(), 100u);
  EXPECT_EQ(std::memcmp(held.data(), bytes_.data() + 650 * 512 + 3, 100), 0);
  EXPECT_TRUE(window->bytesAt(700 * 512, 512).empty());
  EXPECT_TRUE(window->bytesAt(3000 * 512, 512).empty());
  std::vector<uint8_t> copy(1024);
  EXPECT_EQ(window->copyAt(3000 * 512, copy.data(), copy.size()), 0u);
  EXPECT_EQ(ring.sectorsFetched(), fetched);

  // Stopped: a thread waiting for the next stretch is let go.
  std::thread waiter([&] {
    AheadBlock none;
    while (ring.nextAhead(none)) ring.releaseAhead(none);
  });
  ring.stopAhead();
  waiter.join();
}

}  // namespace
}  // namespace kestrune
