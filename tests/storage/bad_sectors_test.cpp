// SPDX-License-Identifier: GPL-3.0-or-later
// Unreadable sectors: each is asked of the device at most twice, whatever the callers do
// afterwards; readers of one device share what is known; recovery gets zeros in their place
// and learns where they went in the file; the map survives in files of both forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/file_io.h"
#include "core/read_damage.h"
#include "core/result_codes.h"
#include "core/unique_fd.h"
#include "storage/bad_sector_map.h"
#include "storage/sector_reader.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

// A device whose bad sectors fail every call that touches them, counting per sector how often
// it was asked for it, and how many calls failed. It can be made to vanish.
struct Medium {
  std::vector<uint8_t> bytes;
  std::set<uint64_t> bad;                // 512-byte sectors
  std::map<uint64_t, int> asked;         // sector -> calls that covered it
  uint64_t failedCalls = 0;
  bool gone = false;
};

class CountingSource final : public ByteSource {
 public:
  CountingSource(std::shared_ptr<Medium> m, std::string id) : m_(std::move(m)), id_(std::move(id)) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
    if (m_->gone) return -ENODEV;
    if (offset >= m_->bytes.size()) return 0;
    len = std::min<uint64_t>(len, m_->bytes.size() - offset);
    bool fail = false;
    for (uint64_t s = offset / 512; s * 512 < offset + len; ++s) {
      ++m_->asked[s];
      fail = fail || m_->bad.count(s);
    }
    if (fail) {
      ++m_->failedCalls;
      return -EIO;
    }
    std::memcpy(dst, m_->bytes.data() + offset, len);
    return static_cast<int64_t>(len);
  }
  std::string identity() const override { return id_; }

 private:
  std::shared_ptr<Medium> m_;
  std::string id_;
};

std::shared_ptr<Medium> MakeMedium(size_t sectors, std::set<uint64_t> bad) {
  auto m = std::make_shared<Medium>();
  m->bytes.resize(sectors * 512);
  for (size_t i = 0; i < m->bytes.size(); ++i) m->bytes[i] = static_cast<uint8_t>(i * 31 + i / 512 + 1);
  m->bad = std::move(bad);
  return m;
}

SectorReader ReaderOn(const std::shared_ptr<Medium>& m, const std::string& id,
                      size_t maxCall = 0, bool skipAhead = false) {
  SectorReader r;
  r.Attach(std::make_unique<CountingSource>(m, id), m->bytes.size() / 512);
  if (maxCall) r.setMaxCallBytes(maxCall);
  r.setSkipAhead(skipAhead);
  return r;
}

int MostAskedBad(const Medium& m) {
  int most = 0;
  for (uint64_t s : m.bad) most = std::max(most, m.asked.count(s) ? m.asked.at(s) : 0);
  return most;
}

TEST(BadSectors, EachBadSectorIsAskedAtMostTwiceWhateverTheCallersDo) {
  struct Case {
    const char* what;
    std::set<uint64_t> bad;
    size_t maxCall;
  };
  const Case cases[] = {
      {"one bad sector in a 64 KiB call", {300}, 0},
      {"a bad 4 KiB cluster", {520, 521, 522, 523, 524, 525, 526, 527}, 0},
      {"scattered, under 256 KiB calls", {3, 700, 701, 1500, 2047}, 256u << 10},
      {"a long run with good sectors after it in the same call",
       [] {
         std::set<uint64_t> run;
         for (uint64_t s = 600; s < 640; ++s) run.insert(s);
         return run;
       }(),
       256u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = MakeMedium(2048, c.bad);
    SectorReader r = ReaderOn(m, std::string("dev:") + c.what, c.maxCall, true);
    std::vector<uint8_t> buf(2048 * 512);
    // A whole read stops at the first bad sector, with every sector before it.
    uint64_t got = 0;
    EXPECT_EQ(r.ReadSectors(2048, buf.data(), 0, 512, &got), kReadFault);
    EXPECT_EQ(got, *c.bad.begin());
    EXPECT_EQ(0, std::memcmp(buf.data(), m->bytes.data(), got * 512));
    // The first pass may have skipped ahead over a run of bad sectors; the last pass reads
    // what it left, once.
    EXPECT_EQ(r.ReadDeferred(nullptr), kOk);
    EXPECT_TRUE(r.badSectors()->deferredRanges().empty());
    // Callers then go over everything again in every way they do: in pieces from each
    // sector on, and one sector at a time, three times over.
    for (int round = 0; round < 3; ++round)
      for (uint64_t s = 0; s < 2048; ++s) {
        uint64_t n = 0;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(128, 2048 - s));
        const int32_t rc = r.ReadSectors(count, buf.data(), s, 512, &n);
        const bool bad = c.bad.count(s) != 0;
        EXPECT_EQ(n == 0, bad) << "sector " << s;
        if (!bad) {
          EXPECT_EQ(0, std::memcmp(buf.data(), &m->bytes[s * 512], n * 512));
        }
        if (rc == kOk) {
          EXPECT_EQ(n, count);
        }
      }
    EXPECT_LE(MostAskedBad(*m), 2);
    // One failed call for the first read of each stretch, one for each bad sector itself.
    EXPECT_LE(m->failedCalls, 2 * c.bad.size());
    EXPECT_EQ(r.badSectors()->badBytes(), c.bad.size() * 512);
  }
}

TEST(BadSectors, ARunOfBadSectorsIsSkippedFirstAndReadAtTheEnd) {
  std::set<uint64_t> run;
  for (uint64_t s = 256; s < 320; ++s) run.insert(s);  // 32 KiB that cannot be read
  auto m = MakeMedium(1024, run);
  SectorReader r = ReaderOn(m, "dev:run", 0, true);
  std::vector<uint8_t> buf(1024 * 512);
  // The first pass: the failed 64 KiB call at sector 256 is read again up to eight bad
  // sectors in a row, and the rest of it is left for later, unread.
  uint64_t got = 0;
  EXPECT_EQ(r.ReadSectors(128, buf.data(), 256, 512, &got), kReadFault);
  EXPECT_EQ(m->failedCalls, 1u + SectorReader::kSkipAfterBadSectors);
  EXPECT_EQ(r.badSectors()->deferredRanges(),
            (std::vector<ByteRange>{{264 * 512, 120 * 512}}));
  // Readable sectors there (320 on) wait for the last pass: nothing asks the device now.
  EXPECT_EQ(r.ReadSectors(1, buf.data(), 330, 512, &got), kReadFault);
  EXPECT_EQ(m->asked[330], 1);
  // Everything after the stretch is read as usual.
  EXPECT_EQ(r.ReadSectors(512, buf.data(), 384, 512, &got), kOk);
  // A recovery needs every readable byte: under a damage scope the deferred sectors are read
  // at once (here 320 to 383, of which none is bad).
  {
    DamageScope scope;
    ASSERT_EQ(r.ReadSectors(64, buf.data(), 320, 512, &got), kOk);
    EXPECT_EQ(0, std::memcmp(buf.data(), &m->bytes[320 * 512], 64 * 512));
  }
  // The last pass tries the rest once: every bad sector has been asked for twice at most.
  int steps = 0;
  EXPECT_EQ(r.ReadDeferred([&](uint64_t, uint64_t) { return ++steps > 0; }), kOk);
  EXPECT_GT(steps, 0);
  EXPECT_TRUE(r.badSectors()->deferredRanges().empty());
  EXPECT_EQ(r.badSectors()->ranges(), (std::vector<ByteRange>{{256 * 512, 64 * 512}}));
  EXPECT_LE(MostAskedBad(*m), 2);
  EXPECT_LE(m->failedCalls, 1u + run.size());
  // A reader without skip-ahead reads on instead.
  auto o = MakeMedium(1024, run);
  SectorReader plain = ReaderOn(o, "dev:run-plain");
  EXPECT_EQ(plain.ReadSectors(128, buf.data(), 256, 512, &got), kReadFault);
  EXPECT_TRUE(plain.badSectors()->deferredRanges().empty());
  EXPECT_EQ(plain.ReadSectors(64, buf.data(), 320, 512, &got), kOk);
  // A last pass that is stopped leaves what it did not reach deferred.
  auto n = MakeMedium(1024, run);
  SectorReader q = ReaderOn(n, "dev:run-stopped", 0, true);
  EXPECT_EQ(q.ReadSectors(128, buf.data(), 256, 512, &got), kReadFault);
  EXPECT_EQ(q.ReadDeferred([](uint64_t, uint64_t) { return false; }), kCancelled);
  EXPECT_FALSE(q.badSectors()->deferredRanges().empty());
}

TEST(BadSectors, ReadersOfOneDeviceShareWhatIsKnownAndAGoneDeviceMarksNothing) {
  auto m = MakeMedium(512, {100});
  SectorReader a = ReaderOn(m, "dev:shared"), b = ReaderOn(m, "dev:shared");
  SectorReader other = ReaderOn(m, "dev:another");
  std::vector<uint8_t> buf(512 * 512);
  uint64_t got = 0;
  EXPECT_EQ(a.ReadSectors(512, buf.data(), 0, 512, &got), kReadFault);
  const int asked = m->asked[100];
  EXPECT_EQ(b.ReadSectors(1, buf.data(), 100, 512, &got), kReadFault);
  EXPECT_EQ(m->asked[100], asked) << "a second reader of the device asked it again";
  EXPECT_EQ(other.ReadSectors(1, buf.data(), 100, 512, &got), kReadFault);
  EXPECT_GT(m->asked[100], asked);

  // A device that went away is not a bad sector: nothing is added, reads fail at once.
  auto v = MakeMedium(512, {});
  SectorReader r = ReaderOn(v, "dev:vanishing");
  v->gone = true;
  EXPECT_EQ(r.ReadSectors(256, buf.data(), 0, 512, &got), kReadFault);
  EXPECT_TRUE(r.badSectors()->empty());
  v->gone = false;
  EXPECT_EQ(r.ReadSectors(256, buf.data(), 0, 512, &got), kOk);
}

TEST(BadSectors, UnderADamageScopeBadSectorsBecomeZerosAtTheirPlaceInTheWrittenFile) {
  auto m = MakeMedium(512, {10, 11, 200});
  SectorReader r = ReaderOn(m, "dev:damage");
  test::ScratchDir dir("damage");
  const std::string path = (dir.path() / "out.bin").string();
  std::vector<ByteRange> ranges;
  {
    UniqueFd fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    DamageScope scope;
    // The file starts 4 sectors into the device and is written in 64 KiB pieces, the same
    // buffer each time.
    std::vector<uint8_t> buf(65536);
    for (uint64_t s = 4; s < 504; s += 128) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(128, 504 - s));
      uint64_t got = 0;
      ASSERT_EQ(r.ReadSectors(n, buf.data(), s, 512, &got), kOk);
      ASSERT_EQ(got, n);
      ASSERT_EQ(WriteAll(fd.get(), buf.data(), n * 512), kOk);
    }
    ranges = scope.fileRanges();
    EXPECT_EQ(scope.unreadableBytes(), 3u * 512);
  }
  EXPECT_EQ(ranges, (std::vector<ByteRange>{{6 * 512, 1024}, {196 * 512, 512}}));
  const auto out = test::ReadWholeFile(path);
  ASSERT_EQ(out.size(), 500u * 512);
  for (uint64_t s = 0; s < 500; ++s) {
    const bool bad = m->bad.count(s + 4) != 0;
    const std::vector<uint8_t> zeros(512, 0);
    EXPECT_EQ(0, std::memcmp(&out[s * 512], bad ? zeros.data() : &m->bytes[(s + 4) * 512], 512))
        << "sector " << s;
  }
  // Outside the scope the same sectors fail again, without asking the device.
  const int asked = m->asked[200];
  std::vector<uint8_t> one(512);
  uint64_t got = 0;
  EXPECT_EQ(r.ReadSectors(1, one.data(), 200, 512, &got), kReadFault);
  EXPECT_EQ(m->asked[200], asked);
}

TEST(BadSectors, MapsAreKeptInDdrescueMapfiles) {
  test::ScratchDir dir("mapfiles");
  BadSectorMap map;
  map.add(512, 512);
  map.add(1024, 1024);  // touches the first: one range
  map.add(1u << 20, 4096);
  const std::string kept = (dir.path() / kBadSectorFileName).string();
  ASSERT_EQ(map.save(kept), kOk);
  BadSectorMap again;
  ASSERT_EQ(again.load(kept), kOk);
  EXPECT_EQ(again.ranges(), (std::vector<ByteRange>{{512, 1536}, {1u << 20, 4096}}));

  struct Case {
    const char* what;
    RescueMap map;
    const char* lines;  // the data lines written
  };
  const Case cases[] = {
      {"interrupted with a bad sector", {0, 8192, 4096, {{1024, 512}}, {}, false},
       "0x00000000  0x00000400  +\n0x00000400  0x00000200  -\n0x00000600  0x00000A00  +\n"
       "0x00001000  0x00001000  ?\n"},
      {"finished", {0, 4096, 4096, {}, {}, true}, "0x00000000  0x00001000  +\n"},
      // A partition's copy: positions are the disk's.
      {"a partition at 1 MiB", {1u << 20, 4096, 2048, {{0, 512}}, {{1024, 512}}, false},
       "0x00000000  0x00100000  ?\n0x00100000  0x00000200  -\n0x00100200  0x00000200  +\n"
       "0x00100400  0x00000200  *\n0x00100600  0x00000200  +\n0x00100800  0x00000800  ?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir.path() / "card.map").string();
    ASSERT_EQ(WriteRescueMap(path, c.map), kOk);
    const auto bytes = test::ReadWholeFile(path);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(c.lines), std::string::npos) << text;
    RescueMap back;
    ASSERT_EQ(ReadRescueMap(path, c.map.origin, back), kOk);
    EXPECT_EQ(back.size, c.map.size);
    EXPECT_EQ(back.copiedUpTo, c.map.copiedUpTo);
    EXPECT_EQ(back.bad, c.map.bad);
    EXPECT_EQ(back.deferred, c.map.deferred);
    EXPECT_EQ(back.finished, c.map.finished);
  }
  test::WriteWholeFile(dir.path() / "junk.map", {'n', 'o', '\n'});
  RescueMap junk;
  EXPECT_NE(ReadRescueMap((dir.path() / "junk.map").string(), 0, junk), kOk);
}

}  // namespace
}  // namespace kestrune
