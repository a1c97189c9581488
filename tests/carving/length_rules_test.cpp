// SPDX-License-Identifier: GPL-3.0-or-later
// Length rules of carved files: header rules, marker scans, the scan frame's boundaries,
// maxima, progress and cancellation, compound files, transport streams and MIDI tracks.
#include <gtest/gtest.h>

#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "carving_test_util.h"
#include "core/result_codes.h"

namespace kestrune {
namespace {

using namespace carving;
using test::ByteVec;
using test::Put;
using test::PutBe32;
using test::PutLe16;
using test::PutLe32;
using test::Raw;

#define R(lit) Raw(lit, sizeof(lit) - 1)

constexpr size_t kS = 512;
const std::string_view kJpegHead = R("\xFF\xD8\xFF\xE0\0\x10JFIF\0");
const std::string_view kPngSector = R("\x89PNG\r\n\x1A\n");
const std::string_view kFatBoot = R("\xEB\x3C\x90MSDOS5.0");

// A disk of `sectors` sectors filled with a non-zero pattern that no detector accepts.
ByteVec Filled(size_t sectors) {
  ByteVec d(sectors * kS);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x11 + (i * 7) % 13);
  return d;
}

struct Progress {
  int calls = 0;
  int cancelAt = -1;  // answer kCancelled on this call (1-based)
  static int32_t Call(void* user, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t,
                      uint32_t) {
    auto* p = static_cast<Progress*>(user);
    ++p->calls;
    return p->calls == p->cancelAt ? kCancelled : 0;
  }
};

struct Carve {
  SectorReader reader;
  CarveContext ctx;
  Progress progress;
  CarvedFile out;
  int32_t rc = 0;

  explicit Carve(ByteVec disk, uint64_t at = 0, int cancelAt = -1) {
    reader = test::MemoryReader(disk);
    progress.cancelAt = cancelAt;
    ctx.progress = Progress::Call;
    ctx.progressUser = &progress;
    ClassifyRequest req;
    req.source = &reader;
    req.sectorNumber = at;
    req.total = reader.totalSectors();
    rc = classifySector(ctx, Bytes(disk.data() + at * kS, kS), req, out);
  }
};

// The rule as written for a type, run directly: what a structure walk hands over to when it
// cannot tell where the file ends (the synthetic files here carry only the markers).
struct ByRule {
  SectorReader reader;
  CarveContext ctx;
  Progress progress;
  uint64_t length = 0;

  ByRule(ByteVec disk, MeasureFn rule, uint64_t maximum, uint64_t at = 0) {
    reader = test::MemoryReader(disk);
    ctx.progress = Progress::Call;
    ctx.progressUser = &progress;
    ctx.source = &reader;
    ctx.sectorSize = kS;
    ctx.startSector = ctx.currentSector = at;
    ctx.totalToScan = reader.totalSectors();
    length = rule(ctx, Bytes(disk.data() + at * kS, kS), maximum);
  }
};

constexpr uint64_t k128M = 128ull << 20;

TEST(LengthRules, HeaderRules) {
  struct Case {
    const char* what;
    ByteVec disk;
    int type;
    uint64_t length;
  };
  auto bmp = [](uint32_t size) {
    ByteVec d = Filled(4);
    std::fill(d.begin(), d.begin() + kS, 0);
    Put(d, 0, "BM");
    PutLe32(d, 2, size);
    PutLe32(d, 14, 40);
    return d;
  };
  // A RIFF file of `size` bytes after its first 8: a first chunk of 16 bytes (its data left
  // as the filler) and a second one holding the rest.
  auto riff = [](const char* form, const char* third, uint32_t size) {
    ByteVec d = Filled(12);
    std::fill(d.begin(), d.begin() + kS, 0);
    Put(d, 0, "RIFF");
    PutLe32(d, 4, size);
    Put(d, 8, form);
    Put(d, 12, third);
    PutLe32(d, 16, 16);
    if (std::string_view(third) == "LIST") {
      Put(d, 20, "hdrl");
      Put(d, 24, "JUNK");
      PutLe32(d, 28, 4);
    }
    Put(d, 36, "JUNK");
    PutLe32(d, 40, size - 36);
    return d;
  };
  auto zeros = [](std::string_view head) {
    ByteVec d(4 * kS, 0);
    Put(d, 0, head);
    return d;
  };
  ByteVec swf = zeros(R("FWS\x05"));
  PutLe32(swf, 4, 1234);
  ByteVec swfBig = zeros(R("FWS\x05"));
  PutLe32(swfBig, 4, 0x20000000);
  ByteVec cws = zeros(R("CWS\x0A"));
  PutLe32(cws, 4, 1234);
  ByteVec cab = zeros("MSCF");
  PutLe32(cab, 8, 4321);
  ByteVec asf = zeros(R("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"));
  Put(asf, 50, R("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65"));
  test::PutLe32(asf, 50 + 40, 777777);
  ByteVec asfBroadcast = asf;
  PutLe32(asfBroadcast, 50 + 88, 1);
  Case cases[] = {
      {"bmp", bmp(70000), kTypeBmp, 70000},
      {"bmp claiming 300 MB is cut to 128 MiB", bmp(300000000), kTypeBmp, 128ull << 20},
      {"wav", riff("WAVE", "fmt ", 1000), kTypeWav, 1008},
      {"avi", riff("AVI ", "LIST", 5000), kTypeAvi, 5008},
      {"riff size wraps in 32 bits", riff("WAVE", "fmt ", 0xFFFFFFFC), kTypeWav, 4},
      {"uncompressed swf", swf, kTypeSwf, 1234},
      {"uncompressed swf over 256 MiB", swfBig, kTypeSwf, 256ull << 20},
      {"compressed swf", cws, kTypeSwf, kS},
      {"cab", cab, kTypeCab, 4321},
      {"asf", asf, kTypeAsf, 777777},
      {"asf broadcast", asfBroadcast, kTypeAsf, kS},
  };
  for (auto& c : cases) {
    Carve k(c.disk);
    ASSERT_EQ(k.rc, kOk) << c.what;
    EXPECT_EQ(k.out.type, c.type) << c.what;
    EXPECT_EQ(k.out.length, c.length) << c.what;
  }
}

TEST(LengthRules, IconAndFontDirectories) {
  // 40 icon images: the directory (646 bytes) runs past the first sector.
  ByteVec ico(200 * kS, 0);
  Put(ico, 0, R("\0\0\1\0"));
  const uint32_t n = 40;
  PutLe16(ico, 4, n);
  uint32_t pos = 6 + 16 * n;
  for (uint32_t i = 0; i < n; ++i) {
    PutLe32(ico, 6 + 16 * i + 8, 1000 + i);
    PutLe32(ico, 6 + 16 * i + 12, pos);
    pos += 1000 + i;
  }
  {
    // Not recognised from the first sector (the directory does not fit in it) ...
    Carve k(ico);
    EXPECT_EQ(k.rc, kInvalidParameter);
    // ... but the rule reads on when asked.
    CarveContext ctx;
    SectorReader r = test::MemoryReader(ico);
    ctx.source = &r;
    EXPECT_EQ(MeasureIco(ctx, Bytes(ico.data(), kS), 0), pos);
  }
  ByteVec small(4 * kS, 0);
  Put(small, 0, R("\0\0\1\0\1\0"));
  PutLe32(small, 6 + 8, 3000);
  PutLe32(small, 6 + 12, 22);
  EXPECT_EQ(Carve(small).out.length, 3022u);

  ByteVec ttf(4 * kS, 0);
  Put(ttf, 0, R("\0\1\0\0\0\3\0\x20\0\1\0\x10"));
  const uint32_t tables[3][2] = {{60, 400}, {460, 5000}, {5460, 12}};
  for (int i = 0; i < 3; ++i) {
    Put(ttf, 12 + 16 * i, i == 0 ? "cmap" : i == 1 ? "glyf" : "head");
    PutBe32(ttf, 12 + 16 * i + 8, tables[i][0]);
    PutBe32(ttf, 12 + 16 * i + 12, tables[i][1]);
  }
  Put(ttf, 60, R("\0\1\0\0"));
  Carve k(ttf);
  EXPECT_EQ(k.out.type, kTypeTrueType);
  EXPECT_EQ(k.out.length, 5472u);
}

TEST(LengthRules, JpegEnds) {
  {
    // A clean end in the first sector: no scan.
    ByteVec d = Filled(8);
    std::fill(d.begin(), d.begin() + kS, 0);
    Put(d, 0, kJpegHead);
    Put(d, 300, R("\xFF\xD9"));
    ByRule k(d, MeasureJpeg, k128M);
    EXPECT_EQ(k.length, 302u);
    EXPECT_EQ(k.progress.calls, 0);
  }
  {
    // FF D9 followed by data in the first sector (a thumbnail) is scanned on; the last clean
    // end before the next file wins.
    ByteVec d = Filled(40);
    Put(d, 0, kJpegHead);
    Put(d, 300, R("\xFF\xD9"));
    const size_t end = 5 * kS + 100;
    Put(d, end - 2, R("\xFF\xD9"));
    std::fill(d.begin() + end, d.begin() + 6 * kS, 0);
    Put(d, 30 * kS, kPngSector);
    ByRule k(d, MeasureJpeg, k128M);
    EXPECT_EQ(k.length, end);
    // As a carve, the walk finds no frame or scan in these bytes and drops the candidate.
    EXPECT_EQ(Carve(d).rc, kInvalidParameter);
  }
  {
    // No end at all: the file runs to the FAT boot sector that follows it.
    ByteVec d = Filled(40);
    Put(d, 0, kJpegHead);
    Put(d, 10 * kS, kFatBoot);
    EXPECT_EQ(ByRule(d, MeasureJpeg, k128M).length, 10 * kS);
  }
  {
    // Near the end of the source the file keeps what is there.
    ByteVec d = Filled(7);
    Put(d, 0, kJpegHead);
    EXPECT_EQ(ByRule(d, MeasureJpeg, k128M).length, 7 * kS);
  }
}

TEST(LengthRules, GifTrailerInTheThirdChunkEndsIt) {
  ByteVec d = Filled(700);
  Put(d, 0, "GIF89a");
  // Chunks are 128 sectors from sector 1: the third one starts at sector 257.
  const size_t trailer = 300 * kS + 40;
  Put(d, trailer, R("\x00\x3B"));
  std::fill(d.begin() + trailer + 2, d.begin() + 301 * kS, 0);
  Put(d, 310 * kS, kPngSector);  // a boundary later in the same chunk
  ByRule k(d, MeasureGif, k128M);
  EXPECT_EQ(k.length, trailer + 2);
  // A trailer that lies beyond a boundary of its chunk is the next file's.
  Put(d, 290 * kS, kPngSector);
  EXPECT_EQ(ByRule(d, MeasureGif, k128M).length, 290 * kS);
}

TEST(LengthRules, PngAndPdfAndZipAndSevenZipEnds) {
  {
    ByteVec d = Filled(20);
    Put(d, 0, kPngSector);
    const size_t iend = 3 * kS + 500;
    Put(d, iend, R("IEND\xAE\x42\x60\x82"));
    std::fill(d.begin() + iend + 8, d.begin() + 4 * kS, 0);
    EXPECT_EQ(ByRule(d, MeasurePng, k128M).length, iend + 8);
  }
  {
    ByteVec d = Filled(20);
    Put(d, 0, "%PDF-1.4");
    Put(d, 2 * kS + 10, "trailer");
    Put(d, 2 * kS + 60, "%%EOF\n");
    EXPECT_EQ(Carve(d).out.length, 2 * kS + 66);
  }
  {
    ByteVec d = Filled(20);
    Put(d, 0, "%PDF-1.4");
    Put(d, 4 * kS + 10, "trailer");
    EXPECT_EQ(Carve(d).out.length, 4 * kS + 17);
  }
  {
    // A zip without an end record runs into the next recognisable file.
    ByteVec d = Filled(30);
    Put(d, 0, R("PK\3\4"));
    Put(d, 30, "a.txt");
    Put(d, 12 * kS, "%PDF-1.4");
    EXPECT_EQ(Carve(d).out.length, 12 * kS);
    Put(d, 5 * kS + 3, R("PK\5\6"));
    EXPECT_EQ(Carve(d).out.length, 5 * kS + 3 + 22);
    // The next file's end record is not taken for this one's.
    Put(d, 12 * kS + 100, R("PK\5\6"));
    EXPECT_EQ(Carve(d).out.length, 5 * kS + 3 + 22);
  }
  {
    ByteVec d = Filled(20);
    Put(d, 0, R("7z\xBC\xAF\x27\x1C"));
    Put(d, 3 * kS + 77, R("\x00\x07\x0B\x01\x00\x01\x23\x03\x01\x01\x05\x5D"));
    EXPECT_EQ(ByRule(d, Measure7z, 4ull << 30).length, 3 * kS + 77 + 27);
    // With the closing record's sizes readable, the length follows them: a one-byte unpack
    // size makes the archive end one byte earlier.
    Put(d, 3 * kS + 77 + 12, R("\0\x10\0\0\x0C\x7E\x0A\x01\x1B\x60\x9F\xE1\0\0"));
    EXPECT_EQ(ByRule(d, Measure7z, 4ull << 30).length, 3 * kS + 77 + 26);
    Put(d, 3 * kS + 77 + 12, R("\0\x10\0\0\x0C\x81\x7E\x0A\x01\x1B\x60\x9F\xE1\0\0"));
    EXPECT_EQ(ByRule(d, Measure7z, 4ull << 30).length, 3 * kS + 77 + 27);
  }
}

// A RAR 2.x/3.x archive assembled from its published block layout: marker block, archive
// header, one stored file block and the end-of-archive block.
ByteVec RarArchive() {
  ByteVec a;
  auto add = [&](std::string_view b) { a.insert(a.end(), b.begin(), b.end()); };
  add(R("Rar!\x1A\x07\x00"));                                 // marker block
  add(R("\xCF\x90\x73\x00\x00\x0D\x00\x00\x00\x00\x00\x00\x00"));  // archive header
  const std::string_view data = "hello, carved world\n";
  ByteVec file;
  auto fadd = [&](std::string_view b) { file.insert(file.end(), b.begin(), b.end()); };
  fadd(R("\x00\x00\x74\x00\x80"));  // CRC (unchecked here), type 0x74, flags 0x8000
  const uint16_t nameLen = 5;
  const uint16_t headSize = 32 + nameLen;
  file.push_back(uint8_t(headSize));
  file.push_back(uint8_t(headSize >> 8));
  for (uint32_t v : {static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size())})
    for (int i = 0; i < 4; ++i) file.push_back(uint8_t(v >> (8 * i)));
  fadd(R("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x14\x30"));  // OS, CRC, time, version, stored
  file.push_back(uint8_t(nameLen));
  file.push_back(0);
  fadd(R("\x20\x00\x00\x00"));
  fadd("a.txt");
  a.insert(a.end(), file.begin(), file.end());
  add(data);
  add(R("\xC4\x3D\x7B\x00\x40\x07\x00"));  // end of archive
  return a;
}

TEST(LengthRules, RarEndBlock) {
  const ByteVec rar = RarArchive();
  ByteVec d = Filled(20);
  // Stretch the archive over two sectors so that the scan has to find the end.
  ByteVec big = rar;
  big.insert(big.begin() + 7 + 13 + 37, 700, 0x55);
  std::copy(big.begin(), big.end(), d.begin());
  std::fill(d.begin() + big.size(), d.begin() + 2 * kS, 0);
  Carve k(d);
  EXPECT_EQ(k.out.type, kTypeRar);
  EXPECT_EQ(k.out.length, big.size());
}

TEST(LengthRules, Mp3TagAndMidiTracks) {
  {
    ByteVec d = Filled(400);
    Put(d, 0, R("ID3\x03\0\0\0\0\x10\0"));
    // The last chunk before the boundary at sector 300 starts at sector 257.
    const uint64_t before = 257 * kS;
    Put(d, before + 1000, "TAG");
    Put(d, 300 * kS, kPngSector);
    EXPECT_EQ(Carve(d).out.length, before + 1000 + 128);
  }
  auto midi = [](bool breakSecond) {
    ByteVec d = Filled(10);
    Put(d, 0, R("MThd\0\0\0\x06\0\1\0\2\0\x60"));
    Put(d, 14, "MTrk");
    PutBe32(d, 18, 600);
    Put(d, 14 + 608, breakSecond ? "XTrk" : "MTrk");
    PutBe32(d, 14 + 612, 100);
    return d;
  };
  EXPECT_EQ(Carve(midi(false)).out.length, 14u + 608 + 108);
  EXPECT_EQ(Carve(midi(true)).out.length, 14u + 608);
  ByteVec tiny = Filled(4);
  Put(tiny, 0, R("MThd\0\0\0\x06\0\0\0\1\0\x60MTrk\0\0\0\x04\0\xFF\x2F\0"));
  EXPECT_EQ(Carve(tiny).out.length, 26u);
}

TEST(LengthRules, BoundariesOfFileSystemMetadata) {
  struct {
    const char* what;
    std::string_view bytes;
  } cases[] = {
      {"mft record", "FILE0"},
      {"index record", "INDX("},
      {"ntfs boot", R("\xEB\x52\x90NTFS    ")},
      {"exfat boot", R("\xEB\x76\x90""EXFAT   ")},
      {"fat32 boot", R("\xEB\x58\x90MSWIN4.1")},
      {"log file", R("$\0S\0T\0A\0")},
  };
  for (const auto& c : cases) {
    ByteVec d = Filled(30);
    Put(d, 0, R("PK\3\4"));
    Put(d, 30, "a.txt");
    Put(d, 9 * kS, c.bytes);
    EXPECT_EQ(Carve(d).out.length, 9 * kS) << c.what;
  }
  // A restart page counts only with "NTFS" in UTF-16 somewhere in it.
  ByteVec d = Filled(30);
  Put(d, 0, R("PK\3\4"));
  Put(d, 30, "a.txt");
  Put(d, 9 * kS, "RSTR");
  EXPECT_EQ(Carve(d).out.length, 30 * kS);
  Put(d, 9 * kS + 100, R("N\0T\0""F\0S\0"));
  EXPECT_EQ(Carve(d).out.length, 9 * kS);
}

TEST(LengthRules, MpegStreamIsNotCutAtItsOwnPackHeaders) {
  ByteVec d = Filled(40);
  for (size_t s = 0; s < 20; s += 4) {
    Put(d, s * kS, R("\0\0\1\xBA"));
    Put(d, s * kS + 14, R("\0\0\1\xBB"));
  }
  const size_t end = 21 * kS + 200;
  Put(d, end - 4, R("\0\0\1\xB9"));
  std::fill(d.begin() + end, d.begin() + 22 * kS, 0);
  ByRule k(d, MeasureMpeg, 6ull << 30);
  EXPECT_EQ(k.length, end);
  // The walk of the same bytes finds no pack it can follow after the first few.
  EXPECT_EQ(Carve(d).out.type, kTypeMpeg);
}

TEST(LengthRules, PlainScansStopAtTheirMaximum) {
  ByteVec d = Filled(64);
  SectorReader r = test::MemoryReader(d);
  CarveContext ctx;
  ctx.source = &r;
  EXPECT_EQ(MeasurePlain(ctx, Bytes(d.data(), kS), 10 * kS), 10 * kS);
  EXPECT_EQ(MeasurePlain(ctx, Bytes(d.data(), kS), 10 * kS + 100), 10 * kS);
  EXPECT_EQ(MeasurePlain(ctx, Bytes(d.data(), kS), 1000 * kS), 64 * kS);
}

TEST(LengthRules, ProgressAndCancelWithinOneChunk) {
  ByteVec d = Filled(1000);
  Put(d, 0, "8BPS");
  {
    Carve k(d);
    EXPECT_EQ(k.rc, kOk);
    EXPECT_EQ(k.out.length, 1000 * kS);
    EXPECT_EQ(k.progress.calls, 8);  // 999 sectors in chunks of 128
  }
  {
    Carve k(d, 0, 2);
    EXPECT_EQ(k.rc, kCancelled);
    EXPECT_EQ(k.progress.calls, 2);
    EXPECT_EQ(k.out.length, 1 * kS + 128 * kS);
  }
}

// A compound file whose FAT (one sector, at compound sector `fatAt`) ends in `freeTail`
// free entries.
ByteVec Compound(uint32_t fatSectors, uint32_t difatSectors, uint32_t freeTail) {
  ByteVec d(64 * kS, 0);
  Put(d, 0, R("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"));
  PutLe16(d, 30, 9);
  PutLe32(d, 44, fatSectors);
  PutLe32(d, 48, 1);  // directory at compound sector 1
  PutLe32(d, 72, difatSectors);
  const uint32_t lastFat = 5;
  if (difatSectors == 0) {
    for (uint32_t i = 0; i < fatSectors; ++i) PutLe32(d, 76 + 4 * i, i == fatSectors - 1 ? lastFat : 40 + i);
  } else {
    PutLe32(d, 68, 3);  // DIFAT chain at compound sector 3
    const uint32_t r = (fatSectors - 109) % 127;
    PutLe32(d, (3 + 1) * kS + 4 * (r == 0 ? 126 : r - 1), lastFat);
    PutLe32(d, (3 + 1) * kS + 4 * 127, 0xFFFFFFFE);
  }
  for (uint32_t i = 0; i < freeTail; ++i) PutLe32(d, (lastFat + 1) * kS + 4 * (127 - i), 0xFFFFFFFF);
  Put(d, 2 * kS, R("R\0o\0o\0t\0"));
  Put(d, 2 * kS + 128, R("W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0"));
  return d;
}

TEST(LengthRules, CompoundFileLengthFromItsFat) {
  {
    Carve k(Compound(1, 0, 120));
    EXPECT_EQ(k.out.type, kTypeDoc);
    EXPECT_EQ(k.out.name, "0.doc");
    EXPECT_EQ(k.out.length, (128u + 1 - 120) * kS);
  }
  {
    Carve k(Compound(2, 0, 10));
    EXPECT_EQ(k.out.length, (256u + 1 - 10) * kS);
  }
  {
    Carve k(Compound(110, 1, 100));
    EXPECT_EQ(k.out.length, (110u * 128 + 1 - 100) * kS);
  }
  {
    // A FAT far beyond what the disk holds is cut to the maximum.
    Carve k(Compound(5000, 39, 0));
    EXPECT_EQ(k.out.length, 0x7FFFFFFu);
  }
  struct {
    const char* what;
    size_t offset;
    uint32_t value;
  } corrupt[] = {
      {"sector shift 10", 30, 10},
      {"no FAT", 44, 0},
      {"FAT larger than the header holds", 44, 200},
      {"too many DIFAT sectors", 72, 0x7FFFFFFF},
  };
  for (const auto& c : corrupt) {
    ByteVec d = Compound(1, 0, 0);
    if (c.offset == 30) PutLe16(d, 30, static_cast<uint16_t>(c.value));
    else PutLe32(d, c.offset, c.value);
    Carve k(d);
    // The blind scan runs to the end of the 64-sector disk.
    EXPECT_EQ(k.out.length, 64 * kS) << c.what;
  }
}

// Version 4 compound files count in 4096-byte sectors of 1024 FAT entries each.
TEST(LengthRules, CompoundFileWithLargeSectors) {
  ByteVec d(16 * 4096, 0);
  Put(d, 0, R("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"));
  PutLe16(d, 30, 12);
  PutLe32(d, 44, 1);
  PutLe32(d, 48, 1);
  PutLe32(d, 76, 2);  // the FAT at compound sector 2: byte 3 * 4096
  for (uint32_t i = 0; i < 1000; ++i) PutLe32(d, 3 * 4096 + 4 * (1023 - i), 0xFFFFFFFF);
  SectorReader r = test::MemoryReader(d);
  CarveContext ctx;
  ctx.source = &r;
  EXPECT_EQ(MeasureOle(ctx, Bytes(d.data(), kS), 0x7FFFFFF), (1024u + 1 - 1000) * 4096);
}

TEST(LengthRules, TransportStreamPacketsAndRanges) {
  ByteVec d = Filled(200);
  const size_t packets = 300;  // 56,400 bytes
  for (size_t k = 0; k < packets; ++k) {
    d[k * 188] = 0x47;
    d[k * 188 + 1] = 0x40;
  }
  Put(d, 150 * kS, kPngSector);
  Carve k(d);
  EXPECT_EQ(k.out.type, kTypeTs);
  EXPECT_EQ(k.out.length, packets * 188);
  ASSERT_EQ(k.ctx.tsRanges.size(), 1u);
  EXPECT_EQ(k.ctx.tsRanges[0].first, 0u);
  EXPECT_EQ(k.ctx.tsRanges[0].second, (packets * 188 + kS - 1) / kS - 1);
  // The flags after a TS carve keep following the stream.
  EXPECT_TRUE(k.ctx.tsFollowUp);
}

// The two stream flags carry from one classification to the next.
TEST(LengthRules, StreamFlagsAfterEachClassification) {
  ByteVec d = Filled(40);
  std::fill(d.begin(), d.begin() + kS, 0);
  // SOI, APP0 (JFIF), a baseline frame, a scan of two data bytes and EOI.
  Put(d, 0, R("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0"));
  Put(d, 20, R("\xFF\xC0\0\x0B\x08\0\x01\0\x01\x01\x01\x11\0"));
  Put(d, 33, R("\xFF\xDA\0\x08\x01\x01\0\0\x3F\0\x12\x34\xFF\xD9"));
  Put(d, 2 * kS + 8, R("\0\0\xB0\x11\0\0\xC1\0"));
  d[2 * kS] = 0;
  SectorReader r = test::MemoryReader(d);
  CarveContext ctx;
  ClassifyRequest req;
  req.source = &r;
  req.total = 40;
  CarvedFile out;
  auto at = [&](uint64_t s) {
    req.sectorNumber = s;
    return classifySector(ctx, Bytes(d.data() + s * kS, kS), req, out);
  };
  EXPECT_EQ(at(1), kInvalidParameter);  // nothing: follow-up set, MTS cleared
  EXPECT_TRUE(ctx.tsFollowUp);
  EXPECT_EQ(at(0), kOk);  // a JPEG clears the follow-up
  EXPECT_FALSE(ctx.tsFollowUp);
  EXPECT_FALSE(ctx.previousWasMts);
  EXPECT_EQ(at(2), kOk);
  EXPECT_EQ(out.type, kTypeMts);
  EXPECT_TRUE(ctx.previousWasMts);
  EXPECT_EQ(at(1), kInvalidParameter);
  EXPECT_FALSE(ctx.previousWasMts);
  EXPECT_TRUE(ctx.tsFollowUp);
}

}  // namespace
}  // namespace kestrune
