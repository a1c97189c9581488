// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "carving/signature_catalogue.h"
#include "core/file_time.h"
#include "core/result_codes.h"
#include "fat_test_util.h"
#include "fs/fat/fast_fat_recovery.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::CollectTree;
using test::FoundEntry;

std::unique_ptr<CFastFatRecovery> ScanImage(const fs::path& img, const test::ScratchDir& logs) {
  auto e = std::make_unique<CFastFatRecovery>();
  e->setLogFolder(logs.path().string());
  e->setTempFolder((logs.path() / "tmp").string());
  EXPECT_EQ(e->OpenImage(img.string(), 7), kOk);
  EXPECT_EQ(e->Scan(nullptr), kOk);
  return e;
}

std::vector<FoundFile> AllRecords(CFastFatRecovery& e) {
  e.log()->flush();
  std::vector<FoundFile> out;
  for (uint32_t i = 1; i <= e.RecordCount(); ++i) {
    FoundFile f{};
    EXPECT_EQ(e.log()->readRecord(i, f), kOk);
    out.push_back(f);
  }
  return out;
}

// The path under which the engine lists a planted file: each component named as the engine
// names it, deleted from the first deleted component on.
std::string ExpectedPath(const std::string& planted, const std::set<std::string>& deletedFolders,
                         bool fileDeleted) {
  std::string out, sofar;
  size_t start = 0;
  while (true) {
    size_t slash = planted.find('/', start);
    std::string comp = planted.substr(start, slash == std::string::npos ? slash : slash - start);
    sofar += (sofar.empty() ? "" : "/") + comp;
    bool last = slash == std::string::npos;
    bool deleted = last ? fileDeleted : deletedFolders.count(sofar) > 0;
    out += test::FoundName(comp, deleted);
    if (last) return out;
    out += "/";
    start = slash + 1;
  }
}

struct ImageCase {
  const char* image;
  std::set<std::string> deletedFolders;
};

// Every deleted file of the three volumes is listed under its folder with its name, size and
// times, and recovers byte-exact; live files are not listed.
TEST(FastFat, ListsAndRecoversEveryDeletedFile) {
  test::UseScratchDataHome();
  const ImageCase cases[] = {
      {"fat12_floppy.img", {}},
      {"fat16_lfn.img", {"Holiday Pictures", "Holiday Pictures/Day one"}},
      {"fat32_card.img", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto img = test::Fixture(c.image);
    if (img.empty()) GTEST_SKIP() << "FAT fixtures not made (mkfs.fat/mtools missing)";
    test::ScratchDir logs("fastfat");
    auto e = ScanImage(img, logs);
    std::map<std::string, FoundEntry> tree;
    CollectTree(*e, nullptr, 0, "", tree);
    size_t expectedFiles = 0;
    for (const auto& p : test::ReadManifest(img)) {
      std::string path = ExpectedPath(p.path, c.deletedFolders, p.state != "live");
      if (p.state == "live") {
        EXPECT_EQ(tree.count(path), 0u) << path << " is live and must not be listed";
        continue;
      }
      if (p.state == "overwritten") continue;  // hidden from listings; checked below
      ++expectedFiles;
      auto it = tree.find(path);
      ASSERT_NE(it, tree.end()) << path;
      const FoundFile& r = it->second.record;
      EXPECT_EQ(+r.fileSize, p.size) << path;
      EXPECT_EQ(+r.isFolder, 0u);
      EXPECT_EQ(+r.sourceKind, kSourceFastFat);
      EXPECT_EQ(+r.driveLetter, 7);
      EXPECT_EQ(+r.signatureOk, 1u) << path;
      // mtools stamps the files with the time the fixture was made.
      EXPECT_GT(+r.modifiedTime, CivilToFileTime({2020, 1, 1}));
      EXPECT_LT(+r.modifiedTime, CivilToFileTime({2050, 1, 1}));
      EXPECT_NE(+r.createdTime, 0u);
      EXPECT_NE(+r.accessedTime, 0u);
      fs::path dest = logs.path() / "out" / std::to_string(r.recordId);
      ASSERT_EQ(e->Recover(r, dest.string(), 0), kOk) << path;
      EXPECT_EQ(test::ReadWholeFile(dest), test::Original(img, p.path)) << path;
      struct stat st {};
      ASSERT_EQ(stat(dest.c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), FileTimeToUnix(+r.modifiedTime));
    }
    uint32_t count = 0;
    ASSERT_EQ(e->CountFiles(nullptr, 0, count), kOk);
    EXPECT_GE(count, expectedFiles);
  }
}

TEST(FastFat, CameraCardFolderKeysAndPaths) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat32_card.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
  test::ScratchDir logs("fastfat");
  auto e = ScanImage(img, logs);
  std::map<std::string, FoundFile> byName;
  for (const FoundFile& r : AllRecords(*e)) byName[r.name] = r;
  ASSERT_TRUE(byName.count("DCIM") && byName.count("100CANON") && byName.count("!MG_0002.JPG"));
  const FoundFile& dcim = byName["DCIM"];
  const FoundFile& canon = byName["100CANON"];
  EXPECT_EQ(+dcim.isFolder, 1u);
  // The photo is filed under (100CANON, depth 2), 100CANON under (DCIM, 1), DCIM under (2, 0).
  auto filedUnder = [&](const FoundFile& r) {
    for (const auto& [key, ids] : e->log()->relations())
      for (uint32_t id : ids)
        if (id == r.recordId) return key;
    return RelationKey{~0ull};
  };
  EXPECT_EQ(filedUnder(byName["!MG_0002.JPG"]), MakeRelationKey(+canon.firstUnit, 2));
  EXPECT_EQ(filedUnder(canon), MakeRelationKey(+dcim.firstUnit, 1));
  EXPECT_EQ(filedUnder(dcim), MakeRelationKey(2, 0));
  std::string path;
  ASSERT_EQ(e->GetRecordPath(byName["!MG_0002.JPG"], path), kOk);
  EXPECT_EQ(path, "DCIM/100CANON/");
  // The folder that holds only live files (and no deleted one) gives no record.
  for (const auto& [name, r] : byName) EXPECT_NE(name, "newdata.bin");
  // A folder record's first unit addresses its children; depth 0 without a record is the root.
  std::vector<FoundFile> kids;
  EXPECT_EQ(e->ListChildren(nullptr, 1, kids), kInvalidParameter);
  ASSERT_EQ(e->ListChildren(&canon, 2, kids), kOk);
  EXPECT_EQ(kids.size(), 4u);  // IMG_0002, 0003, 0005 and HIGHWORD
}

TEST(FastFat, OverwrittenPhotoAndClearedHighWord) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat32_card.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
  // The content check needs the signature catalogue: without it every extension passes.
  SectorReader probe;
  std::vector<uint8_t> noise(512, 0x5A);
  if (checkExtension(noise.data(), noise.size(), "jpg", probe, 512, 0) == 1)
    GTEST_SKIP() << "signature catalogue not available: content check accepts everything";
  test::ScratchDir logs("fastfat");
  auto e = ScanImage(img, logs);
  std::map<std::string, FoundFile> byName;
  for (const FoundFile& r : AllRecords(*e)) byName[r.name] = r;
  ASSERT_TRUE(byName.count("!VERWR.JPG"));
  // Its first cluster belongs to NEWDATA.BIN now: overwritten, and no good content.
  EXPECT_EQ(+byName["!VERWR.JPG"].signatureOk, kContentOverwritten);
  ASSERT_TRUE(byName.count("!IGHWORD.JPG"));
  const FoundFile& high = byName["!IGHWORD.JPG"];
  EXPECT_GT(+high.firstUnit, 0xFFFFu) << "high cluster word not found again";
  EXPECT_EQ(+high.signatureOk, 1u);
  // The photo with signatureOk 0 is left out of listings by extension too.
  std::vector<FoundFile> jpgs;
  ASSERT_EQ(e->ListByExtensions("*.jpg", jpgs), kOk);
  for (const FoundFile& r : jpgs) EXPECT_STRNE(r.name, "!VERWR.JPG");
  EXPECT_EQ(jpgs.size(), 4u);
}

TEST(FastFat, RecoversDeletedFolderTree) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat16_lfn.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
  test::ScratchDir logs("fastfat");
  auto e = ScanImage(img, logs);
  std::map<std::string, FoundEntry> tree;
  CollectTree(*e, nullptr, 0, "", tree);
  ASSERT_TRUE(tree.count("Holiday Pictures"));
  const FoundEntry& holiday = tree["Holiday Pictures"];
  fs::path dest = logs.path() / "out" / "Holiday Pictures";
  // Children of a folder at depth d are filed at d + 1; the separators of the destination
  // path minus the base depth give that depth.
  uint32_t separators = 0;
  for (char ch : dest.string().substr(0, dest.string().size() - 1)) separators += ch == '/';
  ASSERT_EQ(e->Recover(holiday.record, dest.string(), separators - (holiday.depth + 1)), kOk);
  for (const char* f :
       {"Beach at sunset.jpg", "Day one/Hill walk.jpg", "Day one/Travel notes for the trip.txt"}) {
    EXPECT_EQ(test::ReadWholeFile(dest / f),
              test::Original(img, std::string("Holiday Pictures/") + f))
        << f;
  }
  // Recovery never overwrites: the same destination again fails and keeps the file.
  const FoundFile& beach = tree["Holiday Pictures/Beach at sunset.jpg"].record;
  EXPECT_EQ(e->Recover(beach, (dest / "Beach at sunset.jpg").string(), 0), kFileExists);
  EXPECT_EQ(test::ReadWholeFile(dest / "Beach at sunset.jpg"),
            test::Original(img, "Holiday Pictures/Beach at sunset.jpg"));
}

TEST(FastFat, PreviewTargets) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat16_lfn.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
  test::ScratchDir logs("fastfat");
  auto e = ScanImage(img, logs);
  std::map<std::string, FoundEntry> tree;
  CollectTree(*e, nullptr, 0, "", tree);
  // A photo goes to tmp.jpg (mode 0600), a text file into the caller's buffer.
  const FoundFile& photo = tree["Holiday Pictures/Beach at sunset.jpg"].record;
  std::string temp;
  uint32_t count = 0;
  int percent = -1;
  auto progress = [](void* u, int32_t p, int32_t) -> int32_t {
    *static_cast<int*>(u) = p;
    return 0;
  };
  ASSERT_EQ(e->ReadFileData(&photo, temp, nullptr, count, progress, &percent), kOk);
  EXPECT_EQ(fs::path(temp).filename(), "tmp.jpg");
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(test::ReadWholeFile(temp), test::Original(img, "Holiday Pictures/Beach at sunset.jpg"));
  struct stat st {};
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const FoundFile& text = tree["Work/Quarterly report 2015.txt"].record;
  std::vector<uint8_t> buf(1000);
  count = static_cast<uint32_t>(buf.size());
  ASSERT_EQ(e->ReadFileData(&text, temp, buf.data(), count, nullptr, nullptr), kOk);
  EXPECT_TRUE(temp.empty());
  ASSERT_EQ(count, 1000u);
  auto original = test::Original(img, "Work/Quarterly report 2015.txt");
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), original.begin()));
  EXPECT_EQ(e->ReadFileData(nullptr, temp, buf.data(), count, nullptr, nullptr), kInvalidParameter);
}

// The union of free extents is exactly the set of clusters whose table entry is 0.
TEST(FastFat, FreeExtentsMatchTheTable) {
  test::UseScratchDataHome();
  for (const char* name : {"fat12_floppy.img", "fat32_card.img"}) {
    SCOPED_TRACE(name);
    auto img = test::Fixture(name);
    if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
    test::ScratchDir logs("fastfat");
    CFastFatRecovery e;
    e.setLogFolder(logs.path().string());
    ASSERT_EQ(e.OpenImage(img.string(), 1), kOk);
    ASSERT_EQ(e.LoadAllocationBitmap(), kOk);
    auto bytes = test::ReadWholeFile(img);
    const auto& b = e.boot();
    const uint64_t spc = b.sectorsPerCluster;
    const uint64_t clusters = b.clusterCount();
    std::vector<bool> freeByTable(clusters + 2, false);
    Bytes fat(bytes.data() + b.reservedSectors * 512, b.sectorsPerFat * 512);
    for (uint32_t c = 2; c < clusters + 2; ++c) {
      uint32_t v = b.fatBits == 32
                       ? le32(fat, c * 4) & 0x0FFFFFFF
                       : (c & 1 ? le16(fat, c * 3 / 2) >> 4 : le16(fat, c * 3 / 2) & 0xFFF);
      freeByTable[c] = v == 0;
    }
    std::vector<bool> freeByExtents(clusters + 2, false);
    uint64_t pos = 0, len = 0, last = 0;
    int guard = 0;
    while (e.NextFreeExtent(pos, len) == 1 && len > 0 && ++guard < 100000) {
      EXPECT_GE(pos, e.dataStart());
      EXPECT_GE(pos, last);
      EXPECT_LE(pos + len, e.partitionLength());
      for (uint64_t s = pos; s < pos + len; s += spc)
        freeByExtents[(s - e.dataStart()) / spc + 2] = true;
      pos += len;
      last = pos;
    }
    EXPECT_EQ(freeByExtents, freeByTable);
    uint64_t beyond = e.partitionLength() + 10;
    EXPECT_EQ(e.NextFreeExtent(beyond, len), 1);
    EXPECT_EQ(beyond, e.partitionLength());
    EXPECT_EQ(len, 0u);
  }
}

int32_t CancelAt80(void*, int32_t value, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
  return value == 80 ? kCancelled : 0;
}
int32_t CancelAtOnce(void*, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
  return kCancelled;
}

TEST(FastFat, CancellationKeepsFileRecordsOnly) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat16_lfn.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
  test::ScratchDir logs("fastfat");
  CFastFatRecovery e;
  e.setLogFolder(logs.path().string());
  ASSERT_EQ(e.OpenImage(img.string(), 1), kOk);
  e.SetCallbacks(CancelAt80, nullptr, nullptr, 100);
  ASSERT_EQ(e.Scan(nullptr), kCancelled);
  auto records = AllRecords(e);
  EXPECT_EQ(records.size(), 5u);
  for (const FoundFile& r : records) EXPECT_EQ(+r.isFolder, 0u) << r.name;
  e.SetCallbacks(CancelAtOnce, nullptr, nullptr, 9);
  ASSERT_EQ(e.Scan(nullptr), kCancelled);
  EXPECT_EQ(e.RecordCount(), 0u);
}

// Damaged tables: a folder chain that loops and a deleted file whose following cluster is in
// use. The walk ends; the file's data goes on with the next clusters, never the root region.
TEST(FastFat, LoopingChainsAndShortChains) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat16_lfn.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
  auto bytes = test::ReadWholeFile(img);
  std::vector<FoundFile> found;
  {
    test::ScratchDir logs("fastfat");
    auto e = ScanImage(img, logs);
    found = AllRecords(*e);
  }
  const FoundFile* report = nullptr;
  for (const FoundFile& r : found)
    if (std::string(r.name) == "Quarterly report 2015.txt") report = &r;
  ASSERT_NE(report, nullptr);
  const uint32_t fatOffset = le16(Bytes(bytes), 0x0E) * 512;
  const uint32_t fatBytes = le16(Bytes(bytes), 0x16) * 512;
  const uint8_t nfats = bytes[0x10];
  auto setEntry = [&](uint32_t c, uint16_t v) {
    for (uint8_t k = 0; k < nfats; ++k) put16(&bytes[fatOffset + k * fatBytes + c * 2], v);
  };
  setEntry(report->firstUnit + 1, 0xFFFF);  // the next cluster now "belongs" to another file
  // The Work folder's cluster points at itself.
  uint32_t work = 0;
  for (const FoundFile& r : found)
    if (std::string(r.name) == "Work") work = r.firstUnit;
  ASSERT_NE(work, 0u);
  setEntry(work, static_cast<uint16_t>(work));
  test::ScratchDir logs("fastfat");
  CFastFatRecovery e;
  e.setLogFolder(logs.path().string());
  SectorReader r;
  const uint64_t sectors = bytes.size() / 512;
  r.Attach(std::make_unique<MemoryByteSource>(bytes), sectors);
  ASSERT_EQ(e.OpenReader(std::move(r), 0, sectors, 1), kOk);
  ASSERT_EQ(e.Scan(nullptr), kOk);
  fs::path dest = logs.path() / "report.txt";
  ASSERT_EQ(e.Recover(*report, dest.string(), 0), kOk);
  EXPECT_EQ(test::ReadWholeFile(dest), test::Original(img, "Work/Quarterly report 2015.txt"));
}

// A device that fails part-way: the scan ends with what it could read, recovery reports 30.
TEST(FastFat, ReadFaults) {
  test::UseScratchDataHome();
  auto img = test::Fixture("fat32_card.img");
  if (img.empty()) GTEST_SKIP() << "FAT fixtures not made";
  auto bytes = test::ReadWholeFile(img);
  const uint64_t sectors = bytes.size() / 512;
  auto source = std::make_unique<test::FaultySource>(bytes);
  source->vanishPast(uint64_t{2100} * 512);  // past the folders, before the photos' data
  test::ScratchDir logs("fastfat");
  CFastFatRecovery e;
  e.setLogFolder(logs.path().string());
  SectorReader r;
  r.Attach(std::move(source), sectors);
  ASSERT_EQ(e.OpenReader(std::move(r), 0, sectors, 1), kOk);
  ASSERT_EQ(e.Scan(nullptr), kOk);
  auto records = AllRecords(e);
  ASSERT_FALSE(records.empty());
  for (const FoundFile& f : records) {
    if (f.isFolder || f.fileSize == 0) continue;
    EXPECT_EQ(e.Recover(f, (logs.path() / std::to_string(+f.recordId)).string(), 0), kReadFault);
  }
}

TEST(FastFat, RefusesWhatIsNoFatVolume) {
  test::UseScratchDataHome();
  test::ScratchDir logs("fastfat");
  std::vector<uint8_t> zeros(64 * 1024, 0);
  CFastFatRecovery e;
  e.setLogFolder(logs.path().string());
  SectorReader r;
  r.Attach(std::make_unique<MemoryByteSource>(zeros), zeros.size() / 512);
  EXPECT_EQ(e.OpenReader(std::move(r), 0, 0, 1), kInvalidParameter);
  EXPECT_EQ(e.Scan(nullptr), kInvalidParameter);
  EXPECT_EQ(e.RecordCount(), 0u);
  FoundFile huge{};
  huge.clusterBytes = 200u << 20;
  huge.fileSize = 10;
  huge.firstUnit = 2;
  EXPECT_EQ(e.Recover(huge, (logs.path() / "x").string(), 0), kBadClusterSize);
}

// A file of 0 bytes gives an empty destination file and one progress report of 100.
TEST(FastFat, EmptyFileRecovery) {
  test::UseScratchDataHome();
  test::ScratchDir out("fastfat");
  CFastFatRecovery e;
  std::vector<int32_t> reports;
  auto progress = [](void* u, int32_t percent, int32_t hundred, int32_t error,
                     const char*) -> int32_t {
    EXPECT_EQ(hundred, 100);
    EXPECT_EQ(error, 0);
    static_cast<std::vector<int32_t>*>(u)->push_back(percent);
    return 0;
  };
  e.SetCallbacks(nullptr, progress, &reports, 100);
  FoundFile empty{};
  empty.clusterBytes = 4096;
  CopyNameField(empty.name, sizeof empty.name, "empty.txt");
  fs::path dest = out.path() / "sub" / "empty.txt";
  ASSERT_EQ(e.Recover(empty, dest.string(), 0), kOk);
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_EQ(reports, std::vector<int32_t>{100});
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A deleted file written where the allocation wrapped: its first clusters are the volume's
// last two, the rest are clusters 2 and 3. Its chain was cleared, so its clusters follow by the
// contiguous rule, which goes on at cluster 2 after the last one (it used to stop there with a
// read fault). Made with mkfs.fat and mtools; the file's clusters are then moved there.
TEST(FastFat, ADeletedFileThatWrapsFromTheLastClusterToTheFirstComesBackWhole) {
  test::UseScratchDataHome();
  test::ScratchDir work("fat-wrap");
  const auto img = work.path() / "wrap.img";
  const auto data = work.path() / "WRAP.BIN";
  std::vector<uint8_t> original(4 * 2048);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  test::WriteWholeFile(data, original);
  const std::string make = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -s 4 -n WRAP " +
                           img.string() + " 16384 >/dev/null && mcopy -i " + img.string() + " " +
                           data.string() + " ::/WRAP.BIN && mdel -i " + img.string() +
                           " ::/WRAP.BIN";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.fat / mtools failed";
  auto bytes = test::ReadWholeFile(img);
  const Bytes b(bytes);
  const uint32_t bps = le16(b, 11), spc = bytes[13], reserved = le16(b, 14), fats = bytes[16];
  const uint32_t rootEntries = le16(b, 17), fatSectors = le16(b, 22);
  const uint32_t total = le16(b, 19) ? le16(b, 19) : le32(b, 32);
  const uint64_t dataStart =
      (uint64_t{reserved} + uint64_t{fats} * fatSectors) * bps + rootEntries * 32u;
  const uint32_t clusterBytes = bps * spc;
  ASSERT_EQ(clusterBytes, 2048u);
  const uint32_t last =
      static_cast<uint32_t>((uint64_t{total} * bps - dataStart) / clusterBytes + 1);
  auto at = [&](uint32_t c) { return dataStart + uint64_t{c - 2} * clusterBytes; };
  // The deleted entry in the root: point it at the second-to-last cluster.
  const uint64_t root = dataStart - rootEntries * 32u;
  uint64_t entry = 0;
  for (uint64_t o = root; o < dataStart; o += 32)
    if (bytes[o] == 0xE5 && std::memcmp(&bytes[o + 1], "RAP    BIN", 10) == 0) entry = o;
  ASSERT_NE(entry, 0u);
  bytes[entry + 26] = static_cast<uint8_t>(last - 1);
  bytes[entry + 27] = static_cast<uint8_t>((last - 1) >> 8);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at(2)),
            bytes.begin() + static_cast<std::ptrdiff_t>(at(6)), 0);
  const uint32_t order[] = {last - 1, last, 2, 3};
  for (int k = 0; k < 4; ++k)
    std::copy_n(original.begin() + k * clusterBytes, clusterBytes,
                bytes.begin() + static_cast<std::ptrdiff_t>(at(order[k])));

  test::ScratchDir logs("fastfat");
  CFastFatRecovery e;
  e.setLogFolder(logs.path().string());
  SectorReader r;
  const uint64_t sectors = bytes.size() / 512;
  r.Attach(std::make_unique<MemoryByteSource>(bytes), sectors);
  ASSERT_EQ(e.OpenReader(std::move(r), 0, sectors, 1), kOk);
  ASSERT_EQ(e.Scan(nullptr), kOk);
  const FoundFile* wrap = nullptr;
  const auto records = AllRecords(e);
  for (const FoundFile& f : records)
    if (std::string(RecordName(f)).find("RAP.BIN") != std::string::npos) wrap = &f;
  ASSERT_NE(wrap, nullptr);
  std::vector<FileExtent> runs;
  ASSERT_EQ(e.FileExtents(*wrap, runs), kOk);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].imageOffset, at(last - 1));
  EXPECT_EQ(runs[1].imageOffset, at(2));
  const auto dest = logs.path() / "wrap.bin";
  ASSERT_EQ(e.Recover(*wrap, dest.string(), 0), kOk);
  EXPECT_EQ(test::ReadWholeFile(dest), original);
}

}  // namespace
}  // namespace kestrune
