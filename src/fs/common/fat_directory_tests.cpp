#include "fs/common/fat_directory_tests.h"

// Placeholder until the FAT directory rules land: nothing is recognised.
namespace kestrune {
bool PassesSubfolderStartTest(Bytes) { return false; }
bool PassesEntryTest(Bytes, Bytes) { return false; }
bool IsFatDirectorySector(Bytes) { return false; }
}  // namespace kestrune
