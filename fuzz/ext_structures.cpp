// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the ext structure parsers on outside bytes: the superblock, group descriptors,
// inodes, extent trees and indirect blocks (their nodes read from the input itself, so that
// trees can point anywhere in it, themselves included), directory blocks and a jbd2 ring.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/ext/block_map.h"
#include "fs/ext/directory.h"
#include "fs/ext/group_descriptor.h"
#include "fs/ext/inline_data.h"
#include "fs/ext/inode.h"
#include "fs/ext/journal.h"
#include "fs/ext/superblock.h"

using namespace kestrune;
using namespace kestrune::ext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes in(data, size);
  Superblock sb;
  if (size >= 2048) ParseSuperblock(in.subspan(1024, 1024), sb);
  if (sb.blockSize == 0 || sb.inodeSize < 128) sb = Superblock{};
  sb.inodeSize = 256;
  (void)ParseGroupDescriptor(in.first(std::min<size_t>(size, 64)), sb, 1);
  // Blocks of 1 KiB out of the input.
  constexpr uint32_t kBlock = 1024;
  const uint64_t blocks = size / kBlock;
  BlockReader read = [&](uint64_t b, std::vector<uint8_t>& out) {
    if (b >= blocks) return false;
    out.assign(data + b * kBlock, data + (b + 1) * kBlock);
    return true;
  };
  if (size >= 256) {
    Inode inode;
    (void)ParseInode(in.first(256), sb, 12, inode);
    std::vector<Mapping> runs;
    const Bytes map = in.subspan(kInBlock, kBlockMapBytes);
    WalkExtents(map, blocks + 8, 1u << 20, read, runs);
    uint64_t last = 0;
    for (const Mapping& m : runs) {
      if (m.logical < last || m.physical + m.count > blocks + 8) __builtin_trap();
      last = m.logical + m.count;
    }
    WalkIndirect(map, kBlock, blocks + 8, 1u << 16, read, runs);
    for (const InlinePiece& p : InlineDataPieces(in.first(256), inode.extraIsize, 1u << 16))
      if (p.offset + p.length > 256) __builtin_trap();
  }
  DirParseOptions o{static_cast<uint32_t>(std::min<size_t>(size, 4096)), 1u << 20, true, false};
  for (const DirEntry& e : ParseDirectoryBlock(in.first(std::min<size_t>(size, 4096)), o))
    if (e.offset + kDirEntryHeader + e.name.size() > size) __builtin_trap();
  JournalSuper js;
  if (ParseJournalSuper(in.first(std::min<size_t>(size, 1024)), blocks, js) == JournalStatus::kOk) {
    JournalScan scan;
    size_t reads = 0;
    ScanJournal(
        js,
        [&](uint32_t j, std::vector<uint8_t>& out) {
          ++reads;
          const uint64_t at = uint64_t{j} * js.blockSize;
          if (at + js.blockSize > size) return false;
          out.assign(data + at, data + at + js.blockSize);
          return true;
        },
        scan);
    if (reads > 2ull * js.maxLen * js.maxLen + 2) __builtin_trap();
  }
  return 0;
}
