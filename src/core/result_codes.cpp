// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/result_codes.h"

#include <cerrno>
#include <cstring>

namespace kestrune {

// Translates system errno values into the program's own result codes and turns such codes into
// text for people. Several errno values may share a code, so the exact cause is lost for those; an
// unlisted one is carried as 1000 + errno, which the text lookup undoes to ask the C library for
// its message.
int32_t FromErrno(int err) {
  switch (err) {
    case 0: return kOk;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kAccessDenied;
    case ENOMEM: return kOutOfMemory;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM: return kNotReady;
    case EIO: return kReadFault;
    case EBUSY: return kSharingViolation;
    case EEXIST: return kFileExists;
    case EINVAL: return kInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENOTSUP: return kNotSupported;
    // The offset keeps raw errno values clear of the codes above: EPIPE is 32 on Linux and would
    // otherwise read as kSharingViolation, but travels as 1032.
    default: return 1000 + err;
  }
}

std::string ResultText(int32_t code) {
  switch (code) {
    case kOk: return "success";
    case kFileNotFound: return "file not found";
    case kPathNotFound: return "path not found";
    case kAccessDenied: return "access denied";
    case kOutOfMemory: return "out of memory";
    case kNotReady: return "the device is not ready or has been removed";
    case kBadClusterSize: return "the record's cluster size is implausible";
    case kReadFault: return "the device could not be read (read fault)";
    case kSharingViolation: return "the file or device is in use";
    case kNotSupported: return "not supported";
    case kFileExists: return "the file already exists";
    case kInvalidParameter: return "invalid parameter, or a read beyond the end of the source";
    case kDiskFull: return "the destination is full";
    case kAlreadyExists: return "the file already exists";
    case kNotFileRecord: return "not an NTFS file record";
    case kAttributeMissing: return "the NTFS attribute is missing";
    case kNoResidentData: return "the NTFS attribute holds no resident data";
    case kOnlyNameKnown:
      return "only the name of this deleted file survives (the complete scan may find its "
             "contents)";
    case kCancelled: return "cancelled";
    default: break;
  }
  // Listed codes have returned by now. Unlisted negative and small numbers must not reach
  // strerror, so they fall through to the plain number.
  if (code > 1000) return std::strerror(code - 1000);
  return "error " + std::to_string(code);
}

}  // namespace kestrune
