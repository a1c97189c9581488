// SPDX-License-Identifier: GPL-3.0-or-later
// The sweep's threads under the timings of real devices. A card is read more slowly than the
// page cache answers, and a large machine runs six walk threads and three readers on a ring:
// the complete scan must end there, find what it finds on the image file, and stop at once
// when asked. The ring's own rules (a reader always finds a slot for the block the sweep waits
// for, every wait ends on a cancel, a stall is reported) are tested on the ring alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "core/result_codes.h"
#include "fs/formatted/professional_recovery.h"
#include "fs/formatted/sweep_reader.h"
#include "scan/engine_factory.h"
#include "support/test_support.h"
#include "results/scan_job_store.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

const bool kDataHome = [] {
  static test::ScratchDir dir("sweep-threads-data");
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  return true;
}();

// Bytes in memory served as a slow card serves them: every call waits a while (up to `most`,
// at random) before it answers, and calls that touch a bad sector fail after the same wait.
class SlowSource final : public ByteSource {
 public:
  SlowSource(std::shared_ptr<const std::vector<uint8_t>> bytes, std::chrono::microseconds most,
             std::set<uint64_t> bad, unsigned seed)
      : bytes_(std::move(bytes)), most_(most), bad_(std::move(bad)), rng_(seed) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
    std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (most_.count() + 1)));
    if (offset >= bytes_->size()) return 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, bytes_->size() - offset));
    for (uint64_t s = offset / 512; s * 512 < offset + len; ++s)
      if (bad_.count(s)) return -EIO;
    std::memcpy(dst, bytes_->data() + offset, len);
    return static_cast<int64_t>(len);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  std::chrono::microseconds most_;
  std::set<uint64_t> bad_;
  std::mt19937 rng_;
};

// The thread plan of a machine with `processors` processors, for as long as it lives.
class Processors {
 public:
  explicit Processors(unsigned processors) {
    setenv("KESTRUNE_PROCESSORS", std::to_string(processors).c_str(), 1);
  }
  ~Processors() { unsetenv("KESTRUNE_PROCESSORS"); }
};

using Find = std::tuple<std::string, int, uint64_t, uint64_t>;  // name, kind, sector, size

std::set<Find> Finds(IFileRecoveryParse& e) {
  std::vector<FoundFile> list;
  EXPECT_EQ(
      e.ListByExtensions("*.jpg|*.bin|*.txt|*.pdf|*.dat|*.doc|*.png|*.mov|*.gif|*.other", list),
      kOk);
  std::set<Find> out;
  for (const FoundFile& f : list)
    out.emplace(std::string(RecordName(f)), static_cast<int>(f.sourceKind),
                uint64_t{f.locationSector}, uint64_t{f.fileSize});
  return out;
}

std::unique_ptr<IFileRecoveryParse> CompleteScanOf(const std::filesystem::path& image) {
  auto e = CreateEngineForImage(image.string(), 3, kModeFormatted, ScanJobStore::Instance());
  if (auto* r = dynamic_cast<IResumableScan*>(e.get()); r && r->resumeAvailable())
    r->declineResume();
  return e;
}

// Runs `scan` on a thread of its own; false (and the test fails) when it has not ended after
// `limit`. A scan that hangs is left behind: the test program ends with the failure.
bool EndsWithin(std::chrono::seconds limit, std::function<void()> scan, const std::string& what) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([scan = std::move(scan), done] {
    scan();
    done->set_value();
  }).detach();
  if (ended.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << what << " did not end within " << limit.count() << " s";
  std::fflush(stdout);
  std::_Exit(1);  // the hung threads would keep the program from ending
}

struct Card {
  const char* fixture;
  std::set<uint64_t> bad;  // sectors a failing card cannot read
};

// The complete scan through a slow source with the thread plans of 8- and 16-processor
// machines, several times each, with and without read errors: it ends every time and finds
// what the scan of the image file finds.
TEST(SweepThreads, ACompleteScanOfASlowCardEndsAndFindsWhatTheImageGives) {
  const Card cards[] = {
      // Photos of several read blocks each, every third deleted: many small free stretches.
      {"sweep_card.img", {}},
      {"sweep_card.img", {20000, 20001, 45000, 60000}},
      {"fat32_card.img", {70000, 70001, 90000, 100000}},
      // A small volume: its ring has fewer slots than six walk threads could keep lent.
      {"fat12_floppy.img", {}},
  };
  for (const Card& card : cards) {
    SCOPED_TRACE(card.fixture);
    const auto image = test::Fixture(card.fixture);
    if (image.empty()) GTEST_SKIP() << "FAT fixtures not made";
    auto bytes = std::make_shared<const std::vector<uint8_t>>(test::ReadWholeFile(image));
    std::set<Find> expected;
    {
      // The same source without walk threads: the finds of one thread in order.
      auto e = CompleteScanOf(image);
      auto* sweep = dynamic_cast<CProfessionalRecovery*>(e.get());
      ASSERT_NE(sweep, nullptr);
      sweep->setWalkThreads(0);
      sweep->setSourceMaker([&] { return std::make_unique<SlowSource>(bytes, 0us, card.bad, 1); });
      ASSERT_EQ(e->Scan(nullptr), kOk);
      expected = Finds(*e);
    }
    ASSERT_FALSE(expected.empty());
    for (const unsigned processors : {8u, 16u}) {
      const Processors plan(processors);
      for (unsigned round = 0; round < 6; ++round) {
        SCOPED_TRACE(std::to_string(processors) + " processors, round " + std::to_string(round));
        auto e = CompleteScanOf(image);
        auto* sweep = dynamic_cast<CProfessionalRecovery*>(e.get());
        ASSERT_NE(sweep, nullptr);
        // Odd rounds read the image file itself, with the readers of that machine side by side.
        if (round % 2 == 0) {
          sweep->setSourceMaker([&, round] {
            return std::make_unique<SlowSource>(bytes, 400us, card.bad, round + 1);
          });
        } else if (!card.bad.empty()) {
          continue;  // the image file has no bad sectors
        }
        int32_t rc = -1;
        EndsWithin(
            120s, [&] { rc = e->Scan(nullptr); }, "the complete scan");
        EXPECT_EQ(rc, kOk);
        EXPECT_EQ(Finds(*e), expected);
      }
    }
  }
}

// A ring of 5 blocks of 128 sectors over 4,096 sectors of random bytes.
class RingThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    bytes_ = std::make_shared<std::vector<uint8_t>>(4096 * 512);
    for (uint8_t& b : *bytes_) b = static_cast<uint8_t>(rng());
  }
  // A reader over the bytes whose calls from sector `gateAt` on wait until `open_` is set.
  SectorReader& reader(uint64_t gateAt = UINT64_MAX) {
    class Gated final : public ByteSource {
     public:
      Gated(RingThreads& t, uint64_t gate) : t_(t), gate_(gate) {}
      int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
        if (offset / 512 >= gate_) {
          std::unique_lock lock(t_.mu_);
          t_.cv_.wait(lock, [&] { return t_.open_; });
        }
        len = static_cast<size_t>(std::min<uint64_t>(len, t_.bytes_->size() - offset));
        std::memcpy(dst, t_.bytes_->data() + offset, len);
        return static_cast<int64_t>(len);
      }

     private:
      RingThreads& t_;
      uint64_t gate_;
    };
    reader_.Attach(std::make_unique<Gated>(*this, gateAt), 4096);
    return reader_;
  }
  void open() {
    std::lock_guard hold(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void TearDown() override { open(); }

  std::shared_ptr<std::vector<uint8_t>> bytes_;
  SectorReader reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Threads ahead of the sweep that each keep a block lent through their window while they wait
// for their next stretch (as they did before windows were released, and as a thread still does
// while it measures): the sweep, carving past all of it, still gets its block read. On a ring
// of five, three such threads used to keep the last slots that were neither the sweep's chunk
// nor its view, and the sweep and the reader waited for each other for ever.
TEST_F(RingThreads, TheSweepGetsItsBlockWhateverTheThreadsAheadKeep) {
  SweepReader ring(reader(), 512, 65536, 5);
  ring.setLimit(4096);
  uint32_t got = 0;
  ASSERT_NE(ring.chunk(0, 128, got), nullptr);
  for (uint64_t s = 128; s <= 512; s += 128) ASSERT_FALSE(ring.bytesAt(s * 512, 512).empty());
  // The blocks held besides the chunk's and the view's, once the read-ahead rests.
  std::vector<uint64_t> others;
  EndsWithin(
      20s,
      [&] {
        for (;;) {
          const std::string state = ring.describe();
          if (state.find("0 being read") != std::string::npos) {
            for (size_t at = state.find("slot "); at != std::string::npos;
                 at = state.find("slot ", at + 1)) {
              const std::string line = state.substr(at, state.find('\n', at) - at);
              if (line.find("the sweep's") != std::string::npos) continue;
              others.push_back(std::stoull(line.substr(line.find("full ") + 5)));
            }
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
      },
      "the read-ahead");
  ASSERT_EQ(others.size(), 3u);
  std::vector<std::thread> ahead;
  std::vector<size_t> kept(3, 0);
  for (size_t t = 0; t < 3; ++t) {
    ahead.emplace_back([&, t] {
      const auto window = ring.aheadWindow();
      kept[t] = window->bytesAt(others[t] * 512, 512).size();  // kept lent, never released
      AheadBlock b;
      while (ring.nextAhead(b)) ring.releaseAhead(b);
    });
  }
  // Until all three wait for a stretch that does not come.
  EndsWithin(
      20s,
      [&] {
        while (ring.describe().find("threads ahead: 3 waiting") == std::string::npos)
          std::this_thread::sleep_for(1ms);
      },
      "the threads ahead settling");
  Bytes far;
  EndsWithin(
      20s, [&] { far = ring.bytesAt(2000 * 512, 512); }, "the sweep's read past the ring");
  ASSERT_EQ(far.size(), 512u);
  EXPECT_EQ(std::memcmp(far.data(), bytes_->data() + 2000 * 512, 512), 0);
  // The lending cap held: of the three blocks asked for, at most two were lent (which ones
  // depends on how the threads' peeks and stretches interleave); the rest were left to the sweep.
  EXPECT_LE(std::count(kept.begin(), kept.end(), size_t{512}), 2);
  ring.stopAhead();
  for (std::thread& t : ahead) t.join();
}

// A Stop reaches every thread that waits on the ring: the sweep waiting for a block that a
// stuck card does not give (its stop check is asked within a slice), a walk thread waiting for
// that block and one waiting for its next stretch. The reader stops once its read returns.
TEST_F(RingThreads, AStopEndsEveryWaitWhileTheCardDoesNotAnswer) {
  SweepReader ring(reader(1024), 512, 65536, 5);
  ring.setLimit(4096);
  std::atomic<bool> stop{false};
  SweepReader::Watch watch;
  watch.stopRequested = [&] { return stop.load(); };
  ring.setWatch(watch);
  uint32_t got = 0;
  ASSERT_NE(ring.chunk(896, 128, got), nullptr);
  AheadBlock first;
  ASSERT_TRUE(ring.nextAhead(first));  // the chunk's own block
  std::thread sweep([&] {
    // The block at 1024 is asked for, and its read does not come back.
    EXPECT_TRUE(ring.bytesAt(1024 * 512, 512).empty());
  });
  std::thread peeker([&] {
    const auto window = ring.aheadWindow();
    while (!ring.cancelled()) window->bytesAt(1024 * 512, 512);
  });
  std::thread waiter([&] {
    AheadBlock b;
    while (ring.nextAhead(b)) ring.releaseAhead(b);
  });
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  sweep.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(ring.cancelled());
  peeker.join();
  waiter.join();
  ring.releaseAhead(first);
  EXPECT_EQ(ring.chunk(0, 128, got), nullptr);  // nothing is served after a Stop
  open();
}

// The sweep that waits on the threads ahead while nothing is read and no block comes is
// reported once, with the state of every thread; something read again ends the report.
TEST_F(RingThreads, AWaitWithNothingReadIsReportedAsAStall) {
  SweepReader ring(reader(), 512, 65536, 5);
  ring.setLimit(4096);
  std::vector<std::string> told;
  SweepReader::Watch watch;
  watch.stallAfter = 300ms;
  watch.stalled = [&](const std::string& states) { told.push_back(states); };
  ring.setWatch(watch);
  uint32_t got = 0;
  ASSERT_NE(ring.chunk(0, 128, got), nullptr);
  // Waits as the sweep does, slice by slice, until the stall is told (a loaded machine may
  // take longer to finish the read-ahead that counts as movement), then a while more: it is
  // told once.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (told.empty() && std::chrono::steady_clock::now() < giveUp) {
    EXPECT_FALSE(ring.sweepWaited());
    std::this_thread::sleep_for(kSweepWaitSlice);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(ring.sweepWaited());
    std::this_thread::sleep_for(kSweepWaitSlice);
  }
  ASSERT_EQ(told.size(), 1u);
  for (const char* line : {"sweep: at sector 0", "ring: 5 slots", "reader 1: waiting for a block"})
    EXPECT_NE(told[0].find(line), std::string::npos) << line << "\n" << told[0];
}

}  // namespace
}  // namespace kestrune
