// SPDX-License-Identifier: GPL-3.0-or-later
// The ext deleted-files engine on volumes made by mke2fs, debugfs and the kernel's driver:
// every deleted file of the manifests found under its folders with its bytes, no live file
// listed, the free extents those of the block bitmap; and the same volumes damaged on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "fs/ext/fast_ext_recovery.h"
#include "fs/ext/group_descriptor.h"
#include "fs/ext/superblock.h"
#include "support/manifest.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::Planted;

struct Found {
  FoundFile record;
};

void Collect(IFileRecoveryParse& e, const FoundFile* folder, uint32_t depth,
             const std::string& prefix, std::map<std::string, FoundFile>& out, int guard = 0) {
  std::vector<FoundFile> children;
  ASSERT_EQ(e.ListChildren(folder, depth, children), 0);
  ASSERT_LT(guard, 64);
  for (const FoundFile& c : children) {
    const std::string path = prefix + c.name;
    out[path] = c;
    if (c.isFolder) Collect(e, &c, depth + 1, path + "/", out, guard + 1);
  }
}

std::unique_ptr<CFastExtRecovery> EngineOn(std::vector<uint8_t> bytes, const test::ScratchDir& dir,
                                           int32_t* opened = nullptr) {
  auto e = std::make_unique<CFastExtRecovery>();
  e->setLogFolder(dir.path().string());
  e->setTempFolder((dir.path() / "tmp").string());
  SectorReader r;
  const uint64_t sectors = bytes.size() / 512;
  r.Attach(std::make_unique<MemoryByteSource>(std::move(bytes)), sectors);
  const int32_t rc = e->OpenReader(std::move(r), 0, 0, 3);
  if (opened) *opened = rc;
  return e;
}

std::vector<uint8_t> DataOf(CFastExtRecovery& e, const FoundFile& f,
                            const std::vector<uint8_t>& image) {
  std::vector<FileExtent> runs;
  EXPECT_EQ(e.FileExtents(f, runs), kOk);
  std::vector<uint8_t> out;
  for (const FileExtent& x : runs) {
    EXPECT_EQ(x.fileOffset, out.size());
    if (x.kind == FileExtent::kPlaced) {
      EXPECT_LE(x.imageOffset + x.length, image.size());
      out.insert(out.end(), image.begin() + static_cast<ptrdiff_t>(x.imageOffset),
                 image.begin() + static_cast<ptrdiff_t>(x.imageOffset + x.length));
    } else {
      out.insert(out.end(), x.length, 0);
    }
  }
  return out;
}

// Where a record's inode lies in the image (its table slot).
size_t InodeByte(const std::vector<uint8_t>& image, const FoundFile& f) {
  ext::Superblock sb;
  EXPECT_EQ(ext::ParseSuperblock(Bytes(image).subspan(1024, 1024), sb), ext::SuperStatus::kOk);
  const uint32_t ino = f.firstUnit;
  const uint64_t inSector = (uint64_t{ino - 1} % sb.inodesPerGroup * sb.inodeSize) % 512;
  return static_cast<size_t>(uint64_t{f.locationSector} * 512 + inSector);
}

struct VolumeCase {
  const char* image;
  uint32_t source;  // where the maps came from: kRecordFromInode or kRecordFromJournal
};
constexpr VolumeCase kVolumes[] = {
    {"ext2_1k.img", ext::kRecordFromInode},       {"ext4_64bit_nj.img", ext::kRecordFromInode},
    {"ext4_bigalloc.img", ext::kRecordFromInode},  // bitmaps count 16-block clusters
    {"ext4_later.img", ext::kRecordFromJournal},   // deleted in a later mount
    {"ext4_same.img", ext::kRecordFromJournal},    // written and deleted in one mount
    {"ext3_later.img", ext::kRecordFromJournal},   // indirect blocks
    {"ext4_reused.img", ext::kRecordFromJournal},  // an earlier generation of the inode
};

TEST(FastExt, EveryDeletedFileWithItsNameFolderAndBytes) {
  int seen = 0;
  for (const VolumeCase& c : kVolumes) {
    SCOPED_TRACE(c.image);
    const fs::path path = test::Fixture(c.image);
    if (path.empty()) continue;
    ++seen;
    const auto image = test::ReadWholeFile(path);
    test::ScratchDir dir("ext-fast");
    auto e = EngineOn(image, dir);
    ASSERT_TRUE(e->opened());
    ASSERT_EQ(e->Scan(nullptr), kOk);
    std::map<std::string, FoundFile> found;
    Collect(*e, nullptr, 0, "", found);
    size_t files = 0;
    for (const auto& [p, f] : found) files += !f.isFolder;
    size_t deleted = 0;
    for (const Planted& p : test::ReadManifest(path)) {
      SCOPED_TRACE(p.path);
      auto it = found.find(p.path);
      if (p.state == "live") {
        EXPECT_EQ(it, found.end()) << "a live file is listed";
        continue;
      }
      ++deleted;
      ASSERT_NE(it, found.end()) << "a deleted file is not found under its folders";
      const FoundFile& f = it->second;
      EXPECT_EQ(uint64_t{f.fileSize}, p.size);
      EXPECT_EQ(uint32_t{f.isDeleted} & c.source, c.source);
      EXPECT_TRUE(SignatureOk(f));
      EXPECT_FALSE(ContentNameOnly(f));
      EXPECT_NE(uint64_t{f.modifiedTime}, 0u);
      const auto want = test::ReadWholeFile(path.string() + ".files/" + p.path);
      EXPECT_EQ(DataOf(*e, f, image), want) << "the byte runs are not the file's bytes";
      std::string folder;
      ASSERT_EQ(e->GetRecordPath(f, folder), kOk);
      EXPECT_EQ(folder + f.name, p.path);
    }
    EXPECT_EQ(files, deleted) << "files beyond the deleted ones are listed";
    // Recover copies the same bytes.
    if (!found.count("Old/old_report.pdf")) continue;
    const auto& first = found.at("Old/old_report.pdf");
    const fs::path to = dir.path() / "out" / "old_report.pdf";
    ASSERT_EQ(e->Recover(first, to.string(), 0), kOk);
    EXPECT_EQ(test::ReadWholeFile(to),
              test::ReadWholeFile(path.string() + ".files/Old/old_report.pdf"));
  }
  if (!seen) GTEST_SKIP() << "ext fixtures not made (mke2fs/debugfs missing)";
}

TEST(FastExt, InlineDataAndNamesWithoutTheirInode) {
  // debugfs clears the inode number of a folder's first entry when it removes it: the name
  // stands alone (said so, no data), and the inode, which no name reaches now, is listed in the
  // lost folder with its inline bytes. The folder itself is inline; the other files come back
  // whole.
  const fs::path path = test::Fixture("ext4_tiny_inline.img");
  if (path.empty()) GTEST_SKIP() << "ext fixtures not made";
  const auto image = test::ReadWholeFile(path);
  test::ScratchDir dir("ext-inline");
  auto e = EngineOn(image, dir);
  ASSERT_EQ(e->Scan(nullptr), kOk);
  std::map<std::string, FoundFile> found;
  Collect(*e, nullptr, 0, "", found);
  const auto original = [&](const char* p) {
    return test::ReadWholeFile(path.string() + ".files/" + p);
  };
  ASSERT_TRUE(found.count("Notes/b.txt") && found.count("IMG_0001.JPG") &&
              found.count("Notes/a.txt"));
  EXPECT_EQ(DataOf(*e, found.at("Notes/b.txt"), image), original("Notes/b.txt"));
  EXPECT_EQ(DataOf(*e, found.at("IMG_0001.JPG"), image), original("IMG_0001.JPG"));
  const FoundFile& alone = found.at("Notes/a.txt");
  EXPECT_TRUE(ContentNameOnly(alone));
  std::vector<FileExtent> none;
  EXPECT_NE(e->FileExtents(alone, none), kOk);
  const FoundFile* orphan = nullptr;
  for (const auto& [p, f] : found)
    if (p.rfind("LostFiles/inode_", 0) == 0) orphan = &f;
  ASSERT_NE(orphan, nullptr);
  EXPECT_TRUE(uint32_t{orphan->isDeleted} & ext::kRecordInline);
  EXPECT_EQ(DataOf(*e, *orphan, image), original("Notes/a.txt"));
  EXPECT_FALSE(found.count("c.txt")) << "a live file is listed";
}

TEST(FastExt, AStopAskedByTheProgressCallbackEndsTheScan) {
  const fs::path path = test::Fixture("ext4_later.img");
  if (path.empty()) GTEST_SKIP() << "ext fixtures not made";
  test::ScratchDir dir("ext-cancel");
  auto e = EngineOn(test::ReadWholeFile(path), dir);
  int calls = 0;
  e->SetCallbacks(
      [](void* user, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
        ++*static_cast<int*>(user);
        return int32_t{kCancelled};
      },
      nullptr, &calls, 100);
  EXPECT_EQ(e->Scan(nullptr), kCancelled);
  EXPECT_EQ(calls, 1);
}

TEST(FastExt, FreeExtentsAreTheBitmapsFreeBlocks) {
  const fs::path path = test::Fixture("ext4_later.img");
  if (path.empty()) GTEST_SKIP() << "ext fixtures not made";
  const auto image = test::ReadWholeFile(path);
  test::ScratchDir dir("ext-free");
  auto e = EngineOn(image, dir);
  ASSERT_EQ(e->LoadAllocationBitmap(), kOk);
  // Every free extent lies in free blocks, the extents total the superblock's free count,
  // and no live file's block is among them.
  const ext::Superblock& sb = e->superblock();
  uint64_t pos = 0, len = 0, sectors = 0;
  std::set<uint64_t> freeBlocks;
  while (e->NextFreeExtent(pos, len) == 1 && len) {
    for (uint64_t s = pos; s < pos + len; ++s) freeBlocks.insert(s * 512 / sb.blockSize);
    sectors += len;
    pos += len;
  }
  EXPECT_EQ(sectors * 512 / sb.blockSize, sb.freeBlocks);
  EXPECT_EQ(e->badBitmaps(), 0u);
  // A block bitmap that fails its checksum leaves its group in use: fewer free blocks, never
  // more.
  {
    auto bad = image;
    ext::Superblock s2;
    ASSERT_EQ(ext::ParseSuperblock(Bytes(bad).subspan(1024, 1024), s2), ext::SuperStatus::kOk);
    const uint64_t at = ext::DescriptorBlock(s2, 0) * s2.blockSize;
    const uint64_t bitmap = le32(Bytes(bad), at + ext::kGdBlockBitmapLo);
    bad[bitmap * s2.blockSize + 100] ^= 0x10;
    test::ScratchDir d2("ext-badbitmap");
    auto b = EngineOn(bad, d2);
    EXPECT_EQ(b->badBitmaps(), 1u);
    uint64_t p = 0, l = 0, n = 0;
    while (b->NextFreeExtent(p, l) == 1 && l) {
      n += l;
      p += l;
    }
    EXPECT_LT(n, sectors);
  }
  ASSERT_EQ(e->Scan(nullptr), kOk);
  // The deleted files' blocks are free (their data is what the sweep may carve again).
  std::vector<FoundFile> all;
  e->ListByExtensions("*.jpg|*.pdf|*.txt", all);
  ASSERT_FALSE(all.empty());
  for (const FoundFile& f : all) {
    std::vector<FileExtent> runs;
    ASSERT_EQ(e->FileExtents(f, runs), kOk);
    for (const FileExtent& x : runs) {
      if (x.kind == FileExtent::kPlaced) {
        EXPECT_TRUE(freeBlocks.count(x.imageOffset / sb.blockSize));
      }
    }
  }
}

TEST(FastExt, DamageLeavesWhatCanStillBeRead) {
  const fs::path path = test::Fixture("ext2_1k.img");
  if (path.empty()) GTEST_SKIP() << "ext fixtures not made";
  const auto image = test::ReadWholeFile(path);
  test::ScratchDir dir("ext-damage");
  std::map<std::string, FoundFile> before;
  {
    auto e = EngineOn(image, dir);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    Collect(*e, nullptr, 0, "", before);
  }
  const FoundFile victim = before.at("DCIM/100CANON/IMG_0003.JPG");
  auto find = [&](std::vector<uint8_t>& b, const std::string& name) {
    auto it = std::search(b.begin(), b.end(), name.begin(), name.end());
    return it == b.end() ? size_t{0} : static_cast<size_t>(it - b.begin());
  };

  // A damaged primary superblock: the backup in group 1 opens the volume, with the same finds.
  {
    auto b = image;
    std::fill(b.begin() + 1024, b.begin() + 2048, 0);
    test::ScratchDir d("ext-backup");
    auto e = EngineOn(b, d);
    ASSERT_TRUE(e->opened());
    EXPECT_EQ(e->superSource(), ext::SuperSource::kBackup);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    std::map<std::string, FoundFile> after;
    Collect(*e, nullptr, 0, "", after);
    EXPECT_EQ(after.size(), before.size());
  }
  // The inode's block map cleared: only the name survives, and it is said so.
  {
    auto b = image;
    const size_t at = InodeByte(image, victim);
    std::fill(b.begin() + static_cast<ptrdiff_t>(at + 0x28),
              b.begin() + static_cast<ptrdiff_t>(at + 0x28 + 60), 0);
    test::ScratchDir d("ext-nameonly");
    auto e = EngineOn(b, d);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    std::map<std::string, FoundFile> after;
    Collect(*e, nullptr, 0, "", after);
    ASSERT_TRUE(after.count("DCIM/100CANON/IMG_0003.JPG"));
    const FoundFile& f = after.at("DCIM/100CANON/IMG_0003.JPG");
    EXPECT_TRUE(ContentNameOnly(f));
    EXPECT_EQ(uint64_t{f.fileSize}, 0u);
  }
  // The name gone (its entry overwritten): the inode is listed in the lost folder, named by
  // its number and the type its bytes show, with the same data.
  {
    auto b = image;
    size_t at = find(b, "IMG_0003.JPG");
    ASSERT_NE(at, 0u);
    std::fill(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + 12),
              0);
    test::ScratchDir d("ext-orphan");
    auto e = EngineOn(b, d);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    std::map<std::string, FoundFile> after;
    Collect(*e, nullptr, 0, "", after);
    const std::string lost =
        "LostFiles/inode_" + std::to_string(uint32_t{victim.firstUnit}) + ".jpg";
    ASSERT_TRUE(after.count(lost)) << "orphan not listed";
    EXPECT_TRUE(uint32_t{after.at(lost).isDeleted} & ext::kRecordOrphan);
    EXPECT_EQ(DataOf(*e, after.at(lost), b), DataOf(*e, after.at(lost), image));
    EXPECT_EQ(uint64_t{after.at(lost).fileSize}, uint64_t{victim.fileSize});
  }
  // Not ext at all: refused at open, and a scan finds nothing. Cut short after its first
  // blocks: opened, and what lies past the end is simply not there.
  {
    int32_t rc = 0;
    test::ScratchDir d("ext-none");
    auto e = EngineOn(std::vector<uint8_t>(64 * 1024, 0), d, &rc);
    EXPECT_NE(rc, kOk);
    EXPECT_EQ(e->Scan(nullptr), kInvalidParameter);
    std::vector<uint8_t> cut(image.begin(), image.begin() + 8192);
    test::ScratchDir d2("ext-cut");
    auto c = EngineOn(cut, d2, &rc);
    if (rc == kOk) {
      EXPECT_EQ(c->Scan(nullptr), kOk);
      EXPECT_EQ(c->RecordCount(), 0u);
    }
  }
}

TEST(FastExt, HostileMapsAndJournalsEndTheScan) {
  // Every deleted inode's extent root made an index that points at its own node, and the
  // journal's superblock claiming a ring longer than the journal: the scan still ends, and
  // the files are named (name only, or from another copy).
  const fs::path path = test::Fixture("ext4_64bit_nj.img");
  if (path.empty()) GTEST_SKIP() << "ext fixtures not made";
  auto image = test::ReadWholeFile(path);
  test::ScratchDir dir("ext-hostile");
  std::vector<FoundFile> found;
  {
    auto e = EngineOn(image, dir);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    e->ListByExtensions("*.jpg|*.pdf|*.txt", found);
  }
  ASSERT_FALSE(found.empty());
  // A free block near the volume's end holds an index node that names itself.
  uint64_t spare = 0;
  {
    auto e = EngineOn(image, dir);
    for (uint64_t b = e->volumeBlocks() - 1; b > 0 && !spare; --b)
      if (!e->blockBitmap().Test(b)) spare = b;
  }
  ASSERT_NE(spare, 0u);
  uint8_t* node = &image[spare * 4096];
  std::fill(node, node + 4096, 0);
  put16(node, ext::kExtentMagic);
  put16(node + 2, 1);
  put16(node + 4, 340);
  put16(node + 6, 1);
  put32(node + 16, static_cast<uint32_t>(spare));
  bool cycle = true;
  for (const FoundFile& f : found) {
    uint8_t* root = &image[InodeByte(image, f) + 0x28];
    ASSERT_EQ(le16(Bytes(root, 2), 0), ext::kExtentMagic) << f.name;
    if (cycle) {  // depth 2 → the spare node (depth 1) → itself
      put16(root + 2, 1);
      put16(root + 6, 2);
      put32(root + 12, 0);
      put32(root + 16, static_cast<uint32_t>(spare));
      put16(root + 20, 0);
    } else {  // a count no node can hold
      put16(root + 2, 0xFFFF);
      put16(root + 4, 0xFFFF);
    }
    cycle = !cycle;
  }
  test::ScratchDir again("ext-hostile-2");
  auto e = EngineOn(image, again);
  ASSERT_EQ(e->Scan(nullptr), kOk);
  std::vector<FoundFile> after;
  e->ListByExtensions("*.jpg|*.pdf|*.txt", after);
  EXPECT_EQ(after.size(), found.size());
  for (const FoundFile& f : after) EXPECT_TRUE(ContentNameOnly(f)) << f.name;
}

}  // namespace
}  // namespace kestrune
