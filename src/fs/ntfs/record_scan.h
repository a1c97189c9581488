// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the engines take from one FILE record: its first file name, the Win32 name that
// replaces it, its times, and the file size from the unnamed data attribute.
#include <cstdint>
#include <string>
#include <vector>

#include "fs/ntfs/attribute.h"
#include "fs/ntfs/file_name.h"

namespace kestrune::ntfs {

struct RecordSummary {
  bool hasName = false;
  FileName first;         // the first file-name attribute
  std::string name;       // its name, replaced by later Win32-namespace names
  uint64_t fileSize = 0;  // the first name's real size, then the data attribute's size
  // Named data streams in the record itself ("name:stream"), with their sizes.
  struct Stream {
    std::u16string name;
    uint64_t size = 0;
  };
  std::vector<Stream> streams;
  bool hasStandardTimes = false;
  FileTimes standardTimes;  // from $STANDARD_INFORMATION
  // The file's times: $STANDARD_INFORMATION's, or the first file name's where it is gone.
  FileTimes times() const {
    if (hasStandardTimes) return standardTimes;
    return FileTimes{first.created, first.modified, first.recordChanged, first.accessed};
  }
};

// Walks the attributes bounded by the bytes in use (and `recordSize`), stopping at type 0,
// 0xFFFFFFFF and 0xFDFDFDFD (or any type from it up when `stopAtSlackAndAbove`).
RecordSummary SummariseRecord(Bytes record, size_t recordSize, LengthWord length,
                              bool stopAtSlackAndAbove);

}  // namespace kestrune::ntfs
