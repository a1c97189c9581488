// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Gathering of a long file name from the long-name entries that precede a short entry.
// Entries are stored last part first, so each one's 13 characters go in front of the
// name gathered so far, in a 260-character area filled from its end.
#include <cstdint>
#include <string>

#include "core/le.h"

namespace kestrune::fat {

class LongNameGatherer {
 public:
  static constexpr size_t kAreaUnits = 260;
  static constexpr int kMaxEntries = 20;  // the 20th long-name entry in a row ends a folder

  void Reset() {
    count_ = 0;
    used_ = 0;
  }
  // False when this would be the 20th entry in a row.
  bool Add(Bytes entry);
  bool empty() const { return count_ == 0; }
  int entries() const { return count_; }
  // The gathered name up to its NUL terminator, as UTF-8.
  std::string Name() const;

 private:
  char16_t area_[kAreaUnits] = {};
  size_t used_ = 0;  // units at the end of area_
  int count_ = 0;
};

}  // namespace kestrune::fat
