// SPDX-License-Identifier: GPL-3.0-or-later
// JpegScan and the JPEG walk on real files (tests/fixtures/make_jpegs.sh: cjpeg, ImageMagick and
// ffmpeg; baseline 4:2:0 / 4:2:2 / 4:4:4 / grey, restart intervals, odd sizes, progressive,
// an Exif thumbnail): whole files end exactly however they are fed, and the data of a file
// cut short, or with another JPEG's data in its middle, is told as not the file's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "carving/jpeg_scan.h"
#include "carving/walks.h"
#include "carving_test_util.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using carving::JpegScan;
using test::ByteVec;
using Status = JpegScan::Status;
constexpr size_t kS = 512;
// How far past the first foreign byte the decode may run before it tells (baseline files;
// the bench prints the distribution).
constexpr uint64_t kMaxDelay = 4096;

struct Jpeg {
  std::string name;
  ByteVec bytes;
  bool progressive = false;
  bool restarts = false;
};

bool HasMarker(const ByteVec& f, uint8_t m) {
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == m) return true;
  return false;
}

const std::vector<Jpeg>& Files() {
  static const std::vector<Jpeg> files = [] {
    std::vector<Jpeg> v;
    const auto dir = test::FixtureDir() / "jpeg";
    if (!std::filesystem::exists(dir)) return v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".jpg" || name == "arithmetic.jpg") continue;
      Jpeg j{name, test::ReadWholeFile(e.path())};
      j.progressive = HasMarker(j.bytes, 0xC2);
      j.restarts = HasMarker(j.bytes, 0xDD);
      v.push_back(std::move(j));
    }
    std::sort(v.begin(), v.end(), [](const Jpeg& a, const Jpeg& b) { return a.name < b.name; });
    return v;
  }();
  return files;
}

const Jpeg* File(const std::string& name) {
  for (const Jpeg& j : Files())
    if (j.name == name) return &j;
  return nullptr;
}

ByteVec RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  ByteVec b(n);
  for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

Status Feed(JpegScan& s, const uint8_t* p, size_t n, size_t piece) {
  for (size_t at = 0; at < n && s.status() == Status::kMore; at += piece)
    s.feed(p + at, std::min(piece, n - at));
  return s.status();
}
Status Feed(JpegScan& s, const ByteVec& b, size_t piece = 1 << 20) {
  return Feed(s, b.data(), b.size(), piece);
}

// Offset where the first scan's entropy-coded data begins.
uint64_t ScanStart(const ByteVec& f) {
  JpegScan s;
  for (size_t i = 0; i < f.size() && s.status() == Status::kMore; ++i) {
    s.feed(&f[i], 1);
    if (s.scanStarted()) return i + 1;
  }
  return 0;
}

// Sector-aligned cut points spread over the entropy-coded data.
std::vector<uint64_t> Cuts(const ByteVec& f, int count) {
  const uint64_t first = (ScanStart(f) + kS - 1) / kS, last = (f.size() - 2) / kS;
  std::vector<uint64_t> v;
  for (int i = 1; i <= count && last > first; ++i)
    v.push_back(kS * (first + (last - first) * i / (count + 1)));
  return v;
}

#define NEED_FILES() \
  if (Files().empty()) GTEST_SKIP() << "JPEG fixtures not made (cjpeg/ImageMagick missing?)"

TEST(JpegScan, WholeFilesEndAtTheirEndHoweverTheyAreFed) {
  NEED_FILES();
  for (const Jpeg& j : Files()) {
    SCOPED_TRACE(j.name);
    // Whatever follows the end is not looked at.
    ByteVec disk = j.bytes;
    const ByteVec tail = RandomBytes(3000, 1);
    disk.insert(disk.end(), tail.begin(), tail.end());
    for (size_t piece : {disk.size(), size_t{1}, size_t{7}, size_t{4096}}) {
      JpegScan s;
      ASSERT_EQ(Feed(s, disk, piece), Status::kEnd)
          << "pieces of " << piece << " broke at " << s.brokenOffset();
      EXPECT_EQ(s.endOffset(), j.bytes.size());
      EXPECT_EQ(s.offset(), j.bytes.size());
      EXPECT_EQ(s.mcusDecoded(), s.totalMcus());
    }
  }
}

TEST(JpegScan, VariantsNotCheckedSayUnsupported) {
  NEED_FILES();
  const auto p = test::FixtureDir() / "jpeg" / "arithmetic.jpg";
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "no arithmetic-coded fixture";
  JpegScan s;
  EXPECT_EQ(Feed(s, test::ReadWholeFile(p)), Status::kUnsupported);
}

TEST(JpegScan, DamagedHeadersAreRefused) {
  NEED_FILES();
  const Jpeg* j = File("base_420.jpg");
  ASSERT_NE(j, nullptr);
  size_t sof = 0, dht = 0, sos = 0;
  for (size_t i = 2; i + 1 < j->bytes.size() && !sos; ++i) {
    if (j->bytes[i] != 0xFF) continue;
    if (j->bytes[i + 1] == 0xC0) sof = i;
    if (j->bytes[i + 1] == 0xC4 && !dht) dht = i;
    if (j->bytes[i + 1] == 0xDA) sos = i;
  }
  ASSERT_TRUE(sof && dht && sos);
  const struct {
    const char* what;
    size_t at;
    uint8_t value;
    Status want;
  } cases[] = {
      {"12-bit samples", sof + 4, 12, Status::kUnsupported},
      {"component count against the length", sof + 9, 5, Status::kBroken},
      {"width 0", sof + 7, 0, Status::kBroken},  // with the next byte below
      {"sampling factor 0", sof + 11, 0x02, Status::kBroken},
      {"sampling factor 5", sof + 11, 0x51, Status::kBroken},
      {"quantiser table 4", sof + 12, 4, Status::kBroken},
      {"Huffman table class 2", dht + 4, 0x20, Status::kBroken},
      {"Huffman counts beyond the codes", dht + 5, 0xFF, Status::kBroken},
      {"scan of a component the frame lacks", sos + 5, 0x09, Status::kBroken},
      {"arithmetic frame", sof + 1, 0xC9, Status::kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec f = j->bytes;
    f[c.at] = c.value;
    if (std::string(c.what) == "width 0") f[c.at + 1] = 0;
    JpegScan s;
    EXPECT_EQ(Feed(s, f), c.want);
    EXPECT_FALSE(s.scanStarted() && c.want == Status::kUnsupported);
  }
}

TEST(JpegScan, RandomBytesAfterACutAreToldSoon) {
  NEED_FILES();
  for (const Jpeg& j : Files()) {
    SCOPED_TRACE(j.name);
    for (uint64_t cut : Cuts(j.bytes, 12)) {
      SCOPED_TRACE(cut);
      ByteVec f(j.bytes.begin(), j.bytes.begin() + static_cast<long>(cut));
      const ByteVec tail = RandomBytes(j.bytes.size(), static_cast<uint32_t>(cut));
      f.insert(f.end(), tail.begin(), tail.end());
      JpegScan s;
      ASSERT_EQ(Feed(s, f, 4096), Status::kBroken);
      // Not before the cut (by more than the decoder's few bytes of lookahead)...
      EXPECT_GE(s.brokenOffset() + 8, cut);
      // ...and soon after it where every code is decoded (a progressive refinement scan is
      // checked by its markers only).
      if (!j.progressive) {
        EXPECT_LE(s.brokenOffset(), cut + kMaxDelay);
      }
      // Random data is no stream that ends (where every code is decoded).
      if (!j.progressive) {
        EXPECT_FALSE(s.endedEarly());
      }
    }
  }
}

// The file with a stretch of its entropy-coded data left out: where the decode gets back in
// step after the gap (Huffman codes fall into step again), it runs on to the end marker,
// which comes too early: a tail with blocks missing before it, told apart from a fault.
TEST(JpegScan, ATailWithBlocksMissingEndsEarly) {
  NEED_FILES();
  int reachedTheEnd = 0;
  for (const Jpeg& j : Files()) {
    if (j.progressive) continue;
    SCOPED_TRACE(j.name);
    const size_t n = j.bytes.size();
    for (size_t k = 2; k < 8; ++k) {
      ByteVec f(j.bytes.begin(), j.bytes.begin() + static_cast<long>(n * k / 10));
      f.insert(f.end(), j.bytes.begin() + static_cast<long>(n * k / 10 + 4096), j.bytes.end());
      JpegScan s;
      ASSERT_EQ(Feed(s, f, 4096), Status::kBroken);
      if (s.brokenOffset() + 16 >= f.size()) {
        ++reachedTheEnd;
        EXPECT_TRUE(s.endedEarly());
      } else {
        EXPECT_FALSE(s.endedEarly());
      }
    }
  }
  EXPECT_GT(reachedTheEnd, 0);
}

TEST(JpegScan, AnotherJpegsDataInTheMiddleIsTold) {
  NEED_FILES();
  // The file's middle replaced by the entropy-coded data of another: with restart markers the
  // next one that comes (of the file's own, after the foreign bytes) tells; without, the MCU
  // count at the end of the image at the latest.
  const struct {
    const char* file;
    const char* foreign;
  } pairs[] = {{"rst_rows.jpg", "base_444.jpg"},    {"rst_blocks_odd.jpg", "grey.jpg"},
               {"grey_rst.jpg", "base_420.jpg"},    {"base_420.jpg", "grey.jpg"},
               {"base_444.jpg", "ffmpeg_420.jpg"},  {"im_420.jpg", "optimized_444.jpg"},
               {"progressive.jpg", "base_420.jpg"}, {"base_422_odd.jpg", "progressive.jpg"}};
  int checked = 0;
  for (const auto& pr : pairs) {
    const Jpeg* a = File(pr.file);
    const Jpeg* b = File(pr.foreign);
    if (!a || !b) continue;
    SCOPED_TRACE(std::string(pr.file) + " with " + pr.foreign);
    // A progressive file's refinement scans are checked by their markers only: its middle is
    // taken from its first scan, whose codes are decoded.
    const uint64_t at =
        a->progressive ? (ScanStart(a->bytes) + kS - 1) / kS * kS : Cuts(a->bytes, 3)[1];
    const uint64_t from = (ScanStart(b->bytes) + kS - 1) / kS * kS + 4 * kS;
    const uint64_t len = (a->progressive ? 1 : 8) * kS;
    ASSERT_LT(from + len, b->bytes.size());
    ASSERT_LT(at + len, a->bytes.size());
    ByteVec f(a->bytes.begin(), a->bytes.begin() + static_cast<long>(at));
    f.insert(f.end(), b->bytes.begin() + static_cast<long>(from),
             b->bytes.begin() + static_cast<long>(from + len));
    f.insert(f.end(), a->bytes.begin() + static_cast<long>(at + len), a->bytes.end());
    JpegScan s;
    ASSERT_EQ(Feed(s, f), Status::kBroken);
    EXPECT_GE(s.brokenOffset() + 8, at);
    uint64_t told = f.size() - 2;  // the end-of-image marker
    if (a->restarts && !a->progressive) {
      for (size_t i = at; i + 1 < f.size(); ++i) {
        if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) {
          told = i;
          break;
        }
      }
    }
    EXPECT_LE(s.brokenOffset(), told);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(JpegScan, ASnapshotTestsAContinuationAndLeavesTheOriginalAlone) {
  NEED_FILES();
  const ByteVec noise = RandomBytes(64 * 1024, 99);
  for (const Jpeg& j : Files()) {
    SCOPED_TRACE(j.name);
    // Cuts in the entropy data and a few in the headers (between the scans of a progressive
    // file the tables change: the snapshot keeps its own).
    std::vector<uint64_t> cuts = Cuts(j.bytes, 6);
    for (uint64_t c : {uint64_t{1}, uint64_t{100}, ScanStart(j.bytes) - 1}) cuts.push_back(c);
    for (uint64_t cut : cuts) {
      SCOPED_TRACE(cut);
      JpegScan original;
      ASSERT_EQ(Feed(original, j.bytes.data(), cut, 4096), Status::kMore);
      const JpegScan snapshot = original;

      JpegScan wrong = snapshot;
      EXPECT_EQ(Feed(wrong, noise), Status::kBroken);

      JpegScan right = snapshot;
      ASSERT_EQ(Feed(right, j.bytes.data() + cut, j.bytes.size() - cut, 777), Status::kEnd);
      EXPECT_EQ(right.endOffset(), j.bytes.size());

      EXPECT_EQ(original.status(), Status::kMore);
      EXPECT_EQ(original.offset(), cut);
      ASSERT_EQ(Feed(original, j.bytes.data() + cut, j.bytes.size() - cut, 1 << 20), Status::kEnd);
      EXPECT_EQ(original.endOffset(), j.bytes.size());
    }
  }
}

// --- Joins ------------------------------------------------------------------------------
// Pictures that share every table, as a camera's photos do (tests/fixtures/make_join_jpegs.sh):
// another's data decodes after a cut without a fault for long, so only the picture can tell.

using Continuity = JpegScan::Continuity;

std::vector<ByteVec> JoinFiles() {
  std::vector<ByteVec> v;
  const auto dir = test::FixtureDir() / "join";
  if (!std::filesystem::exists(dir)) return v;
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".jpg") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) v.push_back(test::ReadWholeFile(p));
  return v;
}

// The snapshot at `cut`, marked as a join and fed `n` bytes at `p` (in 4 KiB pieces) until it
// tells.
JpegScan Joined(const JpegScan& at, const uint8_t* p, size_t n) {
  JpegScan s = at;
  s.markJoin();
  for (size_t off = 0;
       off < n && s.status() == Status::kMore && s.joinContinuity() == Continuity::kUndecided;
       off += 4096)
    s.feed(p + off, std::min<size_t>(4096, n - off));
  return s;
}

TEST(JpegScanJoin, TheFilesOwnDataGoesOnItsPictureAndAnothersDoesNot) {
  const std::vector<ByteVec> files = JoinFiles();
  if (files.size() < 2) GTEST_SKIP() << "join fixtures not made (ImageMagick missing?)";
  int decoys = 0, told = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const ByteVec& f = files[i];
    const ByteVec& other = files[(i + 1) % files.size()];
    const std::vector<uint64_t> otherCuts = Cuts(other, 16);
    const std::vector<uint64_t> cuts = Cuts(f, 16);
    for (size_t c = 0; c < cuts.size(); ++c) {
      const uint64_t cut = cuts[c];
      SCOPED_TRACE(testing::Message() << "file " << i << " cut " << cut);
      JpegScan at;
      ASSERT_EQ(Feed(at, f.data(), cut, 4096), Status::kMore);

      // A false reject loses the file: the file's own bytes must go on, to its end.
      JpegScan right = Joined(at, f.data() + cut, f.size() - cut);
      EXPECT_EQ(right.joinContinuity(), Continuity::kPlausible);
      ASSERT_EQ(Feed(right, f.data() + right.offset(), f.size() - right.offset(), 4096),
                Status::kEnd);
      EXPECT_EQ(right.endOffset(), f.size());

      // Another picture's data from one of its clusters.
      const uint64_t from = otherCuts[(c * 5) % otherCuts.size()];
      const JpegScan wrong = Joined(at, other.data() + from, other.size() - from);
      ++decoys;
      if (wrong.status() == Status::kBroken || wrong.joinContinuity() == Continuity::kImplausible)
        ++told;
    }
  }
  // A smooth stretch of one picture under a smooth stretch of another may pass (bench/jpeg_join
  // measures the rate: some 1 % on photo-like pictures); without the pictures' judgement most
  // of them would.
  EXPECT_GE(told * 10, decoys * 9) << told << " of " << decoys << " told";
}

TEST(JpegScanJoin, AJoinIsJudgedOnTheMarkedCopyOnlyAndWhereDcValuesAreDecoded) {
  const std::vector<ByteVec> files = JoinFiles();
  if (files.size() < 2) GTEST_SKIP() << "join fixtures not made (ImageMagick missing?)";
  const ByteVec& f = files[0];
  const ByteVec& other = files[1];
  const uint64_t cut = Cuts(f, 3)[1];
  JpegScan original;
  ASSERT_EQ(Feed(original, f.data(), cut, 4096), Status::kMore);
  // Another picture's data from one of its clusters that its codes alone let pass (most do:
  // the tables are the same), told by the picture it makes.
  JpegScan wrong;
  bool found = false;
  for (const uint64_t from : Cuts(other, 16)) {
    wrong = Joined(original, other.data() + from, other.size() - from);
    if (wrong.status() == Status::kMore && wrong.joinContinuity() == Continuity::kImplausible) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found) << "no decoy of another picture was told by its picture";

  // Moving the join to later in the file's own data measures from there.
  JpegScan moved = wrong;
  moved.markJoin();
  EXPECT_EQ(moved.joinContinuity(), Continuity::kUndecided);

  // The original, never marked, reads the file to its end with no verdict.
  EXPECT_EQ(original.joinContinuity(), Continuity::kUndecided);
  ASSERT_EQ(Feed(original, f.data() + cut, f.size() - cut, 1000), Status::kEnd);
  EXPECT_EQ(original.joinContinuity(), Continuity::kUndecided);

  // A join in the headers, or in a progressive file's AC scans, is not judged.
  NEED_FILES();
  const Jpeg* prog = File("progressive.jpg");
  ASSERT_NE(prog, nullptr);
  for (const uint64_t at : {uint64_t{100}, uint64_t{prog->bytes.size() * 3 / 4}}) {
    SCOPED_TRACE(at);
    JpegScan s;
    ASSERT_EQ(Feed(s, prog->bytes.data(), at, 4096), Status::kMore);
    s.markJoin();
    ASSERT_EQ(Feed(s, prog->bytes.data() + at, prog->bytes.size() - at, 4096), Status::kEnd);
    EXPECT_EQ(s.joinContinuity(), Continuity::kUndecided);
  }
}

// --- The walk ----------------------------------------------------------------------------

carving::Walk WalkOf(const ByteVec& disk) {
  SectorReader reader = test::MemoryReader(disk);
  CarveContext ctx;
  ctx.source = &reader;
  ctx.sectorSize = kS;
  ctx.totalToScan = reader.totalSectors();
  const Bytes first(disk.data(), std::min(disk.size(), kS));
  return carving::WalkJpeg(ctx, first, 1ull << 30);
}

TEST(JpegWalk, WholeFilesEndAndCutOnesKeepTheirValidSectors) {
  NEED_FILES();
  for (const Jpeg& j : Files()) {
    SCOPED_TRACE(j.name);
    ByteVec disk = j.bytes;
    const ByteVec tail = RandomBytes(5000, 3);
    disk.insert(disk.end(), tail.begin(), tail.end());
    const carving::Walk whole = WalkOf(disk);
    EXPECT_EQ(whole.end, carving::WalkEnd::kEnd);
    EXPECT_EQ(whole.length, j.bytes.size());

    for (uint64_t cut : Cuts(j.bytes, 4)) {
      SCOPED_TRACE(cut);
      ByteVec d(j.bytes.begin(), j.bytes.begin() + static_cast<long>(cut));
      const ByteVec r = RandomBytes(64 * 1024, static_cast<uint32_t>(cut));
      d.insert(d.end(), r.begin(), r.end());
      const carving::Walk w = WalkOf(d);
      ASSERT_EQ(w.end, carving::WalkEnd::kBroken);
      EXPECT_EQ(w.length % kS, 0u);
      EXPECT_GE(w.length, cut - kS);  // a code begun before the cut may be where it is told
      if (!j.progressive) {
        EXPECT_LE(w.length, cut + kMaxDelay);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
