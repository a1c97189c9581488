// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The $FILE_NAME attribute value.
#include <cstdint>
#include <string>

#include "fs/ntfs/attribute.h"

namespace kestrune::ntfs {

constexpr size_t kFnParent = 0x00;
constexpr size_t kFnCreated = 0x08;
constexpr size_t kFnModified = 0x10;
constexpr size_t kFnRecordChanged = 0x18;
constexpr size_t kFnAccessed = 0x20;
constexpr size_t kFnRealSize = 0x30;
constexpr size_t kFnNameLength = 0x40;
constexpr size_t kFnNamespace = 0x41;
constexpr size_t kFnName = 0x42;
constexpr size_t kFnValueOffsetInAttribute = 0x18;  // where the value is read, as stored

constexpr uint8_t kNamespaceWin32 = 1;

struct FileName {
  uint32_t parent = 0;  // low 32 bits of the parent reference
  uint64_t created = 0, modified = 0, recordChanged = 0, accessed = 0;
  uint64_t realSize = 0;
  uint8_t nameSpace = 0;
  std::string name;  // UTF-8, cut where the attribute ends
};

// The four times of a file (FILETIME): created, content modified, MFT record changed, read.
struct FileTimes {
  uint64_t created = 0, modified = 0, recordChanged = 0, accessed = 0;
};

// $STANDARD_INFORMATION value offsets. Its times are the ones every writer keeps up to date;
// a $FILE_NAME's are those of the last rename or move (often the creation) and stand in only
// where the record has no readable $STANDARD_INFORMATION.
constexpr size_t kSiCreated = 0x00;
constexpr size_t kSiModified = 0x08;
constexpr size_t kSiRecordChanged = 0x10;
constexpr size_t kSiAccessed = 0x18;
constexpr size_t kSiTimesBytes = 0x20;

// The times of a resident $STANDARD_INFORMATION; false when its value does not hold all four.
bool ParseStandardTimes(const Attribute& attr, FileTimes& out);

// Reads the value at offset 0x18 of the attribute (where every writer puts it). Fields that
// lie past the attribute read as 0, and the name is cut at the attribute's end.
FileName ParseFileName(const Attribute& attr);

}  // namespace kestrune::ntfs
