// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/attribute_list.h"

namespace kestrune::ntfs {

void WalkAttributeList(Bytes list, const std::function<bool(const AttributeListEntry&)>& visit) {
  size_t off = 0;
  while (Fits(list, off, kAlEntryMin)) {
    AttributeListEntry e;
    e.type = le32(list, off + kAlType);
    if (e.type == 0 || e.type == 0xFFFFFFFFu) break;
    const size_t len = le16(list, off + kAlLength);
    if (len < kAlEntryMin || !Fits(list, off, len)) break;
    // Drops the upper 16 bits: 0x0005000000000023 gives record 0x23.
    e.record = le64(list, off + kAlReference) & 0xFFFFFFFFFFFFull;
    if (!visit(e)) break;
    off += len;
  }
}

}  // namespace kestrune::ntfs
