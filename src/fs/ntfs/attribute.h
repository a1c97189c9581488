// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Attributes of a FILE record: header fields, resident values, and the attribute walk.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/le.h"

namespace kestrune::ntfs {

// Attribute types.
constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
constexpr uint32_t kAttrSlackMark = 0xFDFDFDFD;  // filler seen in records torn mid-write

// Attribute header offsets.
constexpr size_t kAttrType = 0x00;
constexpr size_t kAttrLength = 0x04;
constexpr size_t kAttrNonResident = 0x08;
constexpr size_t kAttrNameLength = 0x09;
constexpr size_t kAttrNameOffset = 0x0A;      // u16, the name's UTF-16 units
constexpr size_t kAttrValueLength = 0x10;     // resident
constexpr size_t kAttrValueOffset = 0x14;     // resident, u16
constexpr size_t kAttrRunListOffset = 0x20;   // non-resident, u16
constexpr size_t kAttrAllocatedSize = 0x28;   // non-resident
constexpr size_t kAttrRealSize = 0x30;        // non-resident
constexpr size_t kAttrHeaderMin = 0x18;       // a resident header; the smallest usable one
constexpr size_t kAttrNonResidentMin = 0x38;  // a non-resident header up to the real size

// One attribute inside a record: its bytes (exactly its length) and its place.
struct Attribute {
  Bytes bytes;
  size_t offset = 0;  // from the record start
  uint32_t type() const { return le32(bytes, kAttrType); }
  bool nonResident() const { return le8(bytes, kAttrNonResident) != 0; }
  bool unnamed() const { return le8(bytes, kAttrNameLength) == 0; }
  // The attribute's name (a named data stream's); empty when unnamed or when the name does
  // not lie inside the attribute.
  std::u16string name() const {
    const size_t units = le8(bytes, kAttrNameLength), at = le16(bytes, kAttrNameOffset);
    std::u16string n;
    if (!Fits(bytes, at, units * 2)) return n;
    for (size_t i = 0; i < units; ++i) n.push_back(static_cast<char16_t>(le16(bytes, at + 2 * i)));
    return n;
  }
  // The resident value, or empty when it does not lie inside the attribute.
  Bytes residentValue() const;
  // Value offset to attribute end (the value and its padding); empty when inconsistent.
  Bytes residentTail() const;
  uint64_t realSize() const { return le64(bytes, kAttrRealSize); }
  uint64_t allocatedSize() const { return le64(bytes, kAttrAllocatedSize); }
};

// How a walk reads the record. The walks of the engines differ in where they stop and in
// how they read the length word; all of them end at the first attribute that would reach
// past the bound or the buffer, or whose header does not fit.
enum class LengthWord { kU16, kS16, kU32 };
struct WalkRules {
  size_t bound = 0;  // bytes from the record start that the walk may use
  LengthWord length = LengthWord::kU32;
  bool stopAtSlackMark = true;       // stop at 0xFDFDFDFD
  bool stopAtSlackAndAbove = false;  // stop at any type from 0xFDFDFDFD up
  bool stopAtZeroType = true;
};

// Calls `visit` for each attribute in order; `visit` returns false to stop.
// Returns the number of attributes visited.
size_t WalkAttributes(Bytes record, const WalkRules& rules,
                      const std::function<bool(const Attribute&)>& visit);

// The rules for a walk bounded by the bytes in use of the record (clamped to `recordSize`).
WalkRules InUseRules(Bytes record, size_t recordSize, LengthWord length);

}  // namespace kestrune::ntfs
