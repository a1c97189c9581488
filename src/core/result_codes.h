// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Result codes of the engine. The numbers are the classic Windows error numbers that the
// whole program (and stored files) agree on; errno values are mapped onto them in one place.
#include <cstdint>
#include <string>

namespace kestrune {

enum ErrorCode : int32_t {
  kOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kAccessDenied = 5,
  kOutOfMemory = 8,
  kNotReady = 21,        // device gone or no medium
  kBadClusterSize = 29,  // a record whose cluster size exceeds 100 MiB
  kReadFault = 30,       // a read failed or returned no data
  kSharingViolation = 32,
  kNotSupported = 50,
  kFileExists = 80,
  kInvalidParameter = 87,  // bad argument, or a read beyond the end of a source
  kDiskFull = 112,
  kAlreadyExists = 183,
  kNotFileRecord = -1,       // NTFS: not a file record
  kAttributeMissing = -100,  // NTFS: attribute not in the record
  kNoResidentData = -101,    // NTFS: attribute is not resident
  kOnlyNameKnown = -102,     // a deleted file of which only the name survives: no data
  kCancelled = -9527,        // stopped by the user; passed back unchanged through every layer
};

// Maps an errno value to the nearest code above; unknown values become 1000 + errno so
// that they stay distinguishable and still have a readable text.
int32_t FromErrno(int err);

// A readable, one-line English text for any code (including 1000 + errno values).
std::string ResultText(int32_t code);

}  // namespace kestrune
