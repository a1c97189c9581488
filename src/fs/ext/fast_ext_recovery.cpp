// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/fast_ext_recovery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "carving/signature_catalogue.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "fs/ext/inline_data.h"

namespace kestrune {

using namespace ext;

namespace {
// Finds deleted files on an ext volume and writes them to a log of records. OpenVolume loads the
// superblock, the group descriptors and the bitmaps; Scan then reads the journal, walks the
// folders from the root, looks up data for the names it collected through Resolve, and searches
// for inodes without a name. These steps share two tables: the bitmaps, which tell whether a block
// or inode is in use now, and copiesOf_, which lists the journal's copies of a block, newest
// first. FileExtents later serves a record's data from the logged runs, and NextFreeExtent walks
// the free space.
constexpr auto kReportEvery = std::chrono::milliseconds(5000);
// MarkReported climbs at most this many parents.
constexpr int kMaxAncestorSteps = 4096;
// Stands in a run's offset for a stretch without stored data; FileExtents turns it into a sparse
// extent.
constexpr uint64_t kHole = ~uint64_t{0};
// Inode table blocks read at a time by the search for orphans.
constexpr uint32_t kTableChunkBlocks = 64;
// Where the superblock keeps its 16-bit count of reserved descriptor blocks, used by
// LoadAllocationBitmap.
constexpr size_t kSbReservedGdt = 0xCE;
constexpr uint64_t kJournalReadBytes = 1u << 20;
// At this many entries ReadCopy empties the whole cache; it does not evict single ones.
constexpr size_t kCopyCacheEntries = 4096;
}  // namespace

// A volume that is already open is left as it is: the new reader is then neither attached nor
// used.
int32_t CFastExtRecovery::OpenReader(SectorReader&& reader, uint64_t firstSector,
                                     uint64_t sectorCount, uint16_t driveLetter) {
  if (open_) return kOk;
  AttachVolume(std::move(reader), firstSector, sectorCount, driveLetter);
  return OpenVolume();
}

// The buffer is sized and zeroed before any check, so it has a full block's length even when the
// result is false. A short read counts as a failure, and a block past volumeBlocks_ is not asked
// of the reader.
bool CFastExtRecovery::ReadBlock(uint64_t block, std::vector<uint8_t>& out) {
  const uint32_t bs = sb_.blockSize;
  out.assign(bs, 0);
  if (block >= volumeBlocks_) return false;
  size_t got = 0;
  return reader_.ReadBytes(out.data(), bs, partStart_ * bps_ + block * bs, &got) == kOk &&
         got == bs;
}

// Tries the primary superblock, then the backups. tryAt parses straight into sb_, so a backup
// refused for its block size has already filled it; that is why sb_ is reset when nothing fits.
bool CFastExtRecovery::ReadSuperblock() {
  const uint64_t volumeBytes = partLength_ * bps_;
  std::vector<uint8_t> raw(kSuperblockBytes);
  auto tryAt = [&](uint64_t offset) {
    if (offset + kSuperblockBytes > volumeBytes) return false;
    size_t got = 0;
    if (reader_.ReadBytes(raw.data(), raw.size(), partStart_ * bps_ + offset, &got) != kOk)
      return false;
    return ParseSuperblock(raw, sb_) == SuperStatus::kOk;
  };
  if (tryAt(kSuperblockOffset)) {
    superSource_ = SuperSource::kPrimary;
    return true;
  }
  // A damaged primary: the copies in the first odd groups, for each block size (a backup
  // read for the wrong size would say another size and is refused).
  for (uint32_t bs = 1024; bs <= 65536; bs <<= 1)
    for (uint64_t off : BackupSuperblockOffsets(bs))
      if (tryAt(off) && sb_.blockSize == bs) {
        // ReadGroups goes by this source when it chooses which copy of the descriptors to read.
        superSource_ = SuperSource::kBackup;
        return true;
      }
  sb_ = Superblock{};
  return false;
}

// Fills groups_ with one descriptor per group and succeeds when at least one of them names an
// inode table. An unreadable descriptor block is replaced by zeros so that the other groups can
// still be used. A failed checksum is counted in badDescriptors_, but the descriptor is kept.
bool CFastExtRecovery::ReadGroups() {
  const uint64_t groups = sb_.groupCount();
  if (groups == 0 || groups > kMaxGroups) return false;
  groups_.assign(static_cast<size_t>(groups), GroupDescriptor{});
  badDescriptors_ = 0;
  const uint32_t descBytes = sb_.has64Bit() ? sb_.descSize : 32;
  const uint64_t perBlock = sb_.blockSize / descBytes;
  // With a backup superblock the descriptors are read from the copy beside it.
  uint64_t shift = 0;
  if (superSource_ == SuperSource::kBackup) shift = sb_.blocksPerGroup;
  std::vector<uint8_t> block;
  // All ones matches no real block number, so the first group loads its block; the groups after it
  // reuse the buffer while the number stays the same.
  uint64_t loaded = ~uint64_t{0};
  bool any = false;
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t b = DescriptorBlock(sb_, g);
    // With META_BG the descriptor blocks are spread over the groups, so a single shift to the
    // backup table would not fit them.
    if (!(sb_.incompat & kIncompatMetaBg)) b += shift;
    if (b != loaded) {
      if (!ReadBlock(b, block)) block.assign(sb_.blockSize, 0);
      loaded = b;
    }
    // With 4096-byte blocks and 64-byte descriptors a block holds 64 of them, so group 70 is entry
    // 6 of its block, at byte 384.
    const size_t off = static_cast<size_t>((g % perBlock) * descBytes);
    GroupDescriptor d =
        ParseGroupDescriptor(Bytes(block).subspan(off, descBytes), sb_, static_cast<uint32_t>(g));
    if (!d.checksumOk) ++badDescriptors_;
    any |= d.inodeTable != 0;
    groups_[g] = d;
  }
  return any;
}

// The order matters: block reads need sb_ and volumeBlocks_, the descriptors need block reads, and
// LoadAllocationBitmap does nothing until open_ is set. Its result is not passed on, so a volume
// whose bitmaps cannot be read still opens, but NextFreeExtent then offers nothing.
int32_t CFastExtRecovery::OpenVolume() {
  if (!ReadSuperblock()) return kInvalidParameter;
  const uint64_t volumeBytes = partLength_ * bps_;
  // The superblock may claim more blocks than the partition has room for; the smaller number
  // bounds the block reads that follow.
  volumeBlocks_ = std::min<uint64_t>(sb_.blocksCount, volumeBytes / sb_.blockSize);
  if (volumeBlocks_ <= sb_.firstDataBlock) return kInvalidParameter;
  if (!ReadGroups()) return kInvalidParameter;
  open_ = true;
  LoadAllocationBitmap();
  // The journal is read by the scan, which shows progress while it reads a large one.
  journalTried_ = false;
  return kOk;
}

// Rebuilds blocks_ and inodes_ from all groups. Both start fully in use, and only a bitmap that
// was read or an uninitialised flag opens up a group's bits, so a group that cannot be read offers
// neither free blocks nor free inodes.
int32_t CFastExtRecovery::LoadAllocationBitmap() {
  if (!open_) return kOk;
  const uint32_t ratio = sb_.clusterRatio;
  // Rounded up, so that a last cluster lying partly past the end still gets a bit: 100 blocks at
  // 16 to a cluster make 7 clusters.
  const uint64_t clusters = (volumeBlocks_ + ratio - 1) / ratio;
  badBitmaps_ = 0;
  blocks_.Reset(clusters, true);
  inodes_.Reset(sb_.inodesCount + 1, true);  // bit i: inode i (bit 0 stands for no inode)
  std::vector<uint8_t> raw;
  bool anyRead = false;
  auto markUsed = [&](uint64_t first, uint64_t count) {
    if (first >= volumeBlocks_) return;
    count = std::min(count, volumeBlocks_ - first);
    if (count == 0) return;
    // A cluster that is touched at all is marked whole: with 16 blocks to a cluster, blocks 30 to
    // 33 mark clusters 1 and 2.
    const uint64_t c0 = first / ratio, c1 = (first + count - 1) / ratio;
    blocks_.SetRange(c0, c1 - c0 + 1, true);
  };
  const uint64_t tableBlocks =
      (uint64_t{sb_.inodesPerGroup} * sb_.inodeSize + sb_.blockSize - 1) / sb_.blockSize;
  for (uint64_t g = 0; g < groups_.size(); ++g) {
    const GroupDescriptor& d = groups_[g];
    const uint64_t firstBlock = sb_.firstDataBlock + g * sb_.blocksPerGroup;
    const uint64_t firstCluster = firstBlock / ratio;
    if (firstBlock >= volumeBlocks_) break;
    // The last group may be short, so its share is cut at the volume's end.
    const uint64_t inGroup =
        std::min<uint64_t>(sb_.clustersPerGroup, (volumeBlocks_ - firstBlock + ratio - 1) / ratio);
    if (d.flags & kGroupBlockUninit) {
      blocks_.SetRange(firstCluster, inGroup, false);
      anyRead = true;
    } else if (d.blockBitmap != 0 && ReadBlock(d.blockBitmap, raw)) {
      // A bitmap whose checksum fails is not trusted: its group stays in use, so that the
      // sweep never takes a live file's blocks for free.
      const bool wide = sb_.has64Bit() && sb_.descSize >= 64;
      // Descriptors under 64 bytes keep just the low half of the checksum, so 16 bits are compared
      // for them.
      if (sb_.metadataCsum() &&
          BitmapChecksum(sb_.checksumSeed, raw, sb_.clustersPerGroup, wide) != d.blockBitmapCsum)
        ++badBitmaps_;
      else
        blocks_.Assign(firstCluster, raw, inGroup);
      anyRead = true;
    }
    // The group's own metadata is in use whatever its bitmap says.
    if (sb_.groupHasSuper(g)) {
      const uint64_t descBlocks =
          (groups_.size() * (sb_.has64Bit() ? sb_.descSize : 32) + sb_.blockSize - 1) /
          sb_.blockSize;
      markUsed(firstBlock, 1 + descBlocks);
    }
    const uint64_t firstInode = g * sb_.inodesPerGroup + 1;
    if (d.flags & kGroupInodeUninit) {
      inodes_.SetRange(firstInode, sb_.inodesPerGroup, false);
    } else if (d.inodeBitmap != 0 && ReadBlock(d.inodeBitmap, raw)) {
      inodes_.Assign(firstInode, raw, sb_.inodesPerGroup);
    }
  }
  // This needs a loop of its own after all bitmaps are in: a group's bitmaps and inode table may
  // lie inside another group, and assigning that group's bitmap later could clear the marks again.
  for (const GroupDescriptor& d : groups_) {
    markUsed(d.blockBitmap, 1);
    markUsed(d.inodeBitmap, 1);
    markUsed(d.inodeTable, tableBlocks);
  }
  markUsed(0, sb_.firstDataBlock + 1);  // the boot block and the primary superblock
  // The reserved room for growing the descriptor table follows the primary descriptors.
  {
    std::vector<uint8_t> sbRaw(kSuperblockBytes);
    size_t got = 0;
    if (reader_.ReadBytes(sbRaw.data(), sbRaw.size(), partStart_ * bps_ + kSuperblockOffset,
                          &got) == kOk) {
      const uint64_t descBlocks =
          (groups_.size() * (sb_.has64Bit() ? sb_.descSize : 32) + sb_.blockSize - 1) /
          sb_.blockSize;
      for (uint64_t g = 0; g < groups_.size(); ++g)
        if (sb_.groupHasSuper(g))
          markUsed(sb_.firstDataBlock + g * sb_.blocksPerGroup + 1 + descBlocks,
                   le16(Bytes(sbRaw), kSbReservedGdt));
    }
  }
  bitmapRead_ = anyRead;
  return anyRead ? kOk : kReadFault;
}

// Usage is known per cluster, so a block counts as in use when its cluster does. Blocks past the
// end of the map count as in use too, through Bitmap::Test.
bool CFastExtRecovery::BlockInUse(uint64_t block) const {
  return blocks_.Test(block / sb_.clusterRatio);
}

// Inode 0 and numbers above the inode count read as in use and so are not reported free.
bool CFastExtRecovery::InodeFree(uint32_t ino) const { return !inodes_.Test(ino); }

// Works out where an inode is stored from its number, which counts from 1. With 8192 inodes of 256
// bytes per group and 4096-byte blocks, inode 8210 is index 17 of group 1: byte 4352 of that
// group's table, so its block 1 at offset 256.
bool CFastExtRecovery::InodePlace(uint32_t ino, uint64_t& block, uint32_t& offset) const {
  if (ino == 0 || ino > sb_.inodesCount) return false;
  const uint64_t g = (ino - 1) / sb_.inodesPerGroup;
  const uint64_t index = (ino - 1) % sb_.inodesPerGroup;
  if (g >= groups_.size() || groups_[g].inodeTable == 0) return false;
  const uint64_t byte = index * sb_.inodeSize;
  block = groups_[g].inodeTable + byte / sb_.blockSize;
  offset = static_cast<uint32_t>(byte % sb_.blockSize);
  return block < volumeBlocks_;
}

// Reads an inode from its table on the disk. Every parse status but kShort gives true, an empty or
// deleted inode included, so callers test the mode or live() themselves. absByte is kept because
// inline data and a record's sector are derived from it.
bool CFastExtRecovery::ReadInode(uint32_t ino, InodeCopy& out) {
  uint64_t block = 0;
  uint32_t offset = 0;
  if (!InodePlace(ino, block, offset)) return false;
  out.raw.assign(sb_.inodeSize, 0);
  size_t got = 0;
  const uint64_t at = partStart_ * bps_ + block * sb_.blockSize + offset;
  if (reader_.ReadBytes(out.raw.data(), out.raw.size(), at, &got) != kOk) return false;
  out.absByte = at;
  out.fromJournal = false;
  const InodeStatus s = ParseInode(out.raw, sb_, ino, out.inode);
  return s != InodeStatus::kShort;
}

// Reads block j, counted from the journal's start, by finding its run in journalMap_. Single reads
// go straight to the disk; sequential ones are served from a window in journalCache_. The window
// does not go past one run, since the next run may lie elsewhere on the volume.
bool CFastExtRecovery::ReadJournalBlock(uint32_t j, std::vector<uint8_t>& out, bool sequential) {
  // The journal's own block map: runs in file order.
  auto it = std::upper_bound(journalMap_.begin(), journalMap_.end(), uint64_t{j},
                             [](uint64_t v, const Mapping& m) { return v < m.logical; });
  // The search gives the first run that starts after j, so the run before it is the only one that
  // can hold j. A gap between two runs is caught by the length test below.
  if (it == journalMap_.begin()) return false;
  --it;
  if (j >= it->logical + it->count) return false;
  const uint32_t bs = sb_.blockSize;
  if (!sequential) return ReadBlock(it->physical + (j - it->logical), out);
  // The ring is read in order when it is scanned: a megabyte of its run at a time.
  if (j < journalCacheFirst_ || j >= journalCacheFirst_ + journalCacheBlocks_) {
    const uint64_t physical = it->physical + (j - it->logical);
    // Three limits apply: the window's size, the rest of this run and the volume's end. With
    // 4096-byte blocks the first is 256 blocks.
    uint64_t n = std::min<uint64_t>({kJournalReadBytes / bs, it->logical + it->count - j,
                                     volumeBlocks_ > physical ? volumeBlocks_ - physical : 0});
    if (n == 0) return false;
    journalCache_.assign(static_cast<size_t>(n * bs), 0);
    size_t got = 0;
    if (reader_.ReadBytes(journalCache_.data(), journalCache_.size(),
                          partStart_ * bps_ + physical * bs, &got) != kOk) {
      // A bad sector somewhere in the megabyte: the block alone.
      journalCacheBlocks_ = 0;
      return ReadBlock(physical, out);
    }
    // The window's bounds are set after the read has worked, so they do not describe bytes that
    // were not loaded.
    journalCacheFirst_ = j;
    journalCacheBlocks_ = static_cast<uint32_t>(n);
  }
  const size_t at = size_t{j - journalCacheFirst_} * bs;
  out.assign(journalCache_.begin() + static_cast<std::ptrdiff_t>(at),
             journalCache_.begin() + static_cast<std::ptrdiff_t>(at + bs));
  return true;
}

// Gives the block image of jscan_.copies[i]. The cache is keyed by that index, which has a meaning
// for one result of ScanJournal only; ReadJournal therefore clears the cache together with jscan_.
bool CFastExtRecovery::ReadCopy(size_t i, std::vector<uint8_t>& out) {
  if (i >= jscan_.copies.size()) return false;
  // The copies of inode table blocks are read for each of their inodes: the last few
  // thousand read are kept.
  if (auto hit = copyCache_.find(i); hit != copyCache_.end()) {
    out = hit->second;
    return true;
  }
  const JournalCopy& c = jscan_.copies[i];
  if (!ReadJournalBlock(c.journalBlock, out, false)) return false;
  // jbd2 zeroes the first four bytes of a logged block that begins with the journal's own magic.
  // The magic is put back so that the copy equals the block that was logged.
  if (c.escaped && out.size() >= 4) out[0] = 0xC0, out[1] = 0x3B, out[2] = 0x39, out[3] = 0x98;
  if (copyCache_.size() >= kCopyCacheEntries) copyCache_.clear();
  copyCache_.emplace(i, out);
  return true;
}

// Builds the journal's tables in order: journalMap_, which journal reads go through, then the
// journal superblock from block 0, then the list of block copies and copiesOf_. An early return
// leaves journalRead_ false and copiesOf_ empty, and the scan goes on with the disk alone.
void CFastExtRecovery::ReadJournal() {
  journalRead_ = false;
  journalMap_.clear();
  jscan_ = JournalScan{};
  journalCacheBlocks_ = 0;
  copyCache_.clear();
  copiesOf_.clear();
  if (!sb_.hasJournal() || sb_.journalInode == 0 || sb_.journalInode > sb_.inodesCount) return;
  InodeCopy j;
  if (!ReadInode(sb_.journalInode, j) || !j.inode.live()) return;
  const uint64_t blocks = (j.inode.size + sb_.blockSize - 1) / sb_.blockSize;
  // Mapped as a live file, so its nodes come from the disk and not from journal copies, which are
  // not known yet.
  if (!MapInode(j, journalMap_, false) || journalMap_.empty()) return;
  uint64_t mapped = 0;
  for (const Mapping& m : journalMap_) mapped = std::max(mapped, m.logical + m.count);
  std::vector<uint8_t> head;
  if (!ReadJournalBlock(0, head, false)) return;
  // The limit is the smaller of the inode's size and the end of its map, as journal blocks past
  // the map cannot be read.
  if (ParseJournalSuper(head, std::min(blocks, mapped), js_) != JournalStatus::kOk) return;
  if (js_.blockSize != sb_.blockSize) return;  // the journal's blocks are the volume's
  ScanJournal(
      js_,
      [this](uint32_t jb, std::vector<uint8_t>& out) { return ReadJournalBlock(jb, out, true); },
      jscan_);
  // The window served the sequential scan; the reads after it pick single copies and do not use
  // it.
  journalCache_.clear();
  journalCache_.shrink_to_fit();
  journalCacheBlocks_ = 0;
  for (size_t i = 0; i < jscan_.copies.size(); ++i)
    copiesOf_[jscan_.copies[i].fsBlock].push_back(i);
  // Newest first: committed transactions before those whose commit block is gone, each by
  // sequence around the ring's own.
  for (auto& [block, list] : copiesOf_)
    std::stable_sort(list.begin(), list.end(), [this](size_t a, size_t b) {
      // Users of copiesOf_ take the first copy that passes their tests, so this order decides
      // which version of a block wins. Within one transaction the higher journal block comes
      // first.
      const JournalCopy &x = jscan_.copies[a], &y = jscan_.copies[b];
      if (x.committed != y.committed) return x.committed;
      if (x.sequence != y.sequence) return NewerTransaction(x.sequence, y.sequence);
      return x.journalBlock > y.journalBlock;
    });
  journalRead_ = true;
}

// A result other than 0 comes from the callback and ends the scan; Scan and FindOrphans hand it
// straight to their caller. Without a callback the scan runs through.
int32_t CFastExtRecovery::Report(int32_t value, int32_t remaining) {
  if (!scanProgress_) return 0;
  return scanProgress_(user_, value, static_cast<int32_t>(weight_), remaining, 0, 0, RecordCount(),
                       0);
}

// Turns an inode's block map into runs, through the extent walk or the indirect one. A size of 0
// and inline data give true with an empty map, so callers that need blocks must test for that.
// With deleted set, a tree node may come from the journal.
bool CFastExtRecovery::MapInode(const InodeCopy& c, std::vector<Mapping>& out, bool deleted) {
  out.clear();
  const Inode& in = c.inode;
  const uint64_t blocks = (in.size + sb_.blockSize - 1) / sb_.blockSize;
  if (blocks == 0 || in.hasInlineData()) return true;
  // The nodes of a deleted file's tree: the disk's copy when it still holds a node and the
  // block is free (not another file's now), else the newest copy in the journal that does.
  BlockReader read = [&](uint64_t block, std::vector<uint8_t>& buf) {
    const bool extents = in.usesExtents();
    auto usable = [&](const std::vector<uint8_t>& b) {
      // A node without entries maps nothing, and an all-zero indirect block would read as nothing
      // but holes. Accepting either would keep a better copy in the journal from being tried.
      if (extents) {
        ExtentHeader h;
        return ParseExtentHeader(b, h) && h.entries > 0;
      }
      return std::any_of(b.begin(), b.end(), [](uint8_t v) { return v != 0; });
    };
    if (!deleted) return ReadBlock(block, buf);
    if (!BlockInUse(block) && ReadBlock(block, buf) && usable(buf)) return true;
    auto it = copiesOf_.find(block);
    if (it != copiesOf_.end())
      for (size_t i : it->second)
        if (ReadCopy(i, buf) && usable(buf)) return true;
    return false;
  };
  MapStatus s;
  if (in.usesExtents())
    s = WalkExtents(Bytes(in.blockMap.data(), in.blockMap.size()), volumeBlocks_, blocks, read,
                    out);
  else
    s = WalkIndirect(Bytes(in.blockMap.data(), in.blockMap.size()), sb_.blockSize, volumeBlocks_,
                     blocks, read, out);
  return s == MapStatus::kOk;
}

// Turns an inode into byte runs that cover its whole size, holes included. False when it is
// neither file nor folder, is empty or encrypted, or has a map that ends before its size. Blocks
// in use again do not make it fail: they set overwritten, and validBytes tells how many bytes come
// before the first of them.
bool CFastExtRecovery::UsableMap(const InodeCopy& c, uint64_t& size, std::vector<StoredRun>& runs,
                                 bool deleted, bool& overwritten, uint64_t& validBytes) {
  runs.clear();
  overwritten = false;
  const Inode& in = c.inode;
  size = in.isDirectory() || in.isRegular() ? in.size : 0;
  validBytes = size;
  if (size == 0 || in.encrypted()) return false;
  if (in.hasInlineData()) {
    if (c.raw.size() < kGoodOldInodeBytes) return false;
    uint64_t got = 0;
    for (const InlinePiece& p : InlineDataPieces(c.raw, in.extraIsize, size)) {
      // Inline data is addressed inside the inode record this copy was read from; for a journal
      // copy that place is in the journal.
      runs.push_back({c.absByte + p.offset, p.length});
      got += p.length;
    }
    return got == size;
  }
  std::vector<Mapping> map;
  if (!MapInode(c, map, deleted) || map.empty()) return false;
  const uint64_t bs = sb_.blockSize;
  uint64_t at = 0;  // file bytes placed
  bool seenUsed = false;
  // With 4096-byte blocks, a size of 10000 and one-block runs at logical 0 and 2, the result is
  // 4096 bytes of data, a hole of 4096 and 1808 bytes of data.
  for (const Mapping& m : map) {
    if (at >= size) break;
    const uint64_t start = m.logical * bs;
    if (start > at) {  // a hole before the run
      const uint64_t len = std::min(start, size) - at;
      runs.push_back({kHole, len});
      at += len;
      if (at >= size) break;
    }
    const uint64_t len = std::min(m.count * bs, size - at);
    if (m.unwritten) {
      runs.push_back({kHole, len});
    } else {
      runs.push_back({(partStart_ * bps_) + m.physical * bs, len});
      // The first block in use again sets the limit. With 4096-byte blocks, a run that starts at
      // file byte 8192 and has its third block taken gives a validBytes of 16384.
      if (deleted && !seenUsed)
        for (uint64_t k = 0; k < m.count && k * bs < len; ++k)
          if (BlockInUse(m.physical + k)) {
            seenUsed = true;
            overwritten = true;
            validBytes = at + k * bs;
            break;
          }
    }
    at += len;
  }
  // A map that covers less than the size ends in zeros (a sparse tail) only where the file's
  // own block count says so; otherwise the copy was cut short and is not the file's.
  if (at < size) return false;
  return true;
}

// Looks for a copy of the inode whose data can still be located, on the disk first and then in the
// journal. The disk's inode is accepted even when some of its blocks are in use again; the callers
// then cut the data at validBytes. When no copy will do, found stays false but the disk's inode is
// still handed back.
CFastExtRecovery::Resolved CFastExtRecovery::Resolve(uint32_t ino, bool wantDirectory) {
  Resolved r;
  InodeCopy cur;
  const bool haveCur = ReadInode(ino, cur);
  auto kindOk = [&](const Inode& in) {
    return wantDirectory ? in.isDirectory() : (in.isRegular() || in.mode == 0);
  };
  if (haveCur && cur.inode.mode != 0 && kindOk(cur.inode) &&
      UsableMap(cur, r.size, r.runs, true, r.overwritten, r.validBytes)) {
    r.found = true;
    r.copy = std::move(cur);
    return r;
  }
  uint64_t block = 0;
  uint32_t offset = 0;
  // First the copies of this file (the same generation); then, when the inode was given to
  // another file since that left no data of its own, the earlier file's copies whose blocks
  // are all still free.
  for (int pass = 0; pass < 2 && journalRead_ && InodePlace(ino, block, offset); ++pass) {
    const bool sameGeneration = pass == 0;
    // Without a disk inode to compare generations with, the first pass has treated every copy as
    // the same file's, so a second pass would find nothing new.
    if (!sameGeneration && !(haveCur && cur.inode.mode != 0)) break;
    auto it = copiesOf_.find(block);
    if (it != copiesOf_.end()) {
      std::vector<uint8_t> buf;
      for (size_t i : it->second) {
        if (!ReadCopy(i, buf) || offset + sb_.inodeSize > buf.size()) continue;
        InodeCopy c;
        c.raw.assign(buf.begin() + offset, buf.begin() + offset + sb_.inodeSize);
        c.fromJournal = true;
        const JournalCopy& jc = jscan_.copies[i];
        // The copy's own place on the volume is worked out so that the record's sector and any
        // inline runs point at the bytes that hold this version.
        uint64_t physical = 0;
        for (const Mapping& m : journalMap_)
          if (jc.journalBlock >= m.logical && jc.journalBlock < m.logical + m.count)
            physical = m.physical + (jc.journalBlock - m.logical);
        c.absByte = partStart_ * bps_ + physical * sb_.blockSize + offset;
        const InodeStatus s = ParseInode(c.raw, sb_, ino, c.inode);
        // A copy is used only when the inode was live in it, which is its state before the
        // deletion.
        if (s == InodeStatus::kShort || s == InodeStatus::kEmpty || !c.inode.live()) continue;
        if (!kindOk(c.inode) || c.inode.mode == 0) continue;
        // The same file: a reused inode gets a new generation.
        const bool same =
            !(haveCur && cur.inode.mode != 0) || c.inode.generation == cur.inode.generation;
        if (same != sameGeneration) continue;
        if (!UsableMap(c, r.size, r.runs, true, r.overwritten, r.validBytes)) continue;
        if (!sameGeneration && r.overwritten) continue;
        r.found = true;
        r.copy = std::move(c);
        return r;
      }
    }
  }
  // Nothing holds the map: the inode's times and kind still tell about the file.
  r.runs.clear();
  // UsableMap writes into r even when it then fails, so what refused copies left behind is cleared
  // here.
  r.size = 0;
  r.validBytes = 0;
  if (haveCur) r.copy = std::move(cur);
  return r;
}

bool CFastExtRecovery::TopIsRoot(uint32_t topRecordId) {
  return log_->listedUnderFolder(topRecordId, kRootInode);
}

// Runs the whole search and fills the log; with logName it just opens that log. The order is
// fixed: the journal before the folders, whose walk uses its copies; all folders before the
// candidates, so that their other names and parents are known; orphans after that, so that inodes
// with a name are left out; folder records last, when it is clear which folders lead to a found
// file.
int32_t CFastExtRecovery::Scan(const char* logName) {
  queue_.clear();
  walked_.clear();
  folders_.clear();
  depth_.clear();
  reported_.clear();
  reportedSet_.clear();
  candidates_.clear();
  candidateOf_.clear();
  namedInodes_.clear();
  namedNoInode_.clear();
  liveChildren_.clear();
  lostFolderUsed_ = false;
  if (logName) return OpenLog(logName);
  if (int32_t e = OpenLog(MakeLogName("Fast", partStart_)); e != kOk) return e;
  if (!open_) return kInvalidParameter;
  if (int32_t a = Report(0, -1); a != 0) return a;
  // The journal is read once per opened volume; a repeated scan reuses its tables.
  if (!journalTried_) {
    ReadJournal();
    journalTried_ = true;
  }
  // Files whose names and contents are encrypted cannot be read without their keys; the
  // volume's other files still can, and the free space is still swept.
  depth_[kRootInode] = 0;
  queue_.push_back({kRootInode, false});
  if (int32_t a = Report(1, -1); a != 0) return a;
  auto last = std::chrono::steady_clock::now();
  int32_t value = 1;
  while (!queue_.empty()) {
    Folder f = queue_.front();
    queue_.pop_front();
    // A folder can be queued more than once, through several entries or a damaged tree that loops;
    // the first visit walks it and the others end here.
    if (!walked_.insert(f.ino).second) continue;
    WalkFolder(f);
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kReportEvery) {
      last = now;
      // The number of folders is not known beforehand, so the value creeps up by one per report
      // and stops at 60, where the next stage begins.
      value = std::min(value + 1, 60);
      if (int32_t a = Report(value, -1); a != 0) return a;
    }
  }
  if (int32_t a = Report(60, -1); a != 0) return a;
  for (const Candidate& c : candidates_) {
    AddFileRecord(c);
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kReportEvery) {
      last = now;
      if (int32_t a = Report(65, -1); a != 0) return a;
    }
  }
  if (int32_t a = Report(70, -1); a != 0) return a;
  if (int32_t a = FindOrphans(); a != 0) return a;
  // The collecting folder gets a record only when a file was put in it; AddFileRecord and
  // AddOrphan set the mark.
  if (lostFolderUsed_) {
    FoundFile* rec = log_->appendRecord();
    if (rec) {
      const uint32_t id = rec->recordId;
      rec->driveLetter = letter_;
      rec->sourceKind = kSourceFastExt;
      rec->isFolder = 1;
      rec->isDeleted = kRecordDeleted;
      rec->signatureOk = 1;
      rec->firstUnit = kLostFolderKey;
      rec->clusterBytes = kNoClusterSize;
      rec->volumeStart = partStart_;
      CopyNameField(rec->name, sizeof rec->name, "LostFiles");
      log_->addRelation(RootKey(), id, kLostFolderKey, "LostFiles");
    }
  }
  // Only folders noted by MarkReported get a record, so those that lead to no found file stay out
  // of the log.
  for (uint32_t ino : reported_) {
    auto it = folders_.find(ino);
    if (it == folders_.end()) continue;
    const FoundFile image = it->second;
    const uint32_t parent = image.recordId;
    FoundFile* rec = log_->appendRecord();
    if (!rec) break;
    // The log's id is saved first because copying the image over the record replaces it with the
    // parent's inode number.
    const uint32_t id = rec->recordId;
    *rec = image;
    rec->recordId = id;
    log_->addRelation(MakeRelationKey(parent, depth_[parent]), id, image.firstUnit, image.name);
  }
  log_->flush();
  return Report(100, 0);
}

// Prepares a folder's record in folders_ and its depth in depth_ without logging anything. The
// first name found for an inode wins. At kMaxFolders nothing is added and no depth is set, which
// is why NoteCandidate looks in depth_ before it queues a folder.
void CFastExtRecovery::AddFolderImage(uint32_t ino, uint32_t parent, const std::string& name,
                                      const Inode& in, uint64_t sector, bool deleted) {
  if (folders_.count(ino) || folders_.size() >= kMaxFolders) return;
  FoundFile image{};
  image.driveLetter = letter_;
  image.sourceKind = kSourceFastExt;
  image.isFolder = 1;
  image.isDeleted = deleted ? kRecordDeleted : 0;
  image.signatureOk = 1;
  // Holds the parent's inode number for now: MarkReported climbs by it, and Scan puts the log's id
  // in its place.
  image.recordId = parent;
  image.firstUnit = ino;
  image.clusterBytes = sb_.blockSize;
  image.createdTime = in.created;
  image.accessedTime = in.accessed;
  image.modifiedTime = in.modified;
  image.locationSector = sector;
  image.volumeStart = partStart_;
  CopyNameField(image.name, sizeof image.name,
                FitNameKeepingExtension(SanitizeFileName(name), kFoundFileNameBytes - 1));
  folders_[ino] = image;
  depth_[ino] = depth_[parent] + 1;
}

// Reads a folder's blocks and hands the entries to NoteCandidate. A live folder is taken from its
// disk inode, a deleted one through Resolve, which may give an older copy. Blocks are parsed as
// they stand now and again in their journal versions, so names already overwritten on the disk can
// still turn up.
void CFastExtRecovery::WalkFolder(const Folder& f) {
  InodeCopy dir;
  std::vector<StoredRun> runs;
  std::vector<Mapping> map;
  if (!f.deleted) {
    if (!ReadInode(f.ino, dir) || !dir.inode.isDirectory()) return;
    if (dir.inode.encrypted()) return;
    if (dir.inode.hasInlineData()) {
      // An inline folder: its entries (after the 4-byte parent number) live in the inode.
      // The first piece begins with the parent's inode number; each piece is its own run of
      // records.
      const uint64_t sector = dir.absByte / bps_;
      bool firstPiece = true;
      // At least 60 bytes are asked for even when the size is smaller, so that entries left behind
      // the current end can be seen.
      for (const InlinePiece& p : InlineDataPieces(dir.raw, dir.inode.extraIsize,
                                                   std::max<uint64_t>(dir.inode.size, 60))) {
        const size_t skip = firstPiece ? 4 : 0;
        firstPiece = false;
        if (p.length <= skip) continue;
        const Bytes piece = Bytes(dir.raw).subspan(p.offset + skip, p.length - skip);
        // The piece's length serves as the block size, so record lengths are checked against the
        // piece and not against a volume block.
        DirParseOptions o{static_cast<uint32_t>(piece.size()), sb_.inodesCount, sb_.hasFiletype(),
                          false};
        for (DirEntry e : ParseDirectoryBlock(piece, o)) {
          if (e.live) liveChildren_.insert(e.inode);
          NoteCandidate(e, f.ino, sector);
        }
      }
      return;
    }
    if (!MapInode(dir, map, false)) return;
  } else {
    Resolved r = Resolve(f.ino, true);
    if (!r.found || r.copy.inode.hasInlineData()) return;
    // Resolve returns byte runs; the blocks are mapped again here because the bitmap and the
    // journal's copies are looked up by block number.
    if (!MapInode(r.copy, map, true)) return;
    dir = std::move(r.copy);
  }
  const bool htree = (dir.inode.flags & kFlagIndex) != 0;
  uint64_t walkedBlocks = 0;
  std::vector<uint8_t> buf;
  for (const Mapping& m : map) {
    if (m.unwritten) continue;
    // walkedBlocks counts across all runs, so a damaged map cannot stretch the walk beyond
    // kMaxDirectoryBlocks.
    for (uint64_t k = 0; k < m.count && walkedBlocks < kMaxDirectoryBlocks; ++k, ++walkedBlocks) {
      const uint64_t block = m.physical + k;
      DirParseOptions o{sb_.blockSize, sb_.inodesCount, sb_.hasFiletype(),
                        htree && m.logical + k == 0};
      const uint64_t sector = (partStart_ * bps_ + block * sb_.blockSize) / bps_;
      // The block as it is now (a live folder's, or a deleted one's while nothing reuses
      // it), then every older copy of it the journal holds.
      if ((!f.deleted || !BlockInUse(block)) && ReadBlock(block, buf) &&
          !(htree && m.logical + k != 0 && IsHtreeNode(buf, sb_.blockSize))) {
        for (DirEntry e : ParseDirectoryBlock(buf, o)) {
          // Every entry of a deleted folder is a deleted file's.
          if (f.deleted) e.live = false;
          // Once a live entry names an inode, NoteCandidate and FindOrphans no longer take it for
          // deleted, even if its bitmap bit is clear.
          if (e.live) liveChildren_.insert(e.inode);
          NoteCandidate(e, f.ino, sector);
        }
      }
      auto it = copiesOf_.find(block);
      if (it == copiesOf_.end()) continue;
      for (size_t i : it->second) {
        if (!ReadCopy(i, buf) || (htree && m.logical + k != 0 && IsHtreeNode(buf, sb_.blockSize)))
          continue;
        for (DirEntry e : ParseDirectoryBlock(buf, o)) {
          e.live = false;  // a name the folder had then, not necessarily now
          NoteCandidate(e, f.ino, sector);
        }
      }
    }
  }
}

// Sorts one directory entry: a live folder is queued for its own walk, a live file is dropped, a
// deleted folder is prepared and queued, and a deleted file becomes a candidate. Files are not
// logged here, since a later block may bring another name for the same inode.
void CFastExtRecovery::NoteCandidate(const DirEntry& e, uint32_t parent, uint64_t sector) {
  if (e.name.empty()) return;
  if (e.live) {
    // A live folder is walked for what it hides; a live file is none of this scan's business.
    if (e.fileType != kFileTypeDirectory && e.fileType != 0) return;
    if (walked_.count(e.inode) || e.inode == parent) return;
    InodeCopy in;
    // An entry of type 0 does not say what it is, so the inode decides whether it is a folder.
    if (!ReadInode(e.inode, in) || !in.inode.isDirectory()) return;
    AddFolderImage(e.inode, parent, e.name, in.inode, in.absByte / bps_, false);
    if (depth_.count(e.inode)) queue_.push_back({e.inode, false});
    return;
  }
  if (e.inode != 0) {
    // A name whose inode is in use belongs to a live file (renamed, or a hard link), or to
    // the file the inode was given to since: not a deleted file's name.
    if (!InodeFree(e.inode) || liveChildren_.count(e.inode) || e.inode < sb_.firstInode) return;
    // Every name an inode had is kept: the file's data decides which one it is listed under.
    if (e.fileType != kFileTypeDirectory && !namedInodes_.insert(e.inode).second) {
      // No candidate means the inode was first met under a folder's or a link's name, and this
      // name is dropped. Further names are kept only from the candidate's own folder, because a
      // candidate has a single parent.
      auto at = candidateOf_.find(e.inode);
      if (at == candidateOf_.end()) return;
      Candidate& c = candidates_[at->second];
      if (c.parent == parent && c.name != e.name && c.otherNames.size() < kMaxNamesPerInode &&
          std::find(c.otherNames.begin(), c.otherNames.end(), e.name) == c.otherNames.end())
        c.otherNames.push_back(e.name);
      return;
    }
    if (e.fileType == kFileTypeDirectory) namedInodes_.insert(e.inode);
  } else {
    // Without an inode number, folder and name together identify the entry. The same block in
    // several journal copies would otherwise list it once per copy.
    if (!namedNoInode_.insert({parent, e.name}).second) return;
  }
  if (e.fileType == kFileTypeDirectory && e.inode != 0) {
    // A deleted folder: walked through the best copy of its map.
    if (walked_.count(e.inode) || folders_.count(e.inode)) return;
    InodeCopy in;
    // When the inode cannot be read the times keep their defaults, and the folder is still noted
    // under its name.
    Inode times;
    if (ReadInode(e.inode, in)) times = in.inode;
    AddFolderImage(e.inode, parent, e.name, times, in.absByte / bps_, true);
    if (depth_.count(e.inode)) queue_.push_back({e.inode, true});
    return;
  }
  if (e.fileType != 0 && e.fileType != kFileTypeRegular) return;  // links, devices, …
  // An index is kept, not a pointer, because candidates_ moves its elements as it grows. Taken
  // just before the push, it is the place the new candidate gets.
  if (e.inode != 0) candidateOf_[e.inode] = candidates_.size();
  candidates_.push_back({e.inode, e.fileType, e.name, parent, sector, {}});
}

// A parent that is neither the root nor in folders_ will have no record to hang a file from, so
// its files go to the collecting folder.
uint32_t CFastExtRecovery::ParentKeyOf(uint32_t parent) {
  if (parent == kRootInode || folders_.count(parent)) return parent;
  return kLostFolderKey;
}

// Sets what named files and orphans have in common. Without a usable copy the size is 0, but the
// times still come from the inode Resolve handed back. The name, the content flags and the runs
// are left to the caller.
void CFastExtRecovery::FillRecord(FoundFile& r, const Resolved& res, uint64_t sector,
                                  uint32_t flags) {
  r.driveLetter = letter_;
  r.sourceKind = kSourceFastExt;
  r.isFolder = 0;
  r.isDeleted = flags;
  r.clusterBytes = sb_.blockSize;
  r.createdTime = res.copy.inode.created;
  r.accessedTime = res.copy.inode.accessed;
  r.modifiedTime = res.copy.inode.modified;
  r.fileSize = res.found ? res.size : 0;
  r.locationSector = sector;
  r.volumeStart = partStart_;
}

// Logs one deleted name with whatever Resolve finds for its inode. When nothing is found the
// record is marked as a name only, and FileExtents then gives no data for it. A name whose inode
// turns out not to be a regular file is dropped.
void CFastExtRecovery::AddFileRecord(const Candidate& c) {
  Resolved res;
  if (c.ino != 0) res = Resolve(c.ino, false);
  if (res.found && !res.copy.inode.isRegular()) return;
  uint32_t flags = kRecordDeleted;
  uint32_t content = 1;
  std::string name = c.name;
  if (res.found) {
    flags |= res.copy.fromJournal ? kRecordFromJournal : kRecordFromInode;
    if (res.copy.inode.hasInlineData()) flags |= kRecordInline;
    content = static_cast<uint32_t>(ContentCheck(name, res.runs));
    // An inode that had several names (renamed, or given to another file that left nothing):
    // the first name whose type the data shows.
    for (size_t k = 0; k < c.otherNames.size() && !(content & kContentOk); ++k)
      if (ContentCheck(c.otherNames[k], res.runs) & kContentOk) {
        name = c.otherNames[k];
        content = kContentOk;
      }
    if (res.overwritten) {
      content |= kContentIncomplete;
      // Only the part before the first block in use again is the file's.
      std::vector<StoredRun> kept;
      uint64_t at = 0;
      for (const StoredRun& s : res.runs) {
        if (at >= res.validBytes) break;
        const uint64_t len = std::min(s.length, res.validBytes - at);
        kept.push_back({s.offset, len});
        at += len;
      }
      // The record's size stays whole while its runs shrink: with a size of 10000 and a validBytes
      // of 4096, it says 10000 and its runs cover 4096.
      res.runs = std::move(kept);
    }
  } else {
    content |= kContentNameOnly;
  }
  FoundFile* rec = log_->appendRecord();
  if (!rec) return;
  const uint32_t id = rec->recordId;
  // With inode number 0 there is no inode to point at, so the sector of the folder block that held
  // the name is used.
  FillRecord(*rec, res, c.ino ? res.copy.absByte / bps_ : c.sector, flags);
  rec->signatureOk = content;
  rec->firstUnit = c.ino;
  CopyNameField(rec->name, sizeof rec->name,
                FitNameKeepingExtension(SanitizeFileName(name), kFoundFileNameBytes - 1));
  if (res.found) log_->setRuns(id, res.runs);
  const uint32_t parent = ParentKeyOf(c.parent);
  if (parent == kLostFolderKey) {
    lostFolderUsed_ = true;
    log_->addRelation(MakeRelationKey(kLostFolderKey, 1), id, c.ino, nullptr);
  } else {
    log_->addRelation(MakeRelationKey(parent, depth_[parent]), id, c.ino, nullptr);
    MarkReported(parent);
  }
}

// Notes a folder and its ancestors so that Scan writes records for them. The climb stops at the
// first one already noted, whose ancestors were noted along with it; this also ends a loop of
// folders that are each other's parents.
void CFastExtRecovery::MarkReported(uint32_t ino) {
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    if (ino == kRootInode) return;
    if (!reportedSet_.insert(ino).second) return;
    reported_.push_back(ino);
    auto it = folders_.find(ino);
    if (it == folders_.end()) return;
    const uint32_t parent = it->second.recordId;
    if (parent == ino) return;
    ino = parent;
  }
}

// Two sweeps feed consider: the tables on the disk, for regular files with a deletion time, and
// the journal's copies of table blocks, for files that still had links then. The sweeps supply
// inode numbers only; Resolve chooses the copy. A result other than 0 means that the progress
// callback ended the scan.
int32_t CFastExtRecovery::FindOrphans() {
  // Deleted inodes no name points to: those the inode tables still hold with their maps
  // (ext2), and those the journal's copies of inode table blocks hold as live.
  std::set<uint32_t> tried(namedInodes_.begin(), namedInodes_.end());
  auto consider = [&](uint32_t ino) {
    if (ino < sb_.firstInode || !InodeFree(ino) || liveChildren_.count(ino)) return;
    // tried starts with the named inodes and grows with each attempt, so an inode met in both
    // sweeps is resolved once.
    if (folders_.count(ino) || !tried.insert(ino).second) return;
    Resolved r = Resolve(ino, false);
    if (!r.found || !r.copy.inode.isRegular() || r.size == 0) return;
    AddOrphan(ino, r);
  };
  const uint32_t perBlock = sb_.blockSize / sb_.inodeSize;
  std::vector<uint8_t> chunk;
  auto last = std::chrono::steady_clock::now();
  for (uint64_t g = 0; g < groups_.size(); ++g) {
    const GroupDescriptor& d = groups_[g];
    if ((d.flags & kGroupInodeUninit) || d.inodeTable == 0) continue;
    // The unused inodes at the table's end are skipped: 8192 inodes with 8000 unused leave 192,
    // which at 16 per block is 12 blocks. The count is capped first so that a damaged value cannot
    // make the subtraction wrap.
    const uint64_t used = sb_.inodesPerGroup - std::min(d.itableUnused, sb_.inodesPerGroup);
    const uint64_t tableBlocks = (used + perBlock - 1) / perBlock;
    for (uint64_t b = 0; b < tableBlocks; b += kTableChunkBlocks) {
      const uint64_t n = std::min<uint64_t>(kTableChunkBlocks, tableBlocks - b);
      const uint64_t first = d.inodeTable + b;
      if (first >= volumeBlocks_ || n > volumeBlocks_ - first) break;
      chunk.assign(static_cast<size_t>(n * sb_.blockSize), 0);
      size_t got = 0;
      // An unreadable chunk is left out and the search goes on with the next one.
      if (reader_.ReadBytes(chunk.data(), chunk.size(), partStart_ * bps_ + first * sb_.blockSize,
                            &got) != kOk)
        continue;
      for (uint64_t k = 0; k < n * perBlock; ++k) {
        const uint64_t index = b * perBlock + k;
        if (index >= used) break;
        const uint32_t ino = static_cast<uint32_t>(g * sb_.inodesPerGroup + index + 1);
        const Bytes raw =
            Bytes(chunk).subspan(static_cast<size_t>(k * sb_.inodeSize), sb_.inodeSize);
        // Cheap tests first: a deleted regular file with a size.
        const uint16_t mode = le16(raw, kInMode);
        if ((mode & kModeTypeMask) != kModeRegular || le32(raw, kInDtime) == 0) continue;
        consider(ino);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= kReportEvery) {
        last = now;
        if (int32_t a = Report(75, -1); a != 0) return a;
      }
    }
  }
  // Inode table blocks the journal keeps copies of.
  uint64_t tableBlocks =
      (uint64_t{sb_.inodesPerGroup} * sb_.inodeSize + sb_.blockSize - 1) / sb_.blockSize;
  for (uint64_t g = 0; g < groups_.size() && journalRead_; ++g) {
    const GroupDescriptor& d = groups_[g];
    if (d.inodeTable == 0) continue;
    // The whole table is looked up here, whatever the flags and the unused count say: they
    // describe the table as it is now, not as it was when the journal copied it.
    for (uint64_t b = 0; b < tableBlocks; ++b) {
      auto it = copiesOf_.find(d.inodeTable + b);
      if (it == copiesOf_.end()) continue;
      std::vector<uint8_t> buf;
      std::set<uint32_t> seenHere;
      for (size_t i : it->second) {
        if (!ReadCopy(i, buf)) continue;
        for (uint32_t k = 0; k < perBlock; ++k) {
          const Bytes raw = Bytes(buf).subspan(size_t{k} * sb_.inodeSize, sb_.inodeSize);
          const uint16_t mode = le16(raw, kInMode);
          if ((mode & kModeTypeMask) != kModeRegular || le16(raw, kInLinks) == 0) continue;
          const uint64_t index = b * perBlock + k;
          if (index >= sb_.inodesPerGroup) break;
          const uint32_t ino = static_cast<uint32_t>(g * sb_.inodesPerGroup + index + 1);
          // An inode can appear in many copies of its block. One attempt is enough, because
          // Resolve goes through those copies itself.
          if (seenHere.insert(ino).second) consider(ino);
        }
      }
    }
  }
  return 0;
}

// Logs a file without a name in the collecting folder. The runs are cut at the first block in use
// again before the type is looked up, so that the extension does not come from another file's
// data.
void CFastExtRecovery::AddOrphan(uint32_t ino, const Resolved& res) {
  uint32_t flags = kRecordDeleted | kRecordOrphan;
  flags |= res.copy.fromJournal ? kRecordFromJournal : kRecordFromInode;
  if (res.copy.inode.hasInlineData()) flags |= kRecordInline;
  std::vector<StoredRun> runs = res.runs;
  uint32_t content = 1;
  if (res.overwritten) {
    content |= kContentIncomplete;
    std::vector<StoredRun> kept;
    uint64_t at = 0;
    for (const StoredRun& s : runs) {
      if (at >= res.validBytes) break;
      const uint64_t len = std::min(s.length, res.validBytes - at);
      kept.push_back({s.offset, len});
      at += len;
    }
    runs = std::move(kept);
  }
  // No name survives: the inode number, and the type its first bytes show.
  std::string name = "inode_" + std::to_string(ino);
  const std::string ext = ExtensionFromContent(runs);
  if (!ext.empty()) name += "." + ext;
  FoundFile* rec = log_->appendRecord();
  if (!rec) return;
  const uint32_t id = rec->recordId;
  FillRecord(*rec, res, res.copy.absByte / bps_, flags);
  rec->signatureOk = content;
  rec->firstUnit = ino;
  CopyNameField(rec->name, sizeof rec->name, name);
  log_->setRuns(id, runs);
  lostFolderUsed_ = true;
  log_->addRelation(MakeRelationKey(kLostFolderKey, 1), id, ino, nullptr);
}

// Tests the first sector against the name's extension. 0 means that the test was made and failed;
// 1 also covers what cannot be tested: no extension, no runs, a hole at the start, a start inside
// a sector, as inline data can have, or a failed read.
int CFastExtRecovery::ContentCheck(const std::string& name, const std::vector<StoredRun>& runs) {
  const std::string ext = ExtensionOf(name);
  if (ext.empty() || runs.empty() || runs[0].offset == kHole || runs[0].offset % bps_ != 0)
    return 1;
  std::vector<uint8_t> sector(bps_);
  size_t got = 0;
  if (reader_.ReadBytes(sector.data(), bps_, runs[0].offset, &got) != kOk) return 1;
  return checkExtension(sector.data(), bps_, ext, reader_, bps_, runs[0].offset / bps_) == 1 ? 1
                                                                                             : 0;
}

// Detects the type from the first sector alone. The result is empty when the data does not start
// on a readable sector boundary or when no catalogue entry with an extension fits.
std::string CFastExtRecovery::ExtensionFromContent(const std::vector<StoredRun>& runs) {
  if (runs.empty() || runs[0].offset == kHole || runs[0].offset % bps_ != 0) return {};
  std::vector<uint8_t> sector(bps_);
  size_t got = 0;
  if (reader_.ReadBytes(sector.data(), bps_, runs[0].offset, &got) != kOk) return {};
  CarveContext ctx;
  ctx.sectorSize = bps_;
  ctx.source = &reader_;
  ctx.startSector = ctx.currentSector = runs[0].offset / bps_;
  const SignatureEntry* e = entryForType(detectType(ctx, sector));
  return e && e->extension ? e->extension : std::string();
}

// Turns a record's logged runs into extents in file order. The name-only test must come before the
// size test, because such a record has size 0 and would otherwise pass for an empty file. The
// extents end before fileSize when only the first part of the file was kept.
int32_t CFastExtRecovery::FileExtents(const FoundFile& record, std::vector<FileExtent>& out) {
  out.clear();
  if (record.isFolder) return kNotSupported;
  // Only the name survives: there is no data to give, not even an empty file's.
  if (ContentNameOnly(record)) return kOnlyNameKnown;
  const uint64_t size = record.fileSize;
  if (size == 0) return kOk;
  std::vector<StoredRun> runs;
  if (!log_ || !log_->runsOf(record.recordId, runs)) return kReadFault;
  uint64_t at = 0;
  for (const StoredRun& r : runs) {
    if (at >= size) break;
    const uint64_t len = std::min(r.length, size - at);
    if (r.offset == kHole)
      out.push_back({at, 0, len, FileExtent::kSparse});
    else
      out.push_back({at, r.offset, len, FileExtent::kPlaced});
    at += len;
  }
  // A file known only in part gives only that part: zeros would pass for its data.
  return kOk;
}

// Finds the next free stretch at or after sector position. It returns 0 without usable bitmaps and
// 1 otherwise; a length of 0 with position at the partition's end means that nothing is left.
// position is set to the stretch's first sector, so the caller has to add length before the next
// call or gets the same stretch again.
int32_t CFastExtRecovery::NextFreeExtent(uint64_t& position, uint64_t& length) {
  if (!bitmapRead_ || !open_) return 0;
  length = 0;
  const uint64_t clusterBytes = uint64_t{sb_.blockSize} * sb_.clusterRatio;
  const uint64_t volumeBytes = std::min(volumeBlocks_ * sb_.blockSize, partLength_ * bps_);
  // Only whole sectors of free clusters are served; each turn moves `position` on.
  while (position < partLength_) {
    uint64_t c = position * bps_ / clusterBytes;
    if (c >= blocks_.size()) break;
    if (blocks_.Test(c)) {
      c = blocks_.NextClear(c + 1);
      if (c >= blocks_.size()) break;
    }
    // With 512-byte sectors, 4096-byte clusters, clusters 1 and 2 free and position 10, the
    // stretch goes from byte 5120 to 12288: sectors 10 to 23, a length of 14.
    const uint64_t startByte = std::max(c * clusterBytes, position * bps_);
    const uint64_t endByte = std::min(blocks_.NextSet(c) * clusterBytes, volumeBytes);
    const uint64_t first = (startByte + bps_ - 1) / bps_;
    const uint64_t end = std::min(endByte / bps_, partLength_);
    if (end > first) {
      position = first;
      length = end - first;
      return 1;
    }
    if (endByte >= volumeBytes) break;
    // Free clusters smaller than a sector may hold no whole one. Stepping on by at least one
    // sector makes sure that the loop ends.
    position = std::max(position + 1, (endByte + bps_ - 1) / bps_);
  }
  position = partLength_;
  return 1;
}

}  // namespace kestrune
