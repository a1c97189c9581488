// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What tells one card or disk from another in the same slot: a device's number and size say
// which reader slot or loop device it sits in, not which medium is there. A scan job and its
// map of unreadable sectors belong to one medium; they carry this identity, and a job whose
// identity differs from the medium now present is not used for it.
#include <cstdint>
#include <string>

namespace kestrune {

class SectorReader;

// "v1:<bytes>:<hash>": the device's size, its first sector (and the GPT header after it), the
// boot sector of the volume at volumeFirstSector (in the reader's sectors) and, for ext2/3/4, the
// superblock's UUID. Bytes that a mount or a write changes (the FAT and exFAT dirty flags, exFAT's
// share in use) are left out, so that mounting the card between two runs keeps its identity. A part
// that cannot be read counts as unreadable, without asking the device again (the reader's map knows
// it).
std::string DeviceContentIdentity(SectorReader& reader, uint64_t volumeFirstSector);
// The same for the device at path, opened for reading only; "" when it cannot be opened.
std::string DeviceContentIdentity(const std::string& path, uint64_t volumeFirstSector);

}  // namespace kestrune
