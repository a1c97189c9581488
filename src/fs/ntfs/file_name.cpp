// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/ntfs/file_name.h"

#include <vector>

#include "core/text.h"

namespace kestrune::ntfs {

// Turns raw $FILE_NAME and $STANDARD_INFORMATION values into plain structs; a value that ends
// before the name still yields the fields it holds, while the four standard times are taken
// together or not at all.
FileName ParseFileName(const Attribute& attr) {
  FileName fn;
  if (attr.bytes.size() <= kFnValueOffsetInAttribute) return fn;
  const Bytes v = attr.bytes.subspan(kFnValueOffsetInAttribute);
  fn.parent = le32(v, kFnParent);
  fn.created = le64(v, kFnCreated);
  fn.modified = le64(v, kFnModified);
  fn.recordChanged = le64(v, kFnRecordChanged);
  fn.accessed = le64(v, kFnAccessed);
  fn.realSize = le64(v, kFnRealSize);
  fn.nameSpace = le8(v, kFnNamespace);
  size_t chars = le8(v, kFnNameLength);
  // Without this return the subtraction below would wrap for a value that ends before the name.
  if (v.size() <= kFnName) return fn;
  // A value of 70 bytes has room for (70 - 66) / 2 = 2 characters, whatever length is stored.
  chars = std::min(chars, (v.size() - kFnName) / 2);
  std::vector<char16_t> units(chars);
  for (size_t i = 0; i < chars; ++i) units[i] = static_cast<char16_t>(le16(v, kFnName + 2 * i));
  fn.name = Utf16ToUtf8(units.data(), units.size());
  return fn;
}

bool ParseStandardTimes(const Attribute& attr, FileTimes& out) {
  if (attr.nonResident()) return false;
  const Bytes v = attr.residentValue();
  if (v.size() < kSiTimesBytes) return false;
  out.created = le64(v, kSiCreated);
  out.modified = le64(v, kSiModified);
  out.recordChanged = le64(v, kSiRecordChanged);
  out.accessed = le64(v, kSiAccessed);
  return true;
}

}  // namespace kestrune::ntfs
