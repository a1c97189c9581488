// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_time.h"
#include "core/hash.h"
#include "core/read_damage.h"
#include "core/result_codes.h"

namespace kestrune {

int32_t WriteAll(int fd, const uint8_t* data, size_t len) {
  // A recovery report hashes the recovered bytes as they are written.
  if (FileDigests* digests = WriteDigestScope::current()) digests->update(data, len);
  // Zeros standing for unreadable sectors become ranges of the file they are written to.
  if (DamageScope* damage = DamageScope::current(); damage && len > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) damage->noteWrite(data, len, static_cast<uint64_t>(at));
  }
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (n == 0) return kDiskFull;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return kOk;
}

void ApplyRecordTimes(int fd, const FoundFile& record) {
  auto at = [](uint64_t ft) {
    timespec t{};
    if (ft == 0) {
      t.tv_nsec = UTIME_OMIT;
      return t;
    }
    uint32_t ns = 0;
    t.tv_sec = static_cast<time_t>(FileTimeToUnix(ft, &ns));
    t.tv_nsec = ns;
    return t;
  };
  const timespec times[2] = {at(record.accessedTime), at(record.modifiedTime)};
  ::futimens(fd, times);
}

}  // namespace kestrune
