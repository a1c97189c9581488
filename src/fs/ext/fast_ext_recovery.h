// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The deleted-files engine for ext2/3/4. It walks the folder tree from the root and takes, as
// the names of deleted files, the entries that survive in the slack of directory records and
// those of the older copies of directory blocks that the journal still holds. A deleted file's
// data is read through its inode's own block map where that survives (ext2, or a tool that
// leaves it), else through the newest copy of its inode (and of its extent or indirect blocks)
// in the journal, from before the delete cleared them. Deleted inodes that no name points to
// are listed in a lost folder; a name whose inode is gone is listed as that, a name only. The
// block bitmap gives the free extents the complete scan sweeps.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/common/volume_engine.h"
#include "fs/ext/bitmap.h"
#include "fs/ext/block_map.h"
#include "fs/ext/directory.h"
#include "fs/ext/group_descriptor.h"
#include "fs/ext/inode.h"
#include "fs/ext/journal.h"
#include "fs/ext/superblock.h"

namespace kestrune {

namespace ext {
// How an ext record's data was found, kept in its `isDeleted` field.
constexpr uint32_t kRecordDeleted = 0x01;
constexpr uint32_t kRecordFromInode = 0x02;    // the inode on disk still held the block map
constexpr uint32_t kRecordFromJournal = 0x04;  // a copy of the inode in the journal held it
constexpr uint32_t kRecordInline = 0x08;       // the data lives in the inode itself
constexpr uint32_t kRecordOrphan = 0x10;       // no name points to the inode any more
// The folder key of the lost folder (no inode number reaches it).
constexpr uint32_t kLostFolderKey = 0xFFFFFFF0u;
// Bounds of the walks over a hostile volume.
constexpr size_t kMaxFolders = 1'000'000;
constexpr uint64_t kMaxDirectoryBlocks = 1u << 20;
constexpr uint64_t kMaxGroups = 1u << 24;
constexpr size_t kMaxNamesPerInode = 16;
enum class SuperSource { kNone, kPrimary, kBackup };
}  // namespace ext

class CFastExtRecovery final : public VolumeEngineBase {
 public:
  int32_t OpenReader(SectorReader&& reader, uint64_t firstSector, uint64_t sectorCount,
                     uint16_t driveLetter) override;
  int32_t Scan(const char* logName) override;
  int32_t NextFreeExtent(uint64_t& position, uint64_t& length) override;
  int32_t LoadAllocationBitmap() override;
  int32_t FileExtents(const FoundFile& record, std::vector<FileExtent>& out) override;

  // The volume as opened (listings, tests).
  bool opened() const { return open_; }
  const ext::Superblock& superblock() const { return sb_; }
  ext::SuperSource superSource() const { return superSource_; }
  // After the first scan: whether the journal could be read, and what it holds.
  bool journalRead() const { return journalRead_; }
  const ext::JournalScan& journal() const { return jscan_; }
  const ext::Bitmap& blockBitmap() const { return blocks_; }
  // Groups whose descriptor checksum failed (the descriptor is still used).
  size_t badDescriptors() const { return badDescriptors_; }
  // Block bitmaps whose checksum failed (their groups count as in use).
  size_t badBitmaps() const { return badBitmaps_; }
  uint64_t volumeBlocks() const { return volumeBlocks_; }

 protected:
  RelationKey RootKey() const override { return MakeRelationKey(ext::kRootInode, 0); }
  bool TopIsRoot(uint32_t topRecordId) override;

 private:
  struct InodeCopy {
    std::vector<uint8_t> raw;
    ext::Inode inode;
    uint64_t absByte = 0;  // where these bytes lie on the disk (the inode table or the journal)
    bool fromJournal = false;
  };
  struct Resolved {
    bool found = false;
    InodeCopy copy;
    std::vector<StoredRun> runs;  // offset ~0: a hole (zeros)
    uint64_t size = 0;
    bool overwritten = false;  // some of its blocks are in use again
    uint64_t validBytes = 0;   // before the first block in use again
  };
  struct Folder {
    uint32_t ino = 0;
    bool deleted = false;
  };
  struct Candidate {
    uint32_t ino;
    uint8_t type;
    std::string name;
    uint32_t parent;
    uint64_t sector;                      // where the entry was seen
    std::vector<std::string> otherNames;  // further names of the same inode in the folder
  };

  int32_t OpenVolume();
  bool ReadSuperblock();
  bool ReadGroups();
  void ReadJournal();
  int32_t Report(int32_t value, int32_t remaining);
  // Reads volume block `block` from the disk.
  bool ReadBlock(uint64_t block, std::vector<uint8_t>& out);
  // Reads journal copy `i` (its escaped magic restored).
  bool ReadCopy(size_t i, std::vector<uint8_t>& out);
  // `sequential`: the ring's scan, which reads ahead.
  bool ReadJournalBlock(uint32_t j, std::vector<uint8_t>& out, bool sequential);
  // The inode as the table on disk holds it.
  bool ReadInode(uint32_t ino, InodeCopy& out);
  // The inode's table block and the offset of the inode in it.
  bool InodePlace(uint32_t ino, uint64_t& block, uint32_t& offset) const;
  // The block map of an inode copy as runs. For a deleted file (`deleted`) a node block is
  // read from the disk while it is free and still a node, else from its newest journal copy.
  bool MapInode(const InodeCopy& c, std::vector<ext::Mapping>& out, bool deleted);
  bool UsableMap(const InodeCopy& c, uint64_t& size, std::vector<StoredRun>& runs, bool deleted,
                 bool& overwritten, uint64_t& validBytes);
  // The best copy of a deleted inode: its own (when the map survives), else the newest in
  // the journal with the same generation whose map holds.
  Resolved Resolve(uint32_t ino, bool wantDirectory);
  bool InodeFree(uint32_t ino) const;
  bool BlockInUse(uint64_t block) const;

  void WalkFolder(const Folder& f);
  void NoteCandidate(const ext::DirEntry& e, uint32_t parent, uint64_t sector);
  void AddFolderImage(uint32_t ino, uint32_t parent, const std::string& name, const ext::Inode& in,
                      uint64_t sector, bool deleted);
  void AddFileRecord(const Candidate& c);
  // A non-zero answer of the progress callback ends it with that answer.
  int32_t FindOrphans();
  void AddOrphan(uint32_t ino, const Resolved& r);
  void MarkReported(uint32_t ino);
  uint32_t ParentKeyOf(uint32_t parent);
  int ContentCheck(const std::string& name, const std::vector<StoredRun>& runs);
  std::string ExtensionFromContent(const std::vector<StoredRun>& runs);
  void FillRecord(FoundFile& r, const Resolved& res, uint64_t sector, uint32_t flags);

  ext::Superblock sb_;
  ext::SuperSource superSource_ = ext::SuperSource::kNone;
  std::vector<ext::GroupDescriptor> groups_;
  size_t badDescriptors_ = 0;
  uint64_t volumeBlocks_ = 0;  // blocks that lie inside the opened volume
  ext::Bitmap blocks_;         // clusters in use
  ext::Bitmap inodes_;         // inodes in use
  bool bitmapRead_ = false;
  size_t badBitmaps_ = 0;

  // The journal: where its blocks lie, and every copy of a volume block it holds, newest first.
  bool journalRead_ = false;
  bool journalTried_ = false;  // the scan reads the journal once
  ext::JournalSuper js_;
  std::vector<ext::Mapping> journalMap_;
  ext::JournalScan jscan_;
  std::unordered_map<uint64_t, std::vector<size_t>> copiesOf_;
  std::vector<uint8_t> journalCache_;  // journal blocks from journalCacheFirst_ on
  uint32_t journalCacheFirst_ = 0, journalCacheBlocks_ = 0;
  std::unordered_map<size_t, std::vector<uint8_t>> copyCache_;  // copy index → its bytes

  // Scan state.
  std::deque<Folder> queue_;
  std::set<uint32_t> walked_;
  std::map<uint32_t, FoundFile> folders_;  // recordId holds the parent inode meanwhile
  std::map<uint32_t, uint32_t> depth_;
  std::vector<uint32_t> reported_;
  std::set<uint32_t> reportedSet_;
  std::vector<Candidate> candidates_;
  std::unordered_map<uint32_t, size_t> candidateOf_;  // inode → its entry in candidates_
  std::set<uint32_t> namedInodes_;
  std::set<std::pair<uint32_t, std::string>> namedNoInode_;
  std::set<uint32_t> liveChildren_;  // inodes some live entry names now
  bool lostFolderUsed_ = false;
};

}  // namespace kestrune
