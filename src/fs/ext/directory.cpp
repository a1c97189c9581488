// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ext/directory.h"

namespace kestrune::ext {
namespace {

uint32_t RecLen(Bytes b, size_t off, uint32_t blockSize) {
  const uint32_t v = le16(b, off + 4);
  // 64 KiB blocks store a whole-block record length as 65535 (or 0).
  if (blockSize >= 65536 && (v == 65535 || v == 0)) return 65536;
  return v;
}

uint32_t NameLen(Bytes b, size_t off, bool filetype) {
  return filetype ? le8(b, off + 6) : le16(b, off + 6);
}

constexpr size_t Padded(size_t nameLen) { return (kDirEntryHeader + nameLen + 3) & ~size_t{3}; }

bool NameLooksStored(Bytes b, size_t off, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t c = b[off + kDirEntryHeader + i];
    if (c == 0 || c == '/') return false;
  }
  return true;
}

// Entries that still hold together in b[from, end): 4-byte aligned, a plausible inode, a
// record length that covers the name and stays in the slack, a name without NUL or "/".
void SearchSlack(Bytes b, size_t from, size_t end, const DirParseOptions& o,
                 std::vector<DirEntry>& out) {
  size_t p = (from + 3) & ~size_t{3};
  while (p + kDirEntryHeader < end) {
    const uint32_t ino = le32(b, p);
    const uint32_t rec = le16(b, p + 4);
    const uint32_t len = NameLen(b, p, o.filetype);
    const uint8_t type = o.filetype ? le8(b, p + 7) : 0;
    const bool fits = len > 0 && p + kDirEntryHeader + len <= end && rec >= Padded(len) &&
                      rec % 4 == 0 && p + rec <= end && type <= kFileTypeMax;
    if (fits && ino <= o.inodesCount && NameLooksStored(b, p, len)) {
      const std::string name(reinterpret_cast<const char*>(b.data() + p + kDirEntryHeader), len);
      if (name != "." && name != "..") out.push_back({ino, type, name, p, false});
      p += Padded(len);  // an entry deleted before it may hide in its own slack
      continue;
    }
    p += 4;
  }
}

}  // namespace

bool IsHtreeNode(Bytes b, uint32_t blockSize) {
  return Fits(b, 0, kDirEntryHeader) && le32(b, 0) == 0 && RecLen(b, 0, blockSize) == blockSize &&
         le8(b, 6) == 0;
}

std::vector<DirEntry> ParseDirectoryBlock(Bytes b, const DirParseOptions& o) {
  std::vector<DirEntry> live, hidden;
  const size_t size = std::min<size_t>(b.size(), o.blockSize);
  size_t off = 0;
  bool first = true;
  while (off + kDirEntryHeader <= size) {
    const uint32_t ino = le32(b, off);
    const uint32_t rec = RecLen(b, off, o.blockSize);
    const uint32_t len = NameLen(b, off, o.filetype);
    if (rec < kDirEntryHeader || rec % 4 != 0 || rec > size - off || kDirEntryHeader + len > rec) {
      // The chain is broken here: what follows is searched as slack.
      SearchSlack(b, off, size, o, hidden);
      break;
    }
    const uint8_t type = o.filetype ? le8(b, off + 7) : 0;
    const bool tail = ino == 0 && rec == 12 && len == 0 && type == kFileTypeChecksumTail;
    if (ino != 0 && len > 0 && ino <= o.inodesCount) {
      std::string name(reinterpret_cast<const char*>(b.data() + off + kDirEntryHeader), len);
      if (name != "." && name != "..") live.push_back({ino, type, std::move(name), off, true});
    } else if (ino == 0 && len > 0 && first && NameLooksStored(b, off, len)) {
      // The block's first entry, deleted: its inode is cleared and its name may survive.
      hidden.push_back(
          {0, type,
           std::string(reinterpret_cast<const char*>(b.data() + off + kDirEntryHeader), len), off,
           false});
    }
    const bool rootIndex = o.htreeRoot && off == 12;  // the ".." record of an htree root
    if (!tail && !rootIndex) SearchSlack(b, off + Padded(len), off + rec, o, hidden);
    off += rec;
    first = false;
  }
  live.insert(live.end(), hidden.begin(), hidden.end());
  return live;
}

}  // namespace kestrune::ext
