#include "storage/boot_sector.h"

// Placeholder until the boot tests land.
namespace kestrune {
bool IsNtfsBoot(Bytes) { return false; }
bool IsBitLocker(Bytes) { return false; }
bool IsFatBoot(Bytes) { return false; }
bool IsExtSuperblock(Bytes) { return false; }
FsKind ClassifyVolume(Bytes) { return FsKind::kUnknown; }
const char* FsKindName(FsKind) { return "unknown"; }
}  // namespace kestrune
