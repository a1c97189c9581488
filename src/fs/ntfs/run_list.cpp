// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/run_list.h"

namespace kestrune::ntfs {

size_t DecodeRunList(const Attribute& attr, std::vector<Run>& out) {
  const Bytes a = attr.bytes;
  if (!attr.nonResident() || a.size() < kAttrRunListOffset + 2) return 0;
  size_t off = le16(a, kAttrRunListOffset);
  size_t count = 0;
  while (off < a.size()) {
    const uint8_t header = a[off];
    if (header == 0) break;
    // The low half sizes the length field, the high half the offset field: bytes 21 18 34 56 give
    // length 0x18 and offset 0x5634, and the next entry starts 4 bytes on.
    const size_t lenSize = header & 0x0F;
    const size_t offSize = header >> 4;
    if (lenSize == 0 || lenSize > 7 || offSize > 7) break;
    if (!Fits(a.size(), off + 1, lenSize + offSize)) break;
    uint64_t length = 0;
    for (size_t i = 0; i < lenSize; ++i) length |= uint64_t{a[off + 1 + i]} << (8 * i);
    Run run;
    // Lengths above 2^32 clusters are not real on any volume this reads.
    run.length = length & 0xFFFFFFFFu;
    if (offSize == 0) {
      run.sparse = true;
    } else {
      uint64_t v = 0;
      for (size_t i = 0; i < offSize; ++i) v |= uint64_t{a[off + 1 + lenSize + i]} << (8 * i);
      // A one-byte offset F0 becomes -16, so a run can start before the previous one.
      if (a[off + lenSize + offSize] & 0x80) v |= ~uint64_t{0} << (8 * offSize);  // sign-extend
      run.offset = static_cast<int64_t>(v);
    }
    out.push_back(run);
    ++count;
    off += 1 + lenSize + offSize;
  }
  return count;
}

std::vector<Extent> ToExtents(const std::vector<Run>& runs) {
  std::vector<Extent> out;
  out.reserve(runs.size());
  int64_t lcn = 0;
  for (const Run& r : runs) {
    // Added as unsigned, where overflow wraps instead of being undefined.
    if (!r.sparse)
      lcn = static_cast<int64_t>(static_cast<uint64_t>(lcn) + static_cast<uint64_t>(r.offset));
    out.push_back({lcn, r.length, r.sparse});
  }
  return out;
}

}  // namespace kestrune::ntfs
