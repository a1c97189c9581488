// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Directory blocks: linear records of (inode, record length, name length, file type, name).
// A deleted entry is joined to the record before it (its length grows over it), so its bytes
// often survive inside that record's slack: the parser walks the live chain and, in every
// slack, looks for entries that still hold together. Hashed (htree) folders keep their leaves
// in the same form; their index blocks (the root's tail and the interior nodes, which pose as
// one empty record over the whole block) hold no names and are not searched.
#include <cstdint>
#include <string>
#include <vector>

#include "core/le.h"

namespace kestrune::ext {

constexpr size_t kDirEntryHeader = 8;
constexpr uint8_t kFileTypeRegular = 1, kFileTypeDirectory = 2, kFileTypeMax = 7;
constexpr uint8_t kFileTypeChecksumTail = 0xDE;

struct DirEntry {
  uint32_t inode = 0;
  uint8_t fileType = 0;  // 0 unknown (no filetype feature), 1 file, 2 folder, …
  std::string name;      // the bytes as stored (not yet sanitised)
  size_t offset = 0;     // in the block
  bool live = false;     // on the record chain with an inode: the folder lists it now
};

struct DirParseOptions {
  uint32_t blockSize = 4096;
  uint64_t inodesCount = 0;  // inode numbers above it are not entries
  bool filetype = true;      // name length is one byte and a file type follows
  bool htreeRoot = false;    // block 0 of a hashed folder: its ".." record hides the index
};

// The entries of one directory block: the live ones, then the deleted ones found in slack
// (those with a zero inode, whose entry was the block's first, included).
std::vector<DirEntry> ParseDirectoryBlock(Bytes block, const DirParseOptions& o);

// True for an htree interior node: one record with no inode and no name over the whole block.
bool IsHtreeNode(Bytes block, uint32_t blockSize);

}  // namespace kestrune::ext
