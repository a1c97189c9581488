// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The FAT directory-entry tests shared by the FAT engines, the formatted sweep's sector
// classification and the carving length rules' boundary test.
#include "core/le.h"

namespace kestrune {

constexpr size_t kFatEntryBytes = 32;

// "." then ".." with the directory attribute, size 0 and equal time stamps (64 bytes).
bool PassesSubfolderStartTest(Bytes twoEntries);
// One 32-byte entry, judged together with the entry after it (empty when there is none).
bool PassesEntryTest(Bytes entry, Bytes nextEntry);
// A whole sector that reads as FAT directory entries.
bool IsFatDirectorySector(Bytes sector);

}  // namespace kestrune
