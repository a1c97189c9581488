// SPDX-License-Identifier: GPL-3.0-or-later
// The carving engine: records, sectors consumed, listing, recovery and preview data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "carving/file_type_recovery.h"
#include "carving_test_util.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/scan_job_store.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using test::ByteVec;
using test::Put;
using test::PutLe32;
using test::Raw;

// Drives the carving engine over a small synthetic disk and checks what it records, lists, writes
// out and previews. Most tests build an Engine, which opens a reader on Disk(), then pass it
// single sectors with examine() and look at the records this leaves. DataHome() has to run before
// the job store is asked for its folders, so that logs and previews land in scratch space. R
// itself passes a literal with its length, keeping embedded zero bytes and dropping the
// terminator.
#define R(lit) Raw(lit, sizeof(lit) - 1)

constexpr uint32_t kS = 512;

// The process-wide ScanLog folder points into a scratch folder for the whole test program.
const std::string& DataHome() {
  static test::ScratchDir dir("carving-xdg");
  // A static initialiser runs once, so the variable is set on the first call and later calls only
  // return the folder.
  static const bool set = [] {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    return true;
  }();
  (void)set;
  static const std::string folder = dir.path().string();
  return folder;
}

// Disk: a 10,000-byte JPEG at sector 0, a 70,000-byte BMP at sector 40, a 1,000-byte PDF at
// sector 200, a text-like filler elsewhere (with a control byte now and then, so that it is
// not carved as text), and a PNG at 300 that bounds the scans.
ByteVec Disk() {
  ByteVec d(400 * kS);
  // Every 64th byte is 0x01, which puts eight control bytes in each sector. The filler holds no
  // 0xFF, so it cannot form a JPEG marker.
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = i % 64 == 63 ? 0x01 : static_cast<uint8_t>('a' + i % 26);
  // Zeroes from the file's end to the next sector boundary: an end of 10,000 rounds up to 10,240,
  // so 240 bytes are cleared. An end already on a boundary clears nothing.
  auto zeroTail = [&](size_t end) {
    std::fill(d.begin() + end, d.begin() + (end + kS - 1) / kS * kS, 0);
  };
  // SOI, APP0, a baseline frame and a scan whose data (the filler) runs to EOI.
  Put(d, 0, R("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0"));
  // The segments must touch: SOI and APP0 take 20 bytes, this frame header 13, so the scan header
  // starts at 33 and its data at 43.
  Put(d, 20, R("\xFF\xC0\0\x0B\x08\0\x01\0\x01\x01\x01\x11\0"));
  Put(d, 33, R("\xFF\xDA\0\x08\x01\x01\0\0\x3F\0"));
  // The two marker bytes at 9998 make the file end at exactly 10,000.
  Put(d, 9998, R("\xFF\xD9"));
  zeroTail(10000);
  Put(d, 40 * kS, "BM");
  // The header's size field alone gives the length. 70,000 bytes cover 137 sectors, 40 to 176, so
  // the picture stops short of the PDF at 200.
  PutLe32(d, 40 * kS + 2, 70000);
  PutLe32(d, 40 * kS + 6, 0);
  PutLe32(d, 40 * kS + 14, 40);
  Put(d, 200 * kS, "%PDF-1.4\n");
  // Six bytes from 994, newline included, bring the PDF to 1,000 bytes.
  Put(d, 200 * kS + 994, "%%EOF\n");
  zeroTail(200 * kS + 1000);
  Put(d, 300 * kS, R("\x89PNG\r\n\x1A\n"));
  Put(d, 300 * kS + 100, R("IEND\xAE\x42\x60\x82"));
  zeroTail(300 * kS + 108);
  return d;
}

// Members are destroyed in reverse order, so the engine goes before the disk bytes and the log
// folder it was opened with.
struct Engine {
  test::ScratchDir logs{"carving-logs"};
  ByteVec disk = Disk();
  CFileTypeRecovery engine;

  Engine() {
    DataHome();
    engine.setJobStore(&ScanJobStore::Instance());
    // EXPECT is used because a fatal ASSERT returns from the function, which a constructor does
    // not allow. The 7 comes back as driveLetter in the records.
    EXPECT_EQ(engine.OpenReader(test::MemoryReader(disk), logs.path().string(), "File_Type_0_t",
                                7),
              kOk);
  }
  // Hands over one sector only, so whatever a carve needs beyond 512 bytes has to come through the
  // reader. consumed is reset to 1 on each call, while found is the caller's and adds up.
  int32_t examine(uint64_t sector, uint64_t& consumed, uint64_t& found) {
    consumed = 1;
    return engine.examineSector(kS, disk.data() + sector * kS, kS, sector, sector, 400, -1,
                                nullptr, consumed, found);
  }
};

TEST(FileTypeRecovery, RecordsAndSectorsConsumed) {
  Engine e;
  uint64_t consumed = 0, found = 0;
  EXPECT_EQ(e.examine(0, consumed, found), kOk);
  EXPECT_EQ(consumed, 20u);  // 10,000 bytes
  EXPECT_EQ(e.examine(40, consumed, found), kOk);
  EXPECT_EQ(consumed, 1u);  // header-measured: the next sector is examined too
  // Sector 1 holds filler with no file start. The call reports that by its code, leaves consumed
  // at 1 so a sweep moves on by one sector, and does not raise found.
  EXPECT_EQ(e.examine(1, consumed, found), kInvalidParameter);
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(found, 2u);

  std::vector<FoundFile> list;
  ASSERT_EQ(e.engine.ListChildren(nullptr, 0, list), kOk);
  ASSERT_EQ(list.size(), 2u);
  const FoundFile* jpg = nullptr;
  for (const FoundFile& f : list)
    if (std::string(f.name) == "0.jpg") jpg = &f;
  ASSERT_NE(jpg, nullptr);
  // The unary plus makes a temporary, since the macro takes its arguments by reference and would
  // otherwise bind to the record's field itself.
  EXPECT_EQ(+jpg->driveLetter, 7);
  EXPECT_EQ(+jpg->sourceKind, kSourceCarving);
  EXPECT_EQ(+jpg->signatureOk, 1u);
  EXPECT_EQ(+jpg->clusterBytes, kNoClusterSize);
  EXPECT_EQ(+jpg->fileSize, 10000u);
  EXPECT_EQ(+jpg->locationSector, 0u);
  EXPECT_EQ(+jpg->isFolder, 0u);

  std::vector<FoundFile> none;
  // A carved file has no children and there is no second level; both requests succeed and add
  // nothing.
  EXPECT_EQ(e.engine.ListChildren(jpg, 0, none), kOk);
  EXPECT_EQ(e.engine.ListChildren(nullptr, 1, none), kOk);
  EXPECT_TRUE(none.empty());
  uint32_t count = 0;
  EXPECT_EQ(e.engine.CountFiles(nullptr, 0, count), kOk);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(e.engine.RecordCount(), 2u);
  std::vector<FoundFile> bmps;
  EXPECT_EQ(e.engine.ListByExtensions("*.bmp", bmps), kOk);
  ASSERT_EQ(bmps.size(), 1u);
  EXPECT_STREQ(bmps[0].name, "40.bmp");
  EXPECT_EQ(+bmps[0].fileSize, 70000u);
}

// Collects the progress reports of a recovery. The user pointer given to SetCallbacks must be the
// FileProgress itself, and returning 0 lets the work go on.
struct FileProgress {
  std::vector<std::pair<int32_t, int32_t>> calls;  // percent, error
  static int32_t Call(void* user, int32_t percent, int32_t, int32_t error, const char*) {
    static_cast<FileProgress*>(user)->calls.emplace_back(percent, error);
    return 0;
  }
};

TEST(FileTypeRecovery, RecoverWritesExactlyTheFileSize) {
  Engine e;
  FileProgress progress;
  e.engine.SetCallbacks(nullptr, FileProgress::Call, &progress, 90);
  uint64_t consumed = 0, found = 0;
  ASSERT_EQ(e.examine(200, consumed, found), kOk);
  std::vector<FoundFile> list;
  e.engine.ListChildren(nullptr, 0, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(+list[0].fileSize, 1000u);
  // Neither "out" nor "deeper" exists yet, so Recover has to create the folders.
  const auto dest = e.logs.path() / "out" / "deeper" / "200.pdf";
  ASSERT_EQ(e.engine.Recover(list[0], dest.string(), 0), kOk);
  const ByteVec got = test::ReadWholeFile(dest);
  // 1,000 bytes are less than two sectors; the 24 zero bytes after them on disk must not be
  // written.
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), e.disk.begin() + 200 * kS));
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back(), std::make_pair(100, 0));
  // A file already there is never overwritten.
  test::WriteWholeFile(dest, {'k', 'e', 'e', 'p'});
  EXPECT_EQ(e.engine.Recover(list[0], dest.string(), 0), kFileExists);
  EXPECT_EQ(test::ReadWholeFile(dest), (ByteVec{'k', 'e', 'e', 'p'}));
}

TEST(FileTypeRecovery, RecoverReportsAFailedRead) {
  test::ScratchDir logs("carving-logs");
  ByteVec disk = Disk();
  auto faulty = std::make_unique<test::FaultySource>(disk);
  // Ownership moves to the reader and then to the engine, so this plain pointer is good only while
  // the engine lives.
  auto* raw = faulty.get();
  SectorReader reader;
  reader.Attach(std::move(faulty), disk.size() / kS);
  CFileTypeRecovery engine;
  engine.setJobStore(&ScanJobStore::Instance());
  ASSERT_EQ(engine.OpenReader(std::move(reader), logs.path().string(), "File_Type_0_t", 1), kOk);
  FileProgress progress;
  engine.SetCallbacks(nullptr, FileProgress::Call, &progress, 90);
  uint64_t consumed = 1, found = 0;
  ASSERT_EQ(engine.examineSector(kS, disk.data(), kS, 0, 0, 400, -1, nullptr, consumed, found),
            kOk);
  std::vector<FoundFile> list;
  engine.ListChildren(nullptr, 0, list);
  ASSERT_EQ(list.size(), 1u);
  // Recovering the first sector (1,000 bytes of it) asks for two sectors in one call.
  FoundFile small = list[0];
  small.fileSize = 1000;
  // Set only after the carve, which needs sector 0 to be readable.
  raw->failSector(0);
  const auto dest = logs.path() / "bad.jpg";
  EXPECT_EQ(engine.Recover(small, dest.string(), 0), kReadFault);
  // (then the reader asks once more, sector by sector, to tell which of them is bad)
  const auto& calls = raw->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), 1024u), calls.end());
  ASSERT_FALSE(progress.calls.empty());
  // A failed recovery also ends with a report of 100 percent, this time carrying the error code.
  EXPECT_EQ(progress.calls.back(), std::make_pair(100, static_cast<int32_t>(kReadFault)));
}

TEST(FileTypeRecovery, PreviewDataGoesToTheRightPlace) {
  Engine e;
  const std::string scanLog = ScanJobStore::Instance().scanLogFolder();
  // rfind from position 0 tests for a prefix. Stopping here keeps the previews below from being
  // written outside the scratch folder.
  ASSERT_EQ(scanLog.rfind(DataHome(), 0), 0u) << scanLog;
  auto record = [&](const char* name, uint64_t sector, uint64_t size) {
    FoundFile f{};
    f.sourceKind = kSourceCarving;
    f.locationSector = sector;
    f.fileSize = size;
    CopyNameField(f.name, sizeof f.name, name);
    return f;
  };
  // Each record points at the same PDF bytes, so the name's extension, not the content, picks the
  // temporary file.
  struct {
    const char* name;
    const char* temp;
  } cases[] = {{"123.jpg", "tmp.jpg"}, {"456.pdf", "456.pdf"}, {"789.mp3", "tmp.avi"}};
  for (const auto& c : cases) {
    FoundFile f = record(c.name, 200, 1000);
    std::string temp;
    uint32_t n = 0;
    ASSERT_EQ(e.engine.ReadFileData(&f, temp, nullptr, n, nullptr, nullptr), kOk) << c.name;
    EXPECT_EQ(temp, scanLog + "/" + c.temp);
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // Only the owner may read or write the preview file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 1000);
  }
  // Not a previewed kind: at most the caller's byte count, into memory.
  FoundFile txt = record("1.txt", 200, 1000);
  std::vector<uint8_t> buf(300);
  // n goes in as the buffer's capacity and comes back as the bytes delivered: 300 of the record's
  // 1,000.
  uint32_t n = 300;
  std::string temp;
  ASSERT_EQ(e.engine.ReadFileData(&txt, temp, buf.data(), n, nullptr, nullptr), kOk);
  EXPECT_EQ(n, 300u);
  EXPECT_TRUE(temp.empty());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), e.disk.begin() + 200 * kS));
  EXPECT_EQ(e.engine.ReadFileData(nullptr, temp, buf.data(), n, nullptr, nullptr),
            kInvalidParameter);
  // A name with a path in it stays inside the ScanLog folder.
  FoundFile evil = record("../../x.pdf", 200, 1000);
  ASSERT_EQ(e.engine.ReadFileData(&evil, temp, nullptr, n, nullptr, nullptr), kOk);
  EXPECT_EQ(std::filesystem::path(temp).parent_path().string(), scanLog);
}

// A resumed scan appends to its old log in the current job folder.
TEST(FileTypeRecovery, ResumedScanAppendsToItsLog) {
  DataHome();
  test::ScratchDir dir("carving-image");
  const ByteVec disk = Disk();
  const auto image = dir.path() / "disk.img";
  test::WriteWholeFile(image, disk);
  const std::string name = "File_Type_0_resume";
  uint64_t consumed = 1, found = 0;
  {
    // The inner scope destroys the first engine before a second one opens the same log.
    CFileTypeRecovery engine;
    engine.setJobStore(&ScanJobStore::Instance());
    ASSERT_EQ(engine.startCarvingWithLog(kS, name, 2, image.string()), kOk);
    ASSERT_EQ(engine.examineSector(kS, disk.data(), kS, 0, 0, 400, -1, nullptr, consumed, found),
              kOk);
  }
  CFileTypeRecovery engine;
  engine.setJobStore(&ScanJobStore::Instance());
  ASSERT_EQ(engine.startCarvingWithLog(kS, name, 2, image.string()), kOk);
  ASSERT_EQ(engine.examineSector(kS, disk.data() + 200 * kS, kS, 200, 200, 400, -1, nullptr,
                                 consumed, found),
            kOk);
  std::vector<FoundFile> list;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, list), kOk);
  // One record comes from the earlier run's log, the other from this run. found reaches 2 because
  // both engines add to the same variable.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(found, 2u);
  EXPECT_EQ(+list[0].driveLetter, 2);
  EXPECT_TRUE(std::filesystem::exists(ScanJobStore::Instance().currentJobFolder() + name));
}

// Returning a nonzero code from the scan callback stops the carve, and examineSector hands that
// code back.
int32_t CancelAll(void*, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
  return kCancelled;
}

TEST(FileTypeRecovery, CancelDuringACarveWritesNoRecord) {
  Engine e;
  e.engine.SetCallbacks(CancelAll, nullptr, nullptr, 90);
  uint64_t consumed = 1, found = 0;
  // The PDF at 200 needs a scan, whose first progress report cancels.
  EXPECT_EQ(e.examine(200, consumed, found), kCancelled);
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(e.engine.RecordCount(), 0u);
}

}  // namespace
}  // namespace kestrune
