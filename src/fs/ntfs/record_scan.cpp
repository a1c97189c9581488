// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/record_scan.h"

namespace kestrune::ntfs {

namespace {
// A non-resident header shorter than this has no real-size field.
constexpr size_t kNonResidentSizedLength = 48;
// A record has room for a few dozen attributes at most.
constexpr size_t kMaxStreams = 64;
}  // namespace

// Collects everything in one walk in which later attributes may replace earlier values. NTFS
// stores file names before data, so the size from the name is only a fallback for the one the data
// attribute gives.
RecordSummary SummariseRecord(Bytes record, size_t recordSize, LengthWord length,
                              bool stopAtSlackAndAbove) {
  RecordSummary s;
  WalkRules rules = InUseRules(record, recordSize, length);
  rules.stopAtSlackAndAbove = stopAtSlackAndAbove;
  WalkAttributes(record, rules, [&](const Attribute& a) {
    const uint32_t type = a.type();
    if (type == kAttrStandardInformation && !s.hasStandardTimes) {
      s.hasStandardTimes = ParseStandardTimes(a, s.standardTimes);
    } else if (type == kAttrFileName) {
      FileName fn = ParseFileName(a);
      if (!s.hasName) {
        s.hasName = true;
        s.name = fn.name;
        s.fileSize = fn.realSize;
        // The move comes last because name and realSize are still read from fn above.
        s.first = std::move(fn);
      } else if (fn.nameSpace == kNamespaceWin32) {
        // Only the name changes: if REPORT~1.TXT comes first and a Win32 name follows, s.name
        // becomes the long one while s.first and the size keep the first attribute's values.
        s.name = fn.name;
      }
    } else if (type == kAttrData && a.unnamed()) {
      if (!a.nonResident()) {
        s.fileSize = le32(a.bytes, kAttrValueLength);
      } else if (a.bytes.size() > kNonResidentSizedLength) {
        // With a header too short for a real size, the size found so far stays.
        s.fileSize = a.realSize();
      }
    } else if (type == kAttrData && s.streams.size() < kMaxStreams) {
      RecordSummary::Stream st;
      st.name = a.name();
      if (!st.name.empty()) {
        st.size = !a.nonResident() ? le32(a.bytes, kAttrValueLength)
                  : a.bytes.size() > kNonResidentSizedLength ? a.realSize()
                                                             : 0;
        s.streams.push_back(std::move(st));
      }
    }
    return true;
  });
  return s;
}

}  // namespace kestrune::ntfs
