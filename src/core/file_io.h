// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Writing recovered data: whole writes, the record's times on the written file.
#include <cstddef>
#include <cstdint>

#include "core/found_file.h"

namespace kestrune {

// Writes all `len` bytes (short writes continued, EINTR retried): 0, kDiskFull when the
// file system takes nothing more, or the mapped errno.
int32_t WriteAll(int fd, const uint8_t* data, size_t len);

// Gives the written file the record's access and modification times where the record has
// them (0 = unknown is left alone). Best effort: the data matters more than its times.
void ApplyRecordTimes(int fd, const FoundFile& record);

}  // namespace kestrune
