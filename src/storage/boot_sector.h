// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Boot-sector tests on the first 16 KiB of a volume: which engine fits it.
#include <cstdint>

#include "core/le.h"

namespace kestrune {

enum class FsKind { kUnknown, kNtfs, kFat, kExt, kExFat };

constexpr size_t kBootProbeBytes = 16384;

// Boot-sector fields, the one place their offsets are written down: the BIOS parameter block
// that FAT and NTFS share, the FAT32 extension and the NTFS fields.
namespace bpb {
constexpr size_t kOemName = 0x03;
constexpr size_t kBytesPerSector = 0x0B;
constexpr size_t kSectorsPerCluster = 0x0D;
constexpr size_t kReservedSectors = 0x0E;
constexpr size_t kFatCount = 0x10;
constexpr size_t kRootEntries = 0x11;
constexpr size_t kTotalSectors16 = 0x13;
constexpr size_t kSectorsPerFat16 = 0x16;
constexpr size_t kTotalSectors32 = 0x20;
constexpr size_t kSectorsPerFat32 = 0x24;
constexpr size_t kFat32RootCluster = 0x2C;
constexpr size_t kFat32TypeName = 0x52;  // "FAT32   "
constexpr size_t kNtfsTotalSectors = 0x28;
constexpr size_t kNtfsMftCluster = 0x30;
constexpr size_t kSignature = 0x1FE;
}  // namespace bpb

bool IsNtfsBoot(Bytes first512);
// Sectors per cluster from an NTFS boot sector's byte at 0x0D: 1 to 128 as written, or for
// clusters above 64 KiB (0xF4 and up) 2^(256 - n); 0 for any other value.
uint32_t NtfsSectorsPerCluster(uint8_t field);
uint32_t NtfsSectorsPerCluster(Bytes boot);
bool IsBitLocker(Bytes first512);
bool IsFatBoot(Bytes first512);
// "EXFAT   ", the zeros where FAT keeps its parameter block, and sector and cluster
// sizes and a FAT count the format allows.
bool IsExFatBoot(Bytes first512);
bool IsExtSuperblock(Bytes superblock1024);  // the 1024 bytes at offset 1024
// NTFS, then FAT, then exFAT (its boot sector, or the backup 12 sectors on when that is
// damaged), then ext (bytes 1024..2047), else unknown.
FsKind ClassifyVolume(Bytes first16k);
const char* FsKindName(FsKind kind);
// The bytes the volume's own boot sector (or ext superblock) says it spans, counted from its
// first byte; 0 when the first 16 KiB hold no volume whose length is known. What a cut image
// is measured against.
uint64_t DeclaredVolumeBytes(Bytes first16k);

}  // namespace kestrune
