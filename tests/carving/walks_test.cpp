// SPDX-License-Identifier: GPL-3.0-or-later
// Structure walks on real files (tests/fixtures/make_carving.sh) that are damaged on the disk:
// cut short and followed by random bytes, with a byte changed inside, or running into the
// next file. A broken structure is cut at its last valid point and marked as not matching
// its signature, or dropped when nothing of it holds up.
#include <gtest/gtest.h>

#include <cstdio>
#include <zlib.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <tuple>

#include "carving/layout_check.h"
#include "carving/signature_catalogue.h"
#include "carving/sound_prefix.h"
#include "carving/text_carving.h"
#include "carving/types.h"
#include "carving_test_util.h"
#include "core/result_codes.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using namespace carving;
using test::ByteVec;
constexpr size_t kS = 512;

ByteVec RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  ByteVec b(n);
  for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// `file` at sector 0 of a disk, followed by `tail` random bytes (then whole random sectors).
ByteVec OnDisk(const ByteVec& file, size_t tail, uint32_t seed = 7) {
  ByteVec d = file;
  const ByteVec r = RandomBytes(tail + (kS - (file.size() + tail) % kS) + 4 * kS, seed);
  d.insert(d.end(), r.begin(), r.end());
  return d;
}

struct Carved {
  int32_t rc = 0;
  CarvedFile out;
};

// Classifies sector 0. The sweep offers the rest of its chunk with the sector (`span`
// sectors); the answer must be the same as for the sector alone.
Carved CarveAt0(const ByteVec& disk, size_t span = 1) {
  SectorReader reader = test::MemoryReader(disk);
  CarveContext ctx;
  ClassifyRequest req;
  req.source = &reader;
  req.total = reader.totalSectors();
  Carved c;
  ByteVec first(disk.begin(), disk.begin() + static_cast<long>(std::min(disk.size(), span * kS)));
  c.rc = classifySector(ctx, Bytes(first), req, c.out);
  return c;
}

// A gzip member as zlib writes it at `level` (extra flags 0 at the default level).
ByteVec Gzip(std::string_view text, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  ByteVec out(text.size() + 1024);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

ByteVec FixtureFile(const char* name) {
  const auto p = test::FixtureDir() / "carving" / "files" / name;
  if (!std::filesystem::exists(p)) return {};
  return test::ReadWholeFile(p);
}

// Offset of the first PNG chunk of the given type.
size_t PngChunk(const ByteVec& png, std::string_view type) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(Bytes(png), at);
    if (std::string_view(reinterpret_cast<const char*>(png.data() + at + 4), 4) == type)
      return at;
    at += 12 + len;
  }
  return 0;
}

TEST(Walks, WholeFilesEndExactlyWhateverFollows) {
  const char* files[] = {"photo.jpg",  "pic.png",     "anim.gif",   "img.tif",    "img.psd",
                         "clip.mp4",   "clip.mov",    "clip.3gp",   "clip.mkv",   "clip.flv",
                         "clip.mpeg",  "song.mp3",    "data.db",    "numbers.gz", "archive.zip",
                         "stream.zip", "report.docx", "archive.7z", "doc.pdf",    "notes.txt",
                         "data.json",  "sound.wav"};
  int checked = 0;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const ByteVec file = FixtureFile(name);
    if (file.empty()) continue;
    // Several tails: none, a few bytes, and past the end of the sector.
    for (size_t tail : {size_t{0}, size_t{3}, size_t{700}}) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        const Carved c = CarveAt0(OnDisk(file, tail, seed));
        ASSERT_EQ(c.rc, kOk) << "tail " << tail;
        EXPECT_EQ(c.out.length, file.size()) << "tail " << tail << " seed " << seed;
        EXPECT_TRUE(c.out.intact);
      }
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "carving fixture not made";
}

TEST(Walks, GzipAtEveryLevelEndsAtItsTrailer) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of a carved text\n";
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const ByteVec gz = Gzip(text, level);
    const Carved c = CarveAt0(OnDisk(gz, 100), 16);
    ASSERT_EQ(c.rc, kOk);
    EXPECT_EQ(c.out.type, kTypeGzip);
    EXPECT_EQ(c.out.length, gz.size());
    // Two members back to back are one file.
    ByteVec two = gz;
    two.insert(two.end(), gz.begin(), gz.end());
    EXPECT_EQ(CarveAt0(OnDisk(two, 3)).out.length, two.size());
  }
}

TEST(Walks, TruncatedFilesAreMarkedOrDropped) {
  // Formats whose structure tells a cut: chunk CRCs, block chains, the entropy-coded scan,
  // the deflate stream and its CRC, tag back-pointers, the archive header's CRC.
  const char* files[] = {"pic.png", "anim.gif", "photo.jpg", "numbers.gz", "clip.flv",
                         "archive.7z"};
  int checked = 0;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const ByteVec file = FixtureFile(name);
    if (file.empty()) continue;
    ByteVec cut(file.begin(), file.begin() + static_cast<long>(file.size() * 6 / 10));
    const Carved c = CarveAt0(OnDisk(cut, 0, 11));
    if (c.rc == kInvalidParameter) {
      ++checked;
      continue;  // dropped
    }
    ASSERT_EQ(c.rc, kOk);
    EXPECT_FALSE(c.out.intact);
    EXPECT_NE(c.out.length, file.size());
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "carving fixture not made";
}

// A WAVE file's sizes hold whatever lies in its data: its samples, as sound goes on, tell
// where bytes of other data begin.
TEST(Walks, PcmSoundRunningIntoOtherDataIsCutThere) {
  const ByteVec file = FixtureFile("sound.wav");
  if (file.empty()) GTEST_SKIP() << "carving fixture not made";
  for (const size_t cut : {size_t{2048}, file.size() * 6 / 10 / kS * kS}) {
    SCOPED_TRACE(cut);
    ByteVec disk(file.begin(), file.begin() + static_cast<long>(cut));
    const ByteVec noise = RandomBytes(file.size(), static_cast<uint32_t>(cut));
    disk.insert(disk.end(), noise.begin(), noise.end());
    const Carved c = CarveAt0(OnDisk(disk, 0));
    ASSERT_EQ(c.rc, kOk);
    EXPECT_FALSE(c.out.intact);
    EXPECT_EQ(c.out.length, cut);
  }
}

// A TIFF whose directory comes after its image data, cut before the directory: where its
// offset points lie other bytes, which are no directory; the header's sector is kept.
TEST(Walks, TiffCutBeforeItsDirectoryKeepsItsFirstSector) {
  const ByteVec file = FixtureFile("img.tif");
  if (file.empty()) GTEST_SKIP() << "carving fixture not made";
  const uint32_t ifd = le32(Bytes(file), 4);
  ASSERT_GT(ifd, 2 * kS) << "the fixture's directory follows its data";
  ByteVec disk(file.begin(), file.begin() + static_cast<long>(kS));
  const ByteVec other = RandomBytes(file.size(), 5);
  disk.insert(disk.end(), other.begin(), other.end());
  const Carved c = CarveAt0(OnDisk(disk, 0));
  ASSERT_EQ(c.rc, kOk);
  EXPECT_FALSE(c.out.intact);
  EXPECT_EQ(c.out.length, kS);
}

TEST(Walks, PngWithAFailingCrcIsCutBeforeTheBadChunk) {
  const ByteVec png = FixtureFile("pic.png");
  if (png.empty()) GTEST_SKIP() << "carving fixture not made";
  const size_t idat = PngChunk(png, "IDAT");
  ASSERT_GT(idat, 8u);
  ByteVec bad = png;
  bad[idat + 8 + 5] ^= 0x40;  // a data byte of the first image chunk
  const Carved c = CarveAt0(OnDisk(bad, 100));
  ASSERT_EQ(c.rc, kOk);
  EXPECT_FALSE(c.out.intact);
  EXPECT_EQ(c.out.length, idat);

  ByteVec badHeader = png;
  badHeader[8 + 8 + 2] ^= 0x01;  // inside IHDR: nothing valid remains
  EXPECT_EQ(CarveAt0(OnDisk(badHeader, 100)).rc, kInvalidParameter);
}

TEST(Walks, DamagedDeflateStreamIsDropped) {
  const ByteVec gz = FixtureFile("numbers.gz");
  if (gz.empty()) GTEST_SKIP() << "carving fixture not made";
  ByteVec bad = gz;
  bad[gz.size() / 2] ^= 0x10;
  EXPECT_EQ(CarveAt0(OnDisk(bad, 100)).rc, kInvalidParameter);
}

TEST(Walks, JpegScanRunningIntoTheNextFileIsCutThere) {
  const ByteVec jpg = FixtureFile("photo.jpg");
  const ByteVec png = FixtureFile("pic.png");
  if (jpg.empty() || png.empty()) GTEST_SKIP() << "carving fixture not made";
  // The JPEG's sectors up to the middle of its scan, then a PNG from the next sector on.
  const size_t keep = (jpg.size() / 2) / kS * kS;
  ByteVec d(jpg.begin(), jpg.begin() + static_cast<long>(keep));
  d.insert(d.end(), png.begin(), png.end());
  d.resize(d.size() + 4 * kS, 0);
  const Carved c = CarveAt0(d);
  ASSERT_EQ(c.rc, kOk);
  EXPECT_FALSE(c.out.intact);
  EXPECT_LE(c.out.length, keep);
}

TEST(Walks, ThumbnailEndInsideTheExifSegmentDoesNotEndTheJpeg) {
  // An Exif JPEG whose APP1 segment holds a whole thumbnail (with its own FF D9) at once.
  ByteVec thumb = {0xFF, 0xD8, 0xFF, 0xD9};
  ByteVec app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), thumb.begin(), thumb.end());
  app1[2] = static_cast<uint8_t>((app1.size() - 2) >> 8);
  app1[3] = static_cast<uint8_t>(app1.size() - 2);
  ByteVec f = {0xFF, 0xD8};
  f.insert(f.end(), app1.begin(), app1.end());
  const ByteVec body = {0xFF, 0xC0, 0, 0x0B, 8, 0, 1, 0, 1, 1, 1, 0x11, 0,
                        0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0};
  f.insert(f.end(), body.begin(), body.end());
  const ByteVec scan = RandomBytes(3000, 5);
  for (uint8_t c : scan) {
    f.push_back(c);
    if (c == 0xFF) f.push_back(0);  // byte stuffing
  }
  f.push_back(0xFF);
  f.push_back(0xD9);
  const Carved c = CarveAt0(OnDisk(f, 50));
  ASSERT_EQ(c.rc, kOk);
  EXPECT_EQ(c.out.type, kTypeJpeg);
  EXPECT_EQ(c.out.length, f.size());
  EXPECT_TRUE(c.out.intact);
}

ByteVec WalkFile(const char* name) {
  const auto p = test::FixtureDir() / "walks" / name;
  if (!std::filesystem::exists(p)) return {};
  return test::ReadWholeFile(p);
}

// A file read in two pieces, as the fragment search reads one: its first `cut` bytes, then a
// piece from elsewhere on the disk. With the file's own rest there it must end exactly; with
// random bytes or another file's there, a walk that can check joins breaks within two clusters
// below the cut (no later than the cut), and never ends.
TEST(Walks, PiecesBreakAtTheCutAndEndWhenJoinedRight) {
  struct Case {
    const char* name;
    int type;
    bool checksJoins;  // breaks near the cut on foreign bytes
  };
  // PCM samples and media boxes hold data no walk checks: a WAV or MP4 cut inside it may be
  // taken whole with other bytes after the cut. A PDF cut before its cross-reference table
  // gives no answer at all.
  const Case cases[] = {
      {"members.zip", kTypeZip, true}, {"streamed.zip", kTypeZip, true},
      {"stored.zip", kTypeZip, true},  {"pages.pdf", kTypePdf, false},
      {"clip.avi", kTypeAvi, true},    {"tone.wav", kTypeWav, false},
      {"clip.mp4", kTypeMp4, false},   {"clip.mov", kTypeMov, false},
      {"pages.db", kTypeSqlite, true}, {"song.mp3", kTypeMp3, true},
  };
  const ByteVec other = FixtureFile("photo.jpg");
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec file = WalkFile(c.name);
    if (file.empty() || other.empty()) continue;
    for (const uint64_t cluster : {uint64_t{512}, uint64_t{4096}}) {
      SCOPED_TRACE(cluster);
      // The file, then (a cluster apart each) its own rest, random bytes, another file.
      const uint64_t padded = (file.size() + cluster - 1) / cluster * cluster + cluster;
      if (file.size() < 4 * cluster) continue;
      const uint64_t cut = file.size() / 2 / cluster * cluster;
      const ByteVec random = RandomBytes(file.size() + 65536, 3);
      ByteVec disk(file.begin(), file.end());
      disk.resize(padded, 0);
      const uint64_t restAt = disk.size();
      disk.insert(disk.end(), file.begin() + static_cast<long>(cut), file.end());
      disk.resize((disk.size() + cluster - 1) / cluster * cluster + cluster, 0);
      const uint64_t randomAt = disk.size();
      disk.insert(disk.end(), random.begin(), random.end());
      disk.resize((disk.size() + cluster - 1) / cluster * cluster, 0);
      const uint64_t otherAt = disk.size();
      disk.insert(disk.end(), other.begin(), other.end());
      disk.resize(disk.size() + 65536, 0);
      SectorReader reader = test::MemoryReader(disk);
      auto check = [&](uint64_t at, uint64_t len) {
        return CheckLayout(reader, kS, c.type, {{0, cut}, {at, len}}, nullptr, nullptr);
      };
      const LayoutCheck whole = check(restAt, file.size() - cut + 2 * cluster);
      EXPECT_EQ(whole.verdict, Layout::kWhole);
      EXPECT_EQ(whole.validBytes, file.size());
      for (const auto& [what, at, len] :
           {std::tuple{"random", randomAt, uint64_t{random.size()}},
            std::tuple{"another file", otherAt, uint64_t{other.size() + 65536}}}) {
        SCOPED_TRACE(what);
        if (!c.checksJoins) continue;
        const LayoutCheck r = check(at, len);
        EXPECT_EQ(r.verdict, Layout::kBroken);
        EXPECT_LE(r.validBytes, cut);
        if (c.type == kTypeZip) {
          // An archive breaks at the start of the member that holds the cut.
          const std::string_view local = "PK\x03\x04";
          auto header = [&](uint64_t from) {
            return std::search(file.begin() + static_cast<long>(from), file.end(), local.begin(),
                               local.end()) -
                   file.begin();
          };
          EXPECT_EQ(static_cast<uint64_t>(header(r.validBytes)), r.validBytes);
          EXPECT_GE(static_cast<uint64_t>(header(r.validBytes + 1)), cut);
        } else if (c.type == kTypeSqlite && cut % 4096 == 0) {
          // Each page's cells lie at its end and are checked: a cut between pages is told
          // where it is (the fixture's pages are of 4 KiB).
          EXPECT_EQ(r.validBytes, cut);
        } else {
          EXPECT_GE(r.validBytes + 2 * cluster, cut);
        }
      }
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "walk fixture not made";
}

TEST(TextCarving, KindsByContent) {
  struct Case {
    std::string_view text;
    carving::TextKind kind;
  };
  const Case cases[] = {
      {"<!DOCTYPE html>\n<html><body>x</body></html>\n", carving::kTextHtml},
      {"  <HTML><head></head></HTML>", carving::kTextHtml},
      {"<?xml version=\"1.0\"?>\n<a><b/></a>\n", carving::kTextXml},
      {"<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"></html>",
       carving::kTextHtml},
      {"{\"a\": [1, 2, 3]}", carving::kTextJson},
      {"[\n  1,\n  2\n]\n", carving::kTextJson},
      {"a,b,c\n1,2,3\n4,5,6\n", carving::kTextCsv},
      {"a,b\n1,2,3\n4,5\n", carving::kTextPlain},
      {"{curly prose, not JSON}\n", carving::kTextPlain},
      {"Dear reader,\nthis is text.\n", carving::kTextPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Bytes b(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(carving::ClassifyText(b), c.kind);
  }
}

TEST(TextCarving, SectorTest) {
  struct Case {
    const char* what;
    ByteVec sector;
    bool text;
  };
  auto of = [](std::string_view s) { return ByteVec(s.begin(), s.end()); };
  ByteVec repeated(kS, 'a');
  ByteVec withNul = repeated;
  withNul[100] = 0;
  ByteVec withControl = repeated;
  withControl[100] = 0x1B;
  ByteVec cutUtf8 = repeated;
  cutUtf8[kS - 1] = 0xE2;  // the first byte of a three-byte character, cut by the sector end
  const Case cases[] = {
      {"ASCII", repeated, true},
      {"UTF-8", of("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80\n"), true},
      {"a character cut by the sector end", cutUtf8, true},
      {"NUL", withNul, false},
      {"escape", withControl, false},
      {"a UTF-8 lead byte after a digit, not a letter", of("1\xC0\xAF"), false},
      {"surrogate", of("a\xED\xA0\x80"), false},
      {"stray continuation (no code-page sign either)", of("a\x81"), false},
      {"a Windows quote inside a word", of("don\x92t"), true},
      {"a code-page sign before a control byte", of("a \xA9\x01"), false},
      {"random", RandomBytes(kS, 9), false},
      {"zeros", ByteVec(kS, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(carving::IsTextSector(Bytes(c.sector)), c.text) << c.what;
}

TEST(TextCarving, ShortFilesInTheirOnlySector) {
  struct Case {
    const char* what;
    std::string text;
    ByteVec after;
    bool carved;
  };
  const Case cases[] = {
      {"zeros after", "A short note of one line.\n", ByteVec(kS, 0), true},
      {"slack after a last line", "id,name\n1,a.jpg\n2,b.jpg\n", {0x9C, 0x01, 0xFE}, true},
      {"slack after a text without a line end", "A line that runs on and on", {0x9C, 0x01}, false},
      {"too little text", "ab\n", ByteVec(kS, 0), false},
      {"a JSON document of one line", "{\"id\": 29, \"values\": [1,2,3]}\n", {0x15, 'I', 0xE9}, true},
      {"one line that is not JSON", "{id 29, values 1 2 3 and so on}\n", {0x15, 'I', 0xE9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec d(c.text.begin(), c.text.end());
    d.insert(d.end(), c.after.begin(), c.after.end());
    const ByteVec tail = RandomBytes(3 * kS, 4);
    d.resize(kS, 0x01);
    d.insert(d.end(), tail.begin(), tail.end());
    const Carved r = CarveAt0(d, 4);
    if (!c.carved) {
      EXPECT_EQ(r.rc, kInvalidParameter);
      continue;
    }
    ASSERT_EQ(r.rc, kOk);
    EXPECT_EQ(r.out.length, c.text.size());
  }
}

TEST(TextCarving, CodePageLettersInsideWords) {
  // "Grüße aus Köln" in Latin-1, then slack.
  const std::string text = "Gr\xFC\xDF" "e aus K\xF6ln, caf\xE9.\n" + std::string(600, 'z') + "\n";
  ByteVec d(text.begin(), text.end());
  d.push_back(0xE9);  // a high byte after a line end is slack, not a letter
  d.push_back('x');
  d.resize((d.size() / kS + 2) * kS, 0x01);
  const Carved r = CarveAt0(d);
  ASSERT_EQ(r.rc, kOk);
  EXPECT_EQ(r.out.length, text.size());
}

TEST(TextCarving, EndsAtTheFirstByteThatIsNotText) {
  struct Case {
    const char* what;
    std::string text;
    ByteVec after;
    size_t length;  // expected; 0 = the text's own length
  };
  const std::string page = "<html><body>" + std::string(600, 'x') + "</body></html>\n";
  const std::string json = "{\"k\": [" + std::string(600, '1') + "]}";
  std::string csv = "name,size;kind\n";
  for (int i = 0; i < 40; ++i) csv += "file" + std::to_string(i) + ".jpg," + std::to_string(1000 + i) + ";photo\n";
  const std::string prose = "Line one of a note\n" + std::string(600, 'y') + "\n";
  std::string xml = "<?xml version=\"1.0\"?>\n<list>\n";
  for (int i = 0; i < 20; ++i)
    xml += "  <c xml:lang=\"ja\">\xE8\xA8\xBC\xE6\x98\x8E\xE6\x9B\xB8</c> <c>Gr\xC3\xBC\xC3\x9F"
           "e \xF0\x9F\x98\x80</c>\n";
  xml += "</list>";
  const std::string greek = "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 " +
                            std::string(600, 'g') + " \xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5\n";
  // Latin-1 and Windows code-page signs between words and beside numbers.
  const std::string latin1 = "<html><head><title>Notes</title></head><body><p>Copyright \xA9 2004, "
                             "25 \xB0" "C, \xB1" "5 %, \xAB oui \xBB, don\x92t \x96 the end\x85 " +
                             std::string(600, 'z') + "</p></body></html>\n";
  const Case cases[] = {
      {"zeros after", prose, ByteVec(kS, 0), 0},
      {"code-page signs inside the text", latin1, {'a', 'b', 0x90}, 0},
      {"a page ends at its </html> though slack adds text and a '>'", page, {'r', '>', 0x87}, 0},
      {"... and at its </HTML>", "<HTML><BODY>" + std::string(600, 'x') + "</BODY></HTML>\r\n", {'r', '>', 0x87}, 0},
      {"markup after </html> is the page's own", page + "<!-- a -> b -->\n", {'a', 'b', 0x90}, 0},
      {"a short line of other columns after a CSV is slack", csv, {'\t', 'q', '\n', 0x01}, 0},
      {"a short last line of the same columns is the CSV's own", csv + "x,1;2\n", {0x01}, 0},
      {"binary after", prose, {0x01, 0x02}, 0},
      {"slack that looks like text for a few bytes", prose, {'q', 'Z', '#', 0x9C}, 0},
      {"slack with a space in it", prose, {'D', '/', ' ', 'x', 0x95}, 0},
      {"slack that starts with a line end", prose, {'\n', 0x1D}, 0},
      {"slack that starts with a line end and a few text bytes", prose, {'\n', '/', 'M', '8', 0xE4, '\r', 0x8D}, 0},
      {"slack that reads as code-page letters",
       prose, {'e', 0xAF, 'o', 0xB5, 'e', 0xE2, 0xDA, ')', 'x', 'y', 0x81}, 0},
      {"a cut UTF-8 character is not kept", prose, {0xE2, 0x82, 0x01}, 0},
      {"markup ends at its last '>'", page, {'a', 'b', 0x90}, 0},
      {"markup full of UTF-8 ends at its last '>'", xml, {'a', 'b', 0x90}, 0},
      {"a UTF-8 lead byte whose character does not go on", greek, {0xD0, 'x', 0x01}, 0},
      {"JSON ends at its closing bracket", json, {'a', '}', 0x90}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec d(c.text.begin(), c.text.end());
    d.insert(d.end(), c.after.begin(), c.after.end());
    d.resize((d.size() / kS + 2) * kS, 0x01);
    const Carved r = CarveAt0(d);
    ASSERT_EQ(r.rc, kOk);
    EXPECT_EQ(r.out.type, kTypeText);
    EXPECT_EQ(r.out.length, c.length ? c.length : c.text.size());
  }
}

// The line ends that decide where a text stops count wherever they fall in the text: an empty
// line before the slack's line end is the text's own only when the text has other empty lines.
TEST(TextCarving, LineEndsCountWhereverTheyFall) {
  for (size_t shift = 0; shift < 40; ++shift) {
    SCOPED_TRACE(shift);
    const std::string lead(shift, 'a');
    const std::string plain = lead + " first line\nsecond line of the note\n" + std::string(300, 'y') + "\n";
    const std::string spaced = lead + " first line\n\nafter an empty line\n" + std::string(300, 'y') + "\n";
    for (const auto& [text, length] : {std::pair{plain, plain.size()}, std::pair{spaced, spaced.size() + 1}}) {
      ByteVec d(text.begin(), text.end());
      d.push_back('\n');
      d.push_back(0x1D);
      d.resize((d.size() / kS + 2) * kS, 0x01);
      const Carved r = CarveAt0(d);
      ASSERT_EQ(r.rc, kOk);
      EXPECT_EQ(r.out.length, length);
    }
  }
}

// A sector of one character over and over (a 16 MiB filler of "v" on the sample card came
// back as a 16 MiB text file) starts no text; a short real text does.
TEST(TextCarving, FillerIsNoTextStart) {
  const ByteVec filler(kS, 'v');
  ByteVec pair(kS);
  for (size_t i = 0; i < kS; ++i) pair[i] = i % 2 ? '-' : '=';
  const std::string list = "Packing list\n- camera\n- charger\n- spare card\n";
  ByteVec text(kS, 0);
  std::copy(list.begin(), list.end(), text.begin());
  EXPECT_FALSE(IsTextStart(Bytes(filler)));
  EXPECT_FALSE(IsTextStart(Bytes(pair)));
  EXPECT_TRUE(IsTextStart(Bytes(text)));
  EXPECT_TRUE(IsTextSector(Bytes(filler))) << "inside a text file it is still text";
}

// A sector of a binary file that begins with a few words and a line end (a PDF's stream
// dictionary before its compressed data) starts no text; a text of some length whose last
// sector's slack holds old bytes does.
TEST(TextCarving, ShortLinesBeforeBinaryDataStartNoText) {
  const struct {
    std::string head;
    bool text;
  } cases[] = {
      {"\n>>\nstream\n", false},
      {"[{\"a\": 1}]\n", false},
      {"dobj\n361 0 obj\n<<\n/Length 1809      \n/Filter /FlateDecode\n>>\nstream\n", false},
      {" [0 652]\n/Size 652\n/W [1 3 1]\n/Root 649 0 R\n/Info 650 0 R\n", false},
      {"Packing list\n- camera\n- charger\n", true},
      {"{\"camera\": \"ready\", \"shots\": 12}\n", true},
  };
  for (const auto& c : cases) {
    ByteVec sector(kS);
    for (size_t i = 0; i < kS; ++i) sector[i] = static_cast<uint8_t>(i * 37 + 11) | 0x80;
    // (Compressed data often begins with bytes that pass as text in a code page.)
    const std::string after =
        "x\xDAmTMo\xE2"
        "0";
    std::copy(c.head.begin(), c.head.end(), sector.begin());
    std::copy(after.begin(), after.end(), sector.begin() + static_cast<long>(c.head.size()));
    sector[c.head.size() + after.size()] = 0x01;
    EXPECT_EQ(IsTextStart(Bytes(sector)), c.text) << c.head;
  }
}

// A text never runs into a FAT directory sector, though its first entry's name is text: the
// sweep steps over every sector a carve covers, and the folder's files would lose their names.
TEST(TextCarving, StopsAtAFolderSector) {
  test::ScratchDir dir("text-folder");
  const auto img = dir.path() / "v.img";
  std::string make = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 '" + img.string() +
                     "' 16384 >/dev/null";
  for (int n = 1; n <= 6; ++n) {
    const auto f = dir.path() / ("HOLIDAY" + std::to_string(n) + ".JPG");
    test::WriteWholeFile(f, ByteVec(100, 'x'));
    make += " && mcopy -i '" + img.string() + "' '" + f.string() + "' ::";
  }
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.fat or mtools is not available";
  const ByteVec volume = test::ReadWholeFile(img);
  // The folder's sector: its first entry's name is text ("HOLIDAY1JPG ").
  ByteVec folder;
  for (size_t at = 0; at + kS <= volume.size(); at += kS)
    if (std::memcmp(volume.data() + at, "HOLIDAY1JPG ", 12) == 0) {
      folder.assign(volume.begin() + static_cast<std::ptrdiff_t>(at),
                    volume.begin() + static_cast<std::ptrdiff_t>(at + kS));
      break;
    }
  ASSERT_EQ(folder.size(), kS);
  ASSERT_TRUE(IsFileSystemMetadata(Bytes(folder)));
  // Text up to the folder sector, whose entries begin with text-like names.
  std::string note;
  while (note.size() < 2 * kS) note += "A line of a note that goes on and on.\n";
  note.resize(2 * kS);
  ByteVec d(4 * kS, 0x01);
  std::copy(note.begin(), note.end(), d.begin());
  std::copy(folder.begin(), folder.end(), d.begin() + 2 * kS);
  const Carved r = CarveAt0(d);
  ASSERT_EQ(r.rc, kOk);
  EXPECT_EQ(r.out.length, 2 * kS) << "the text ends where the folder begins";
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

using namespace carving;

// A PDF whose cross-reference table is a compressed stream: the objects it lists must stand
// where it says, as in a table written out. Bytes put in between move those after them.
TEST(Walks, PdfCrossReferenceStreamIsFollowed) {
  const ByteVec file = WalkFile("xrefstream.pdf");
  if (file.empty()) GTEST_SKIP() << "walk fixture not made";
  {
    SectorReader reader = test::MemoryReader(OnDisk(file, 0));
    const LayoutCheck r = CheckLayout(reader, kS, kTypePdf, {{0, file.size() + kS}});
    EXPECT_EQ(r.verdict, Layout::kWhole);
    EXPECT_EQ(r.validBytes, file.size());
  }
  const size_t cut = 1024;
  ByteVec moved(file.begin(), file.begin() + static_cast<long>(cut));
  const ByteVec other = RandomBytes(kS, 5);
  moved.insert(moved.end(), other.begin(), other.end());
  moved.insert(moved.end(), file.begin() + static_cast<long>(cut), file.end());
  SectorReader reader = test::MemoryReader(OnDisk(moved, 0));
  const LayoutCheck r = CheckLayout(reader, kS, kTypePdf, {{0, moved.size() + kS}});
  EXPECT_EQ(r.verdict, Layout::kBroken);
  EXPECT_LE(r.validBytes, cut);
}

// A PDF cut before its end (a PDF ends with "%%EOF") breaks where its objects stop holding up,
// though nothing tells its end; one that holds a picture is not cut at the picture's header.
TEST(Walks, PdfWithoutItsEndBreaksWhereItsObjectsDo) {
  const ByteVec photo = FixtureFile("photo.jpg");
  if (photo.empty()) GTEST_SKIP() << "carving fixtures not made";
  // Two objects, the picture as the first one's stream, starting a sector as in many files.
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets{pdf.size()};
  std::string head = "1 0 obj\n<< /Type /XObject /Subtype /Image /Filter /DCTDecode /Length " +
                     std::to_string(photo.size()) + " >>\nstream\n";
  pdf += head;
  pdf.insert(pdf.size() - 8, kS - pdf.size() % kS, ' ');  // (spaces in the dictionary)
  const size_t pictureAt = pdf.size();
  pdf.append(photo.begin(), photo.end());
  pdf += "\nendstream\nendobj\n";
  offsets.push_back(pdf.size());
  pdf += "2 0 obj\n<< /Type /Catalog >>\nendobj\n";
  const size_t xref = pdf.size();
  pdf += "xref\n0 3\n0000000000 65535 f \n";
  for (const size_t o : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 3 /Root 2 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  ASSERT_EQ(pictureAt % kS, 0u);
  const ByteVec file(pdf.begin(), pdf.end());
  {
    SectorReader reader = test::MemoryReader(OnDisk(file, 0));
    // (The picture's header stops the search for the end: the rule's measure takes over.)
    const LayoutCheck r = CheckLayout(reader, kS, kTypePdf, {{0, file.size() + kS}});
    EXPECT_NE(r.verdict, Layout::kBroken) << r.validBytes;
  }
  // Cut inside the picture's stream: the first object no longer ends where its length says.
  const size_t cut = pictureAt + photo.size() / 2 / kS * kS;
  ByteVec disk(file.begin(), file.begin() + static_cast<long>(cut));
  const ByteVec tail = RandomBytes(64 * kS, 9);
  disk.insert(disk.end(), tail.begin(), tail.end());
  SectorReader reader = test::MemoryReader(disk);
  const LayoutCheck r = CheckLayout(reader, kS, kTypePdf, {{0, disk.size()}});
  EXPECT_EQ(r.verdict, Layout::kBroken);
  EXPECT_LE(r.validBytes, cut);
}

// A GIF cut inside its image data and followed by other bytes is broken, at the latest at the
// cut: its LZW codes and the count of its pixels are followed, not only its blocks' sizes
// (which any bytes pass).
TEST(Walks, GifCutInItsImageIsBroken) {
  const ByteVec file = FixtureFile("plasma.gif");
  if (file.empty()) GTEST_SKIP() << "carving fixtures not made";
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const size_t cut = file.size() * seed / 5 / kS * kS;
    SCOPED_TRACE(cut);
    ByteVec disk(file.begin(), file.begin() + static_cast<long>(cut));
    const ByteVec tail = RandomBytes(file.size() + 8 * kS, seed);
    disk.insert(disk.end(), tail.begin(), tail.end());
    SectorReader reader = test::MemoryReader(disk);
    const LayoutCheck r = CheckLayout(reader, kS, kTypeGif, {{0, disk.size()}});
    EXPECT_EQ(r.verdict, Layout::kBroken);
    EXPECT_LE(r.validBytes, cut);
  }
  SectorReader reader = test::MemoryReader(OnDisk(file, 0));
  EXPECT_EQ(CheckLayout(reader, kS, kTypeGif, {{0, file.size() + kS}}).verdict, Layout::kWhole);
}

// A compressed file cut by a gap keeps what decodes as its own: never a byte past the cut,
// and for a cut deep inside a long checksummed block, more than the checksums alone give.
TEST(SoundPrefix, CompressedFilesCutShortKeepTheirOwnBytesOnly) {
  struct Case {
    const char* name;
    int type;
    // The part of the cut a well-formed text tells (0: none but the checksums).
    uint64_t told;
  } cases[] = {{"pic.png", kTypePng, 0},     {"report.docx", kTypeDocx, 0},
               {"archive.zip", kTypeZip, 0}, {"paper.docx", kTypeDocx, 2048},
               {"words.docx", kTypeDocx, 0}, {"plasma.gif", kTypeGif, 0}};
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec file = FixtureFile(c.name);
    if (file.empty()) continue;
    ++checked;
    // Whole, followed by random bytes: its own length at least, cut to the sector above it.
    {
      const ByteVec disk = OnDisk(file, 0);
      SectorReader reader = test::MemoryReader(disk);
      EXPECT_GE(SoundPrefix(reader, 0, disk.size(), c.type, kS) + kS, file.size());
    }
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      const size_t cut = file.size() * seed / 7 / kS * kS;
      if (cut == 0) continue;
      SCOPED_TRACE(cut);
      ByteVec disk(file.begin(), file.begin() + static_cast<long>(cut));
      const ByteVec tail = RandomBytes(file.size() + 8 * kS, seed);
      disk.insert(disk.end(), tail.begin(), tail.end());
      SectorReader reader = test::MemoryReader(disk);
      const uint64_t sound = SoundPrefix(reader, 0, disk.size(), c.type, kS);
      EXPECT_LE(sound, cut);
      // (A document of words alone gives random bytes decoded as more of its words: only its
      // checksums can tell, and what is kept ends before the part that holds the cut.)
      if (c.told) {
        EXPECT_GE(sound + c.told, cut);
      }
    }
  }
  if (checked == 0) GTEST_SKIP() << "carving fixtures not made";
  // Other types are not decoded here.
  const ByteVec some = RandomBytes(4 * kS, 1);
  SectorReader reader = test::MemoryReader(some);
  EXPECT_EQ(SoundPrefix(reader, 0, some.size(), kTypeJpeg, kS), 0u);
}

}  // namespace
}  // namespace kestrune
