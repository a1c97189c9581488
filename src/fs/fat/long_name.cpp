// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/fat/long_name.h"

#include "core/text.h"
#include "fs/common/fat_dir_entry.h"

namespace kestrune::fat {

bool LongNameGatherer::Add(Bytes entry) {
  if (count_ + 1 >= kMaxEntries) return false;
  ++count_;
  char16_t units[kLongNameUnits];
  LongNameUnits(entry, units);
  // 19 entries hold 247 units: they always fit the 260-unit area.
  if (used_ + kLongNameUnits > kAreaUnits) return true;
  used_ += kLongNameUnits;
  char16_t* at = area_ + (kAreaUnits - used_);
  for (size_t i = 0; i < kLongNameUnits; ++i) at[i] = units[i];
  return true;
}

std::string LongNameGatherer::Name() const {
  const char16_t* start = area_ + (kAreaUnits - used_);
  return Utf16ToUtf8(start, used_);  // stops at the NUL terminator
}

}  // namespace kestrune::fat
