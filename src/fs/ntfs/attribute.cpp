// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/attribute.h"

#include <algorithm>

#include "fs/ntfs/mft_record.h"

namespace kestrune::ntfs {

Bytes Attribute::residentValue() const {
  const size_t off = le16(bytes, kAttrValueOffset);
  const size_t len = le32(bytes, kAttrValueLength);
  if (!Fits(bytes.size(), kAttrHeaderMin, 0) || !Fits(bytes, off, len)) return {};
  return bytes.subspan(off, len);
}

// The stored value length plays no part: a value offset of 0x18 in a 0x60-byte attribute gives
// 0x48 bytes, padding included.
Bytes Attribute::residentTail() const {
  const size_t off = le16(bytes, kAttrValueOffset);
  if (bytes.size() < kAttrHeaderMin || off > bytes.size()) return {};
  return bytes.subspan(off);
}

size_t WalkAttributes(Bytes record, const WalkRules& rules,
                      const std::function<bool(const Attribute&)>& visit) {
  const size_t bound = std::min(rules.bound, record.size());
  size_t off = FirstAttributeOffset(record);
  size_t visited = 0;
  // Each step moves forward by at least the header size, so the walk ends within
  // bound / 16 steps whatever the record says.
  while (Fits(bound, off, 8)) {
    const uint32_t type = le32(record, off + kAttrType);
    if (type == kAttrEnd) break;
    if (rules.stopAtZeroType && type == 0) break;
    if (rules.stopAtSlackAndAbove && type >= kAttrSlackMark) break;
    if (rules.stopAtSlackMark && type == kAttrSlackMark) break;
    size_t len = 0;
    switch (rules.length) {
      case LengthWord::kU16:
        len = le16(record, off + kAttrLength);
        break;
      case LengthWord::kS16: {
        const int16_t v = static_cast<int16_t>(le16(record, off + kAttrLength));
        if (v <= 0) return visited;  // a negative length would walk backwards
        len = static_cast<size_t>(v);
        break;
      }
      case LengthWord::kU32:
        len = le32(record, off + kAttrLength);
        break;
    }
    if (len == 0) break;
    if (len < 16 || !Fits(bound, off, len)) break;  // inconsistent: the record ends here
    Attribute a{record.subspan(off, len), off};
    // Counted before the call, so the attribute at which the visitor stops is included.
    ++visited;
    if (!visit(a)) break;
    off += len;
  }
  return visited;
}

WalkRules InUseRules(Bytes record, size_t recordSize, LengthWord length) {
  WalkRules r;
  // WalkAttributes lowers this bound further when the buffer itself is shorter.
  r.bound = std::min<size_t>(BytesInUse(record), recordSize);
  r.length = length;
  return r;
}

}  // namespace kestrune::ntfs
