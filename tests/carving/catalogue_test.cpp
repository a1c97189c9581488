// SPDX-License-Identifier: GPL-3.0-or-later
// The signature catalogue: its rows, the detectors, the leading-byte dispatch and the
// content check the file-system engines use.
#include <gtest/gtest.h>

#include <random>

#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "carving_test_util.h"

namespace kestrune {
namespace {

using namespace carving;
using test::ByteVec;
using test::Raw;
using test::Sector;

// The length comes from the literal's array size less its closing zero, so embedded zeros survive:
// R("\0\0\1\xBA") is four bytes, where a view built from a plain char pointer would stop at the
// first zero and be empty. It works on string literals only, since for a pointer sizeof would give
// the size of the pointer.
#define R(lit) Raw(lit, sizeof(lit) - 1)

// The start of a file paired with the type the detectors must give it. Near misses use the same
// struct, mostly with kNoType as the expected answer.
struct Sample {
  const char* what;
  ByteVec bytes;
  int type;
};

// The 32-bit value at offset 60 leads to the PE signature at 0x80. The flags lie 22 bytes further
// on: 4 bytes of signature and 18 into the file header. In the samples 0x0002 marks an executable
// image, 0x2000 added to it makes a DLL (0x2102) and 0x1000 a system file (0x1102).
ByteVec PeSector(uint16_t flags) {
  ByteVec s = Sector({{0, "MZ"}, {0x80, R("PE\0\0")}});
  test::PutLe32(s, 60, 0x80);
  test::PutLe16(s, 0x80 + 22, flags);
  return s;
}

ByteVec IcoSector() {
  ByteVec s = Sector({{0, R("\0\0\1\0\2\0")}});
  // Two images right after the 38-byte directory.
  test::PutLe32(s, 6 + 8, 100);
  // Each 16-byte directory entry holds the image's size at +8 and its offset at +12. The first
  // entry starts at 6, after the header, and its image starts at 6 + 2 * 16 = 38.
  test::PutLe32(s, 6 + 12, 38);
  // The second entry starts at 6 + 16 = 22. Its image begins at 38 + 100 = 138, exactly where the
  // first one ends, so the two neither overlap nor leave a gap. Changing one size means moving the
  // next offset with it.
  test::PutLe32(s, 22 + 8, 50);
  test::PutLe32(s, 22 + 12, 138);
  return s;
}

// Records are 16 bytes from offset 12 on: tag, checksum (left zero), offset, length. The directory
// thus ends at 12 + 3 * 16 = 60, where cmap starts; its 100 bytes end at 160, where head starts.
// The search fields must fit the table count: the largest power of two up to 3 is 2, which gives 2
// * 16 = 32, log2 of 2 = 1 and 48 - 32 = 16.
ByteVec TtfSector() {
  // Three tables: searchRange 32, entrySelector 1, rangeShift 16; tags in order, each table
  // after the directory (big-endian offsets 60, 160, 260).
  ByteVec s = Sector({{0, R("\0\1\0\0\0\3\0\x20\0\1\0\x10")},
                      {12, "cmap"},
                      {20, R("\0\0\0\x3C\0\0\0\x64")},
                      {28, "head"},
                      {36, R("\0\0\0\xA0\0\0\0\x36")},
                      {44, "name"},
                      {52, R("\0\0\1\x04\0\0\0\x40")}});
  return s;
}

// Returns fresh copies, so a test may alter the bytes of its own list without touching another
// test's. Every entry here must be recognised; sectors that must be refused belong in the
// near-miss test.
std::vector<Sample> Samples() {
  return {
      {"mpeg program", Sector({{0, R("\0\0\1\xBA")}, {14, R("\0\0\1\xBB")}}), kTypeMpeg},
      {"mpeg sequence", Sector({{0, R("\0\0\1\xB3")}, {20, R("\0\0\1\xB8")}}), kTypeMpeg},
      {"mp4", Sector({{4, "ftypisom"}}), kTypeMp4},
      {"mp4 mp42", Sector({{4, "ftypmp42"}}), kTypeMp4},
      {"rmvb", Sector({{0, ".RMF"}}), kTypeRealMedia},
      {"asf", Sector({{0, R("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C")}}),
       kTypeAsf},
      {"swf fws", Sector({{0, R("FWS\x05\x00\x10\x00\x00")}}), kTypeSwf},
      {"swf cws", Sector({{0, R("CWS\x0A")}}), kTypeSwf},
      {"avi", Sector({{0, "RIFF"}, {8, "AVI LIST"}}), kTypeAvi},
      {"flv", Sector({{0, R("FLV\x01\x05\0\0\0\x09")}}), kTypeFlv},
      {"3gp", Sector({{4, "ftyp3gp4"}}), kType3gp},
      {"mkv", Sector({{0, R("\x1A\x45\xDF\xA3")}}), kTypeMkv},
      {"mts", Sector({{8, R("\0\0\xB0\x11\0\0\xC1\0")}}), kTypeMts},
      {"mxf", Sector({{0, R("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x02\x04\x00")}}),
       kTypeMxf},
      {"mp3", Sector({{0, R("ID3\x03\0\0\0\0\x10\0")}}), kTypeMp3},
      {"midi", Sector({{0, R("MThd\0\0\0\x06\0\1\0\1\0\x60MTrk")}}), kTypeMidi},
      {"ape", Sector({{0, "MAC "}}), kTypeApe},
      {"wav", Sector({{0, "RIFF"}, {8, "WAVEfmt "}}), kTypeWav},
      {"mov moov", Sector({{0, "moov"}}), kTypeMov},
      {"mov ftyp", Sector({{4, "ftypqt  "}}), kTypeMov},
      {"mp2", Sector({{0, R("\xFF\xFD\xE4\x00")}}), kTypeMp2},
      {"mmf", Sector({{0, "MMMD"}}), kTypeMmf},
      {"compound file", Sector({{0, R("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")}}), kTypeFla},
      {"gif", Sector({{0, "GIF89a"}}), kTypeGif},
      {"bmp", Sector({{0, "BM"}, {14, R("\x28\0\0\0")}}), kTypeBmp},
      {"jpeg jfif", Sector({{0, R("\xFF\xD8\xFF\xE0\0\x10JFIF")}}), kTypeJpeg},
      {"jpeg exif",
       Sector({{0, R("\xFF\xD8\xFF\xE1\0\x10"
                     "Exif")}}),
       kTypeJpeg},
      {"png", Sector({{0, R("\x89PNG\r\n\x1A\n")}}), kTypePng},
      {"psd", Sector({{0, "8BPS"}}), kTypePsd},
      {"tif mm", Sector({{0, R("MM\0\x2A")}}), kTypeTiff},
      {"tif ii", Sector({{0, R("II\x2A\0")}}), kTypeTiff},
      {"ico", IcoSector(), kTypeIco},
      {"pdf", Sector({{0, "%PDF-1.4"}}), kTypePdf},
      {"gzip", Sector({{0, R("\x1F\x8B\x08\0\0\0\0\0\x02\x03")}}), kTypeGzip},
      {"7z", Sector({{0, R("7z\xBC\xAF\x27\x1C")}}), kType7z},
      {"zip", Sector({{0, R("PK\3\4")}, {30, "a.txt"}}), kTypeZip},
      {"rar", Sector({{0, R("Rar!\x1A\x07\0")}}), kTypeRar},
      {"cab", Sector({{0, "MSCF"}}), kTypeCab},
      {"exe", PeSector(0x0102), kTypeExe},
      {"dll", PeSector(0x2102), kTypeDll},
      {"sys", PeSector(0x1102), kTypeSys},
      {"gho", Sector({{0, R("\xFE\xEF\0\0")}}), kTypeGhost},
      {"sqlite", Sector({{0, R("SQLite format 3\0")}}), kTypeSqlite},
      {"dbx", Sector({{0, R("\xCF\xAD\x12\xFE")}}), kTypeDbx},
      {"pst", Sector({{0, "!BDN"}, {8, "SM"}}), kTypePst},
      {"ttf", TtfSector(), kTypeTrueType},
      {"otf",
       [] {
         ByteVec s = TtfSector();
         // Only the four version bytes change. The table directory stays valid, so this tag alone
         // separates the OpenType sample from the TrueType one.
         std::memcpy(s.data(), "OTTO", 4);
         return s;
       }(),
       kTypeOpenType},
      // MPEG-1 Layer III, 128 kbit/s at 44.1 kHz: 417-byte frames, the second one in the sector.
      {"mp3 frames", Sector({{0, R("\xFF\xFB\x90\x00")}, {417, R("\xFF\xFB\x90\x00")}}),
       kTypeMp3Frames},
      {"swf fws of version 10", Sector({{0, R("FWS\x0A\x00\x10\x00\x00")}}), kTypeSwf},
  };
}

// A context reading from a disk whose sector 0 is `first`, the rest zeros.
struct Disk {
  // The context keeps a pointer to this member, so a Disk has to stay where it was built: in a
  // copied or moved one, ctx.source would still point at the old object's reader.
  SectorReader reader;
  CarveContext ctx;
  // The sample must fit in sectors * 512 bytes, because the copy below does not check. The zeros
  // after it give detectors that read on through the source something to read.
  explicit Disk(const ByteVec& first, size_t sectors = 64) {
    ByteVec disk(sectors * 512, 0);
    std::copy(first.begin(), first.end(), disk.begin());
    reader = test::MemoryReader(std::move(disk));
    ctx.source = &reader;
  }
};

TEST(Catalogue, RowsInTheirFixedOrder) {
  auto rows = Catalogue();
  // The table has one row more than kCatalogueRows, a terminator with no extension and no type.
  // Loops over real rows therefore use first(kCatalogueRows); the terminator's null extension is
  // not a name to compare or print.
  ASSERT_EQ(rows.size(), kCatalogueRows + 1);
  EXPECT_EQ(rows.back().extension, nullptr);
  EXPECT_EQ(rows.back().typeId, kNoType);
  struct {
    size_t row;
    const char* ext;
    int type;
  } spots[] = {{1, "mpeg", 15}, {15, "ts", 20},   {25, "fla", 44},  {29, "jpg", 10},
               {38, "doc", 0},  {52, "ole", 2},   {60, "xlsx", 4},  {70, "mso07", 7},
               {76, "rar", 37}, {81, "gho", 9},   {85, "fla", 44},  {87, "ico", 46}};
  // Row numbers in the table above count from 1, hence the - 1 for the index.
  for (const auto& s : spots) {
    EXPECT_STREQ(rows[s.row - 1].extension, s.ext) << s.row;
    EXPECT_EQ(rows[s.row - 1].typeId, s.type) << s.row;
  }
  // Indexes 77 to 80 are rows 78 to 81, the last of them gho. They have a detector but no
  // measuring rule.
  for (size_t i = 77; i < 81; ++i) EXPECT_EQ(rows[i].rule.measure, nullptr) << rows[i].extension;
  for (const SignatureEntry& r : rows.first(kCatalogueRows)) {
    // Types 41 to 43 and the gho type are recognised but have no rule for finding their size; each
    // other type must have one.
    const bool carved = (r.typeId < 41 || r.typeId > 43) && r.typeId != kTypeGhost;
    EXPECT_EQ(r.rule.measure != nullptr, carved) << r.extension;
    // Rows of one type share detector and rule.
    const SignatureEntry* first = entryForType(r.typeId);
    // Stops the test here, since the next lines dereference the entry.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->detect, r.detect) << r.extension;
    EXPECT_EQ(first->rule.measure, r.rule.measure) << r.extension;
  }
}

TEST(Catalogue, EntryForTypeNamesCarvedFiles) {
  EXPECT_STREQ(entryForType(0)->extension, "doc");
  EXPECT_STREQ(entryForType(10)->extension, "jpg");
  EXPECT_STREQ(entryForType(15)->extension, "mpeg");
  EXPECT_STREQ(entryForType(44)->extension, "fla");
  EXPECT_STREQ(entryForType(46)->extension, "ico");
  // The terminator row carries kNoType too, so a lookup that ran over it would return a row
  // without an extension instead of null.
  EXPECT_EQ(entryForType(kNoType), nullptr);
  EXPECT_EQ(entryForType(99), nullptr);
}

TEST(Catalogue, EveryDetectorRecognisesItsSample) {
  for (const Sample& s : Samples()) {
    Disk d(s.bytes);
    EXPECT_EQ(detectType(d.ctx, s.bytes), s.type) << s.what;
    // The row walk is the reference for the leading-byte dispatch. Checking both shows whether a
    // failure lies in a detector or in the dispatch table.
    EXPECT_EQ(detectTypeByRows(d.ctx, s.bytes), s.type) << s.what;
  }
}

TEST(Catalogue, NearMissesAreNotRecognised) {
  // Each case spoils one detail of a valid start. In the two-stream case the second frame has 0x94
  // for 0x90, which changes the sample rate from 44.1 to 48 kHz, so the frames cannot belong
  // together. The zip case is still a zip: only the OpenDocument reading must fail.
  const Sample misses[] = {
      {"jpeg without jfif or exif", Sector({{0, R("\xFF\xD8\xFF\xDB")}}), kNoType},
      {"gif with a capital version letter", Sector({{0, "GIF89A"}}), kNoType},
      {"bmp with another info header", Sector({{0, "BM"}, {14, R("\x0C\0\0\0")}}), kNoType},
      {"mp3 with a non-syncsafe size", Sector({{0, R("ID3\x03\0\0\x80\0\0\0")}}), kNoType},
      {"pe without the executable flag", PeSector(0x2100), kNoType},
      {"swf cws of version 5", Sector({{0, R("CWS\x05")}}), kNoType},
      {"swf fws shorter than its header", Sector({{0, R("FWS\x0A\x08\0\0\0")}}), kNoType},
      {"mp3 frame whose next frame is not there",
       Sector({{0, R("\xFF\xFB\x90\x00")}, {417, R("\x12\x34")}}), kNoType},
      {"mp3 frames of two streams",
       Sector({{0, R("\xFF\xFB\x90\x00")}, {417, R("\xFF\xFB\x94\x00")}}), kNoType},
      {"mpeg audio layer I frame", Sector({{0, R("\xFF\xFF\x90\x00")}}), kNoType},
      {"zip whose first member is not the mimetype",
       Sector({{0, R("PK\x03\x04\x14\0\0\0\0\0")}, {26, R("\x08\0\0\0")}, {30, "mimetypf"}}),
       kTypeZip},
      {"gzip with unknown extra flags", Sector({{0, R("\x1F\x8B\x08\0\0\0\0\0\x01\x03")}}),
       kNoType},
      {"ttf whose entrySelector does not fit its 3 tables",
       Sector({{0, R("\0\1\0\0\0\3\0\x20\0\0\0\x10")}, {12, "cmap"}}), kNoType},
      {"empty sector", ByteVec(512, 0), kNoType},
  };
  for (const Sample& s : misses) {
    Disk d(s.bytes);
    EXPECT_EQ(detectType(d.ctx, s.bytes), s.type) << s.what;
  }
}

// Every prefix of every sample, in a buffer of exactly that size, so that a detector that
// reads past the bytes offered shows under AddressSanitizer; the dispatch must also agree
// with the plain row walk on each.
TEST(Catalogue, ShortByteCountsStayInsideTheBytesOffered) {
  for (const Sample& s : Samples()) {
    Disk d(s.bytes);
    for (size_t n = 0; n <= 64; ++n) {
      // A fresh vector per length puts the end of the allocation right after byte n. A shorter
      // view of the full sample would hide an overrun, as the bytes behind it would still be valid
      // memory.
      std::vector<uint8_t> prefix(s.bytes.begin(), s.bytes.begin() + n);
      const Bytes b(prefix.data(), prefix.size());
      const int viaDispatch = detectType(d.ctx, b);
      // The expected value is the row walk's answer and not the sample's type, because a short
      // prefix may rightly be unrecognised.
      EXPECT_EQ(viaDispatch, detectTypeByRows(d.ctx, b)) << s.what << " n=" << n;
      // Each detector is called directly, as the dispatch and the walk need not reach every row.
      // The answers are ignored; only the memory accesses matter.
      for (const SignatureEntry& row : Catalogue().first(kCatalogueRows)) row.detect(d.ctx, b);
    }
  }
}

TEST(Catalogue, DispatchAgreesWithTheRowWalk) {
  // The fixed seed repeats the same sequence on each run, so the printed i is enough to find a
  // failing case again.
  std::mt19937_64 rng(7);
  const auto samples = Samples();
  for (int i = 0; i < 20000; ++i) {
    ByteVec s = samples[i % samples.size()].bytes;
    // Disturb a few bytes of the signature area, sometimes the first one.
    const int flips = 1 + static_cast<int>(rng() % 3);
    // A draw may hit the same offset twice or write the value already there, so some rounds stay
    // undisturbed. A hit on offset 0 sends the sector to another dispatch entry.
    for (int k = 0; k < flips; ++k) s[rng() % 48] = static_cast<uint8_t>(rng());
    Disk d(s, 4);
    ASSERT_EQ(detectType(d.ctx, s), detectTypeByRows(d.ctx, s)) << i;
  }
}

TEST(CheckExtension, AnswersByTheFirstRowOfTheExtension) {
  const ByteVec jpeg = Sector({{0, R("\xFF\xD8\xFF\xE0\0\x10JFIF")}});
  const ByteVec bareJpeg = Sector({{0, R("\xFF\xD8\xFF\xDB")}});
  const ByteVec dll = PeSector(0x2102);
  struct {
    const ByteVec* sector;
    const char* ext;
    int expected;
  } cases[] = {
      {&jpeg, "jpg", 1},      {&jpeg, "JPG", 1}, {&jpeg, "jfif", 1}, {&jpeg, "png", 0},
      {&bareJpeg, "jpg", 0},  {&jpeg, "txt", 1}, {&bareJpeg, "", 1}, {&dll, "dll", 1},
      {&dll, "exe", 0},       {&jpeg, "mso07", 0},
  };
  // 1 means the content does not contradict the extension. That includes extensions without a row,
  // such as txt or the empty one, even over bytes of another kind. 0 means the extension has a row
  // whose type the content lacks.
  for (const auto& c : cases) {
    SectorReader r = test::MemoryReader(*c.sector);
    EXPECT_EQ(checkExtension(c.sector->data(), c.sector->size(), c.ext, r, 512, 0), c.expected)
        << c.ext;
  }
  SectorReader r = test::MemoryReader(jpeg);
  EXPECT_EQ(checkExtension(nullptr, 0, "jpg", r, 512, 0), 0);
  // Five bytes end before the "JFIF" at offset 6, so the sector cannot be confirmed and the answer
  // is 0, although the reader holds all of it.
  EXPECT_EQ(checkExtension(jpeg.data(), 5, "jpg", r, 512, 0), 0);
}

// A compound file whose directory (sector 1 + dirStart) names its streams.
ByteVec CompoundDisk(const char* streamName, uint16_t nextSectorWord = 0,
                     std::string_view clsid = {}) {
  ByteVec disk(8 * 512, 0);
  test::Put(disk, 0, R("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"));
  test::PutLe32(disk, 48, 2);  // directory at compound sector 2 = disk sector 3
  // This word opens the sector right after the header. 0xA5EC there is the mark of a Word
  // document's first block, found without the directory.
  test::PutLe16(disk, 512, nextSectorWord);
  const size_t dir = 3 * 512;
  // Directory entries are 128 bytes with the name in UTF-16 at their start. The root entry comes
  // first, with its class id at +80, and the named stream is the second entry at +128.
  test::Put(disk, dir, R("R\0o\0o\0t\0 \0E\0n\0t\0r\0y\0"));
  if (!clsid.empty()) test::Put(disk, dir + 80, clsid);
  std::string utf16;
  for (const char* p = streamName; *p; ++p) {
    utf16 += *p;
    utf16 += '\0';
  }
  test::Put(disk, dir + 128, utf16);
  return disk;
}

TEST(CheckExtension, CompoundFilesAreClassifiedByTheirContent) {
  struct {
    const char* what;
    ByteVec disk;
    int type;
  } cases[] = {
      {"word stream", CompoundDisk("WordDocument"), kTypeDoc},
      {"workbook stream, any case", CompoundDisk("WORKBOOK"), kTypeXls},
      {"powerpoint stream", CompoundDisk("PowerPoint Document"), kTypePpt},
      {"word fib right after the header", CompoundDisk("x", 0xA5EC), kTypeDoc},
      {"excel class id", CompoundDisk("x", 0, R("\x20\x08\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46")),
       kTypeXls},
      {"powerpoint class id",
       CompoundDisk("x", 0, R("\x10\x8D\x81\x64\x9B\x4F\xCF\x11\x86\xEA\x00\xAA\x00\xB9\x29\xE8")),
       kTypePpt},
      {"other streams", CompoundDisk("Contents"), kTypeOle},
  };
  for (auto& c : cases) {
    SectorReader r = test::MemoryReader(c.disk);
    CarveContext ctx;
    ctx.source = &r;
    // Only the header sector is passed in, so the stream names and class ids must be read through
    // ctx.source.
    EXPECT_EQ(DetectOle(ctx, Bytes(c.disk.data(), 512)), c.type) << c.what;
    // The fla row takes every compound file.
    EXPECT_EQ(detectType(ctx, Bytes(c.disk.data(), 512)), kTypeFla) << c.what;
    EXPECT_EQ(checkExtension(c.disk.data(), 512, "fla", r, 512, 0), 1) << c.what;
    EXPECT_EQ(checkExtension(c.disk.data(), 512, "doc", r, 512, 0), c.type == kTypeDoc ? 1 : 0)
        << c.what;
  }
  // A compound file on a source that ends after its header is plain OLE.
  ByteVec only = CompoundDisk("WordDocument");
  // The header still points to a directory at disk sector 3, which no longer exists. The stream
  // name is lost with it, and the file falls back to the general type.
  only.resize(512);
  SectorReader r = test::MemoryReader(only);
  EXPECT_EQ(checkExtension(only.data(), 512, "ole", r, 512, 0), 1);
}

// A zip whose members sit at the given offsets of a 20-sector disk.
ByteVec ZipDisk(std::initializer_list<std::pair<size_t, const char*>> locals) {
  // Twenty-four sectors leave room for a member at 20 * 512 + 10 = 10250, which is on the disk but
  // past the range searched.
  ByteVec disk(24 * 512, 0);
  for (const auto& [off, name] : locals) {
    // A local header is 30 bytes long and the name follows it. The other fields, the name length
    // among them, stay zero.
    test::Put(disk, off, R("PK\3\4"));
    test::Put(disk, off + 30, name);
  }
  return disk;
}

TEST(CheckExtension, OfficeZipsAreClassifiedByMemberNames) {
  struct {
    const char* what;
    ByteVec disk;
    int type;
  } cases[] = {
      {"word member", ZipDisk({{0, "[Content_Types].xml"}, {900, "word/document.xml"}}), kTypeDocx},
      {"sheet member", ZipDisk({{0, "[Content_Types].xml"}, {700, "xl/workbook.xml"}}), kTypeXlsx},
      {"slides member, upper case", ZipDisk({{0, "PPT/x.xml"}}), kTypePptx},
      {"member split between windows", ZipDisk({{0, "a"}, {2046, "word/x"}}), kTypeDocx},
      {"member in sector 19", ZipDisk({{0, "a"}, {19 * 512 + 10, "word/x"}}), kTypeDocx},
      {"member beyond sector 20", ZipDisk({{0, "a"}, {20 * 512 + 10, "word/x"}}), kTypeZip},
      {"plain zip", ZipDisk({{0, "notes.txt"}}), kTypeZip},
  };
  // The split case starts at 2046, so "PK" ends the first 2048 bytes and the rest of the signature
  // follows them; a search in separate windows without overlap would miss it. The last sector
  // searched is 19.
  for (auto& c : cases) {
    SectorReader r = test::MemoryReader(c.disk);
    CarveContext ctx;
    ctx.source = &r;
    EXPECT_EQ(detectType(ctx, Bytes(c.disk.data(), 512)), c.type) << c.what;
  }
  // Headers after the end of the central directory do not count.
  ByteVec disk = ZipDisk({{0, "a"}, {800, "word/x"}});
  // The end record at 600 comes before the word/ member at 800, so the search must stop there and
  // leave the file a plain zip.
  test::Put(disk, 600, R("PK\5\6"));
  SectorReader r = test::MemoryReader(disk);
  CarveContext ctx;
  ctx.source = &r;
  EXPECT_EQ(detectType(ctx, Bytes(disk.data(), 512)), kTypeZip);
}

ByteVec TsDisk(size_t packets, size_t startPad = 0) {
  // At least 64 sectors, or more if the packets need them: 200 packets take 37600 bytes, 73 full
  // sectors, and the 2 added make 75.
  ByteVec disk(startPad + std::max<size_t>(64 * 512, (packets * 188 / 512 + 2) * 512), 0);
  for (size_t k = 0; k < packets; ++k) {
    // 0x47 is the sync byte that opens each 188-byte packet.
    disk[startPad + k * 188] = 0x47;
    disk[startPad + k * 188 + 1] = 0x40;
  }
  return disk;
}

TEST(Catalogue, TransportStreamNeedsTwentyTwoPackets) {
  // 21 and 22 sit on either side of the limit. The 22nd packet starts at 21 * 188 = 3948, in
  // sector 7, so the detector has to read on through the source beyond the 512 bytes offered.
  for (size_t packets : {21u, 22u, 40u}) {
    ByteVec disk = TsDisk(packets);
    SectorReader r = test::MemoryReader(disk);
    CarveContext ctx;
    ctx.source = &r;
    EXPECT_EQ(detectType(ctx, Bytes(disk.data(), 512)), packets >= 22 ? kTypeTs : kNoType)
        << packets;
  }
}

TEST(Catalogue, TransportStreamFollowUpRejectsContinuations) {
  ByteVec disk = TsDisk(200);
  // Sector 5 starts with a packet (5 * 512 = 2560 is not a packet start, so place one).
  SectorReader r = test::MemoryReader(disk);
  CarveContext ctx;
  ctx.source = &r;
  // Sector 47 (47 * 512 = 24064 = 128 * 188) begins on a packet; the sector before holds
  // packet starts at the offsets the test looks at.
  const Bytes s47(disk.data() + 47 * 512, 512);
  // The detector finds the neighbouring sectors on the source by this number, so it must match the
  // bytes passed in.
  ctx.currentSector = 47;
  ctx.tsFollowUp = false;
  EXPECT_EQ(detectType(ctx, s47), kTypeTs);
  // With the flag set, the sector before is looked at as well. It has packet starts 188 and 376
  // bytes before the boundary, at its offsets 324 and 136, so sector 47 continues a stream and
  // does not begin one.
  ctx.tsFollowUp = true;
  EXPECT_EQ(detectType(ctx, s47), kNoType);
  // Inside a carved range the stream is not started again either.
  ByteVec fresh = TsDisk(40);
  SectorReader r2 = test::MemoryReader(fresh);
  ctx.source = &r2;
  ctx.currentSector = 0;
  // tsFollowUp is still set from above, but sector 0 has no sector before it. Only the range can
  // cause the refusal, as the check after clearing it shows.
  ctx.tsRanges = {{0, 3}};
  EXPECT_EQ(detectType(ctx, Bytes(fresh.data(), 512)), kNoType);
  ctx.tsRanges.clear();
  EXPECT_EQ(detectType(ctx, Bytes(fresh.data(), 512)), kTypeTs);
  // A stream after a sector that holds 0x47 at only one of its packet starts (slack, another
  // file's byte) begins there.
  ByteVec after(512, 0x2C);
  // Offset 324 holds a sync byte while offset 136, one packet earlier, keeps 0x2C. One match alone
  // must not make the next sector a continuation.
  after[512 - 188] = 0x47;
  const ByteVec stream = TsDisk(40);
  after.insert(after.end(), stream.begin(), stream.end());
  SectorReader r3 = test::MemoryReader(after);
  ctx.source = &r3;
  ctx.currentSector = 1;
  EXPECT_EQ(detectType(ctx, Bytes(after.data() + 512, 512)), kTypeTs);
}

TEST(Catalogue, MtsAfterMtsNeedsAZeroFirstByte) {
  ByteVec s = Sector({{0, R("\x47")}, {8, R("\0\0\xB0\x11\0\0\xC1\0")}});
  CarveContext ctx;
  EXPECT_EQ(DetectMts(ctx, s), kTypeMts);
  // The same bytes are now refused: after an MTS sector, the pattern at offset 8 is no longer
  // enough while the first byte is 0x47.
  ctx.previousWasMts = true;
  EXPECT_EQ(DetectMts(ctx, s), kNoType);
  s[0] = 0;
  EXPECT_EQ(DetectMts(ctx, s), kTypeMts);
}

}  // namespace
}  // namespace kestrune
