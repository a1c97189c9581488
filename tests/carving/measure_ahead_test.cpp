// SPDX-License-Identifier: GPL-3.0-or-later
// Length rules run ahead of the sweep: on a disk of real files (tests/fixtures/make_carving.sh),
// each followed by random slack, the sweep that takes the answers worked out ahead and steps
// over the sectors found empty carves exactly what it carves alone; an answer whose walk
// wanted bytes the ring did not hold is left to the sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <tuple>

#include "carving/measure_ahead.h"
#include "carving/signature_catalogue.h"
#include "carving_test_util.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using test::ByteVec;
constexpr uint32_t kS = 512;

// A disk in memory lent as the sweep's ring would lend it: stretches of `stretch` sectors in
// order, and windows that hold the first `held` sectors only.
class MemoryAhead final : public AheadSource {
 public:
  MemoryAhead(const ByteVec& disk, uint32_t stretch, uint64_t held)
      : disk_(disk), stretch_(stretch), held_(std::min<uint64_t>(held, disk.size() / kS)) {}
  bool nextAhead(AheadBlock& b) override {
    if (b.slot >= 0) releaseAhead(b);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || next_ < held_; });
    if (stopped_) return false;
    b.first = next_;
    b.sectors = static_cast<uint32_t>(std::min<uint64_t>(stretch_, held_ - next_));
    b.data = disk_.data() + next_ * kS;
    next_ += b.sectors;
    b.slot = 0;
    ++lent_;
    return true;
  }
  void releaseAhead(AheadBlock& b) override {
    std::lock_guard hold(mu_);
    b.slot = -1;
    --lent_;
    cv_.notify_all();
  }
  std::unique_ptr<AheadWindow> aheadWindow() override { return std::make_unique<View>(*this); }
  void stopAhead() override {
    std::lock_guard hold(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool sweepWaited() override { return false; }
  // Until every stretch was handed out and given back.
  void waitDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return next_ >= held_ && lent_ == 0; });
  }

 private:
  class View final : public AheadWindow {
   public:
    explicit View(MemoryAhead& m) : m_(m) {}
    Bytes bytesAt(uint64_t offset, size_t len) override {
      const uint64_t end = m_.held_ * kS;
      if (offset >= end) return {};
      return Bytes(m_.disk_.data() + offset, std::min<uint64_t>({len, end - offset, 65536}));
    }
    size_t copyAt(uint64_t offset, uint8_t* dst, size_t len) override {
      const Bytes v = bytesAt(offset, len);
      std::memcpy(dst, v.data(), v.size());
      return v.size();
    }
    void release() override {}

   private:
    MemoryAhead& m_;
  };
  const ByteVec& disk_;
  uint32_t stretch_;
  uint64_t held_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  int lent_ = 0;
  bool stopped_ = false;
};

ByteVec CardOfRealFiles(std::vector<uint64_t>& starts) {
  const auto dir = test::FixtureDir() / "carving" / "files";
  if (!std::filesystem::is_directory(dir)) return {};
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::mt19937 rng(11);
  ByteVec disk;
  for (const auto& p : files) {
    starts.push_back(disk.size() / kS);
    const ByteVec f = test::ReadWholeFile(p);
    disk.insert(disk.end(), f.begin(), f.end());
    const size_t slack = (kS - disk.size() % kS) % kS + kS * (1 + rng() % 3);
    for (size_t i = 0; i < slack; ++i) disk.push_back(static_cast<uint8_t>(rng()));
  }
  return disk;
}

using Carve = std::tuple<uint64_t, int, uint64_t, bool>;  // sector, type, length, intact

// The sweep's walk over the disk, as the carving engine steps: over a carved file by its length,
// one sector on where the length came from a header.
std::vector<Carve> Sweep(SectorReader& reader, const ByteVec& disk, MeasureAhead* ahead) {
  CarveContext ctx;
  ctx.measured = ahead;
  std::vector<Carve> out;
  const uint64_t total = disk.size() / kS;
  for (uint64_t s = 0; s < total;) {
    if (ahead) {
      if (const uint32_t n = ahead->inertRun(s, static_cast<uint32_t>(total - s)); n > 0) {
        s += n;
        ctx.passedEmptySector();
        continue;
      }
    }
    ClassifyRequest req;
    req.source = &reader;
    req.sectorNumber = s;
    req.total = total;
    CarvedFile f;
    const size_t offered = static_cast<size_t>(std::min<uint64_t>(128 - s % 128, total - s)) * kS;
    if (classifySector(ctx, Bytes(disk.data() + s * kS, offered), req, f) != kOk) {
      ++s;
      continue;
    }
    out.emplace_back(s, f.type, f.length, f.intact);
    s += LengthFromHeader(f.type) ? 1 : std::max<uint64_t>(1, (f.length + kS - 1) / kS);
  }
  return out;
}

// The card of real files and what the sweep carves from it alone.
class WalksAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = CardOfRealFiles(starts);
    if (disk.empty()) GTEST_SKIP() << "carving fixture not made";
    reader = test::MemoryReader(disk);
    alone = Sweep(reader, disk, nullptr);
  }
  std::vector<uint64_t> starts;
  ByteVec disk;
  SectorReader reader;
  std::vector<Carve> alone;
};

TEST_F(WalksAhead, TheSweepCarvesWhatItCarvesAloneAndTakesTheAnswersWorkedOutAhead) {
  ASSERT_GE(alone.size(), starts.size() / 2);

  for (const uint32_t stretch : {128u, 7u}) {
    SCOPED_TRACE(stretch);
    MemoryAhead ring(disk, stretch, UINT64_MAX);
    MeasureAhead ahead(ring, reader, kS, 3);
    ring.waitDone();  // every answer is there before the sweep asks
    EXPECT_EQ(Sweep(reader, disk, &ahead), alone);
    // Every carve but the transport streams' (which depend on the carves before them).
    EXPECT_GE(ahead.takenCount() + 2, alone.size());
  }
}

TEST_F(WalksAhead, AWalkPastWhatTheRingHoldsIsLeftToTheSweep) {
  const auto big = std::find_if(alone.begin(), alone.end(),
                                [](const Carve& c) {
                                  // measured by walking it, not from a header
                                  return std::get<2>(c) > 4 * kS && !LengthFromHeader(std::get<1>(c));
                                });
  ASSERT_NE(big, alone.end());
  const auto& [first, type, length, intact] = *big;
  // The ring holds no more than that file's first sectors.
  MemoryAhead ring(disk, 128, first + 2);
  MeasureAhead ahead(ring, reader, kS, 1);
  ring.waitDone();
  uint64_t got = 0;
  bool broken = false;
  EXPECT_EQ(Sweep(reader, disk, &ahead), alone);
  EXPECT_FALSE(ahead.take(first, type, got, broken));  // asked and left to the sweep above
  // The answers taken were for the files before it.
  EXPECT_LE(ahead.takenCount(), static_cast<uint64_t>(big - alone.begin()));
}

}  // namespace
}  // namespace kestrune
