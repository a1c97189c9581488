// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/superblock.h"

#include <cstdio>

#include "fs/ext/crc32c.h"

namespace kestrune::ext {

// Decodes the superblock and refuses one whose numbers do not fit together, so that other parsers
// can divide and index by its sizes. ParseSuperblock reads the feature words first because later
// fields depend on them, then the geometry, then the checksum seed that inode and group descriptor
// checks start from. The member functions answer from the parsed fields, while
// BackupSuperblockOffsets needs just a block size. On failure the output may be partly filled.
SuperStatus ParseSuperblock(Bytes b, Superblock& s) {
  s = Superblock{};
  if (!Fits(b, 0, kSuperblockBytes)) return SuperStatus::kShort;
  if (le16(b, kSbMagic) != kSuperMagic) return SuperStatus::kBadMagic;
  s.compat = le32(b, kSbFeatureCompat);
  s.incompat = le32(b, kSbFeatureIncompat);
  s.roCompat = le32(b, kSbFeatureRoCompat);
  const uint32_t logBlock = le32(b, kSbLogBlockSize);
  const uint32_t logCluster = le32(b, kSbLogClusterSize);
  // Tested before the shift, which a large stored value would overflow.
  if (logBlock > kMaxLogBlockSize) return SuperStatus::kBadGeometry;
  s.blockSize = 1024u << logBlock;
  if (s.bigalloc()) {
    // A cluster cannot be smaller than a block: logBlock 2 and logCluster 6 give 4 KiB blocks, 64
    // KiB clusters and a ratio of 16.
    if (logCluster < logBlock || logCluster - logBlock > kMaxLogClusterRatio)
      return SuperStatus::kBadGeometry;
    s.clusterRatio = 1u << (logCluster - logBlock);
  }
  s.inodesCount = le32(b, kSbInodesCount);
  s.blocksCount = le32(b, kSbBlocksCountLo);
  s.freeBlocks = le32(b, kSbFreeBlocksLo);
  if (s.has64Bit()) {
    s.blocksCount |= uint64_t{le32(b, kSbBlocksCountHi)} << 32;
    s.freeBlocks |= uint64_t{le32(b, kSbFreeBlocksHi)} << 32;
  }
  s.firstDataBlock = le32(b, kSbFirstDataBlock);
  s.blocksPerGroup = le32(b, kSbBlocksPerGroup);
  s.clustersPerGroup = s.bigalloc() ? le32(b, kSbClustersPerGroup) : s.blocksPerGroup;
  s.inodesPerGroup = le32(b, kSbInodesPerGroup);
  s.state = le16(b, kSbState);
  const uint32_t rev = le32(b, kSbRevLevel);
  // Revision 0 has no fields for the first inode and the inode size, so they take its fixed values
  // 11 and 128.
  s.firstInode = rev == 0 ? 11 : le32(b, kSbFirstIno);
  s.inodeSize = rev == 0 ? 128 : le16(b, kSbInodeSize);
  s.descSize = s.has64Bit() ? le16(b, kSbDescSize) : 32;
  s.firstMetaBg = le32(b, kSbFirstMetaBg);
  s.journalInode = s.hasJournal() ? le32(b, kSbJournalInum) : 0;
  for (size_t i = 0; i < 16; ++i) s.uuid[i] = b[kSbUuid + i];
  const char* name = reinterpret_cast<const char*>(b.data() + kSbVolumeName);
  // A label that fills its 16 bytes has no ending zero, so the count must stop the scan.
  size_t n = 0;
  while (n < 16 && name[n]) ++n;
  s.label.assign(name, n);

  // Geometry: one bitmap block describes at most 8 × block size units, the inode size is a
  // power of two between 128 and the block size, descriptors are 32 bytes or 64 and more.
  const uint64_t bitsPerBlock = uint64_t{s.blockSize} * 8;
  // The zero tests come ahead of the checks that build on these counts. The first data block is 1
  // just for 1 KiB blocks without bigalloc, where block 0 lies ahead of the superblock.
  if (s.blocksCount == 0 || s.inodesCount == 0 || s.inodesPerGroup == 0 || s.blocksPerGroup == 0 ||
      s.clustersPerGroup == 0 || s.clustersPerGroup > bitsPerBlock ||
      s.inodesPerGroup > bitsPerBlock || s.blocksCount <= s.firstDataBlock ||
      s.firstDataBlock != (s.blockSize == 1024 && !s.bigalloc() ? 1u : 0u))
    return SuperStatus::kBadGeometry;
  // With 32768 clusters of 16 blocks a group must hold 524288 blocks; 64-bit arithmetic keeps the
  // product from wrapping.
  if (uint64_t{s.clustersPerGroup} * s.clusterRatio != s.blocksPerGroup)
    return SuperStatus::kBadGeometry;
  if (s.inodeSize < 128 || s.inodeSize > s.blockSize || (s.inodeSize & (s.inodeSize - 1)))
    return SuperStatus::kBadGeometry;
  // The limit of 1024 is no larger than the smallest block, so DescriptorBlock finds at least one
  // descriptor per block and does not divide by zero.
  if (s.has64Bit() && (s.descSize < 64 || s.descSize > 1024 || (s.descSize & (s.descSize - 1))))
    return SuperStatus::kBadGeometry;
  if (s.firstInode <= kRootInode || s.firstInode >= s.inodesCount) return SuperStatus::kBadGeometry;
  // Inodes and blocks must count the same groups.
  if (uint64_t{s.inodesPerGroup} * s.groupCount() < s.inodesCount) return SuperStatus::kBadGeometry;

  const uint32_t uuidSum = Crc32c(~0u, Bytes(s.uuid, 16));
  // A stored seed lets the UUID change without the metadata checksums being written anew.
  s.checksumSeed = (s.incompat & kIncompatCsumSeed) ? le32(b, kSbChecksumSeed) : uuidSum;
  if (s.metadataCsum()) {
    // This checksum covers the bytes ahead of its own field and starts from ~0, not from the seed.
    s.checksumOk = Crc32c(~0u, b.first(kSbChecksum)) == le32(b, kSbChecksum);
    if (!s.checksumOk) return SuperStatus::kBadChecksum;
  }
  return SuperStatus::kOk;
}

// Assumes full groups of 8 × block size blocks. For 4096 the first offset is 32768 * 4096 =
// 134217728, for 1024 it is 8193 * 1024 = 8389632. The groups are the first ones after group 0
// that keep a copy under sparse_super; an offset may lie past the end of a small volume.
std::vector<uint64_t> BackupSuperblockOffsets(uint32_t blockSize) {
  std::vector<uint64_t> out;
  const uint64_t perGroup = uint64_t{blockSize} * 8;
  const uint64_t first = blockSize == 1024 ? 1 : 0;
  for (uint64_t g : {1, 3, 5, 7, 9}) out.push_back((g * perGroup + first) * blockSize);
  return out;
}

// With sparse_super the copies are in groups 0 and 1 and the powers of 3, 5 and 7: 49 is reached
// as 7 * 7, while 15 is passed over by 27, 25 and 49. DescriptorBlock uses this to step past the
// copy.
bool Superblock::groupHasSuper(uint64_t g) const {
  if (g <= 1 || !sparseSuper()) return true;
  for (uint64_t base : {3, 5, 7}) {
    uint64_t p = base;
    while (p < g) p *= base;
    if (p == g) return true;
  }
  return false;
}

const char* Superblock::kindName() const {
  constexpr uint32_t kExt4Incompat = kIncompatExtents | kIncompat64Bit | kIncompatFlexBg |
                                     kIncompatInlineData | kIncompatMmp | kIncompatEncrypt |
                                     kIncompatCsumSeed | kIncompatLargeDir | kIncompatCasefold;
  constexpr uint32_t kExt4RoCompat = kRoCompatHugeFile | kRoCompatGdtCsum | kRoCompatDirNlink |
                                     kRoCompatExtraIsize | kRoCompatBigalloc |
                                     kRoCompatMetadataCsum | kRoCompatVerity;
  // One ext4 bit decides, journal or not; meta_bg is not in these masks, so by itself it leaves
  // the volume ext2 or ext3.
  if ((incompat & kExt4Incompat) || (roCompat & kExt4RoCompat)) return "ext4";
  return hasJournal() ? "ext3" : "ext2";
}

std::string Superblock::uuidText() const {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
                uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9],
                uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
  return buf;
}

namespace {
struct Named {
  uint32_t bit;
  const char* name;
};
constexpr Named kCompatNames[] = {
    {0x1, "dir_prealloc"},    {0x2, "imagic_inodes"}, {0x4, "has_journal"},
    {0x8, "ext_attr"},        {0x10, "resize_inode"}, {0x20, "dir_index"},
    {0x200, "sparse_super2"}, {0x400, "fast_commit"}, {0x1000, "orphan_file"}};
constexpr Named kIncompatNames[] = {
    {0x1, "compression"},  {0x2, "filetype"},       {0x4, "needs_recovery"},
    {0x8, "journal_dev"},  {0x10, "meta_bg"},       {0x40, "extent"},
    {0x80, "64bit"},       {0x100, "mmp"},          {0x200, "flex_bg"},
    {0x400, "ea_inode"},   {0x1000, "dirdata"},     {0x2000, "metadata_csum_seed"},
    {0x4000, "large_dir"}, {0x8000, "inline_data"}, {0x10000, "encrypt"},
    {0x20000, "casefold"}};
constexpr Named kRoCompatNames[] = {
    {0x1, "sparse_super"}, {0x2, "large_file"},        {0x8, "huge_file"},
    {0x10, "uninit_bg"},   {0x20, "dir_nlink"},        {0x40, "extra_isize"},
    {0x100, "quota"},      {0x200, "bigalloc"},        {0x400, "metadata_csum"},
    {0x1000, "read-only"}, {0x2000, "project"},        {0x4000, "shared_blocks"},
    {0x8000, "verity"},    {0x10000, "orphan_present"}};

template <size_t N>
void AddNames(uint32_t bits, const Named (&table)[N], const char* kind,
              std::vector<std::string>& out) {
  for (const Named& n : table)
    if (bits & n.bit) {
      out.emplace_back(n.name);
      // Clearing the named bits leaves the second loop just those the table lacks, written like
      // incompat:0x800.
      bits &= ~n.bit;
    }
  for (uint32_t bit = 1; bit != 0; bit <<= 1)
    if (bits & bit) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s:0x%x", kind, bit);
      out.emplace_back(buf);
    }
}
}  // namespace

std::vector<std::string> Superblock::featureNames() const {
  std::vector<std::string> out;
  AddNames(compat, kCompatNames, "compat", out);
  AddNames(incompat, kIncompatNames, "incompat", out);
  AddNames(roCompat, kRoCompatNames, "ro_compat", out);
  return out;
}

// Tests four incompat bits; an empty list says that none of them is set, and a bit unknown to the
// tables shows up in featureNames instead.
std::vector<std::string> Superblock::unsupportedFeatures() const {
  std::vector<std::string> out;
  // Encrypted names and contents cannot be read without the keys; compressed files (an old
  // patch set) and a volume that is itself an external journal hold no files to list.
  if (incompat & kIncompatEncrypt) out.emplace_back("encrypt");
  if (incompat & kIncompatCompression) out.emplace_back("compression");
  if (incompat & kIncompatJournalDev) out.emplace_back("journal_dev");
  if (incompat & kIncompatDirData) out.emplace_back("dirdata");
  return out;
}

}  // namespace kestrune::ext
