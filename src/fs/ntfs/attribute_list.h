// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// $ATTRIBUTE_LIST entries: which record holds which attribute of a file spread over several
// MFT records.
#include <cstdint>
#include <functional>

#include "core/le.h"

namespace kestrune::ntfs {

constexpr size_t kAlType = 0x00;
constexpr size_t kAlLength = 0x04;     // u16
constexpr size_t kAlReference = 0x10;  // u64, low 48 bits = MFT number
constexpr size_t kAlEntryMin = 0x18;

struct AttributeListEntry {
  uint32_t type = 0;
  uint64_t record = 0;  // MFT number of the holding record
};

// Calls `visit` for each entry of the list bytes until it returns false. The walk ends at a
// type of 0 or 0xFFFFFFFF, an entry length below the entry header, or an entry that would
// reach past the bytes.
void WalkAttributeList(Bytes list, const std::function<bool(const AttributeListEntry&)>& visit);

}  // namespace kestrune::ntfs
