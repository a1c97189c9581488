// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How much of a compressed file cut short by a gap is surely its own, to the sector. The
// structure walks of PNG and ZIP tell a break only where a checksum fails, at the end of the
// chunk or member that holds it: what lies between the last checksum that held and the break
// would be lost. Here the compressed data is decoded from the file's start as it lies on from
// its first sector, and the point where it stops decoding as the file's is found:
//   PNG: the image data chunks inflated together, every row of the picture starting with a
//        filter type (0 to 4), the rows no more than the picture has;
//   ZIP: each member inflated (or a stored one read) and its end checked; a member of XML
//        (office documents' parts) well formed as it is written.
// Bytes of another file decode for a few KiB at most before they fail the PNG checks, and for
// some tens of bytes in XML dense with markup. Of any other member (binary data, plain text,
// or XML that is mostly words) foreign data decodes on for tens of KiB: what is sure ends at
// its start.
#include <cstdint>

#include "storage/sector_reader.h"

namespace kestrune::carving {

// The file of catalogue type `type` (PNG, or one kept as a ZIP archive) that starts at byte
// `start`: the length of its first bytes that decode as its own, cut down to a multiple of `unit`
// (the cluster when it is known, else the sector), at most `limit`. 0 for other types, or when the
// file's first structures do not hold.
// `heldTo`, when given, gets how far the checks held: where the data was found not to be the
// file's (its bytes before may be foreign already), or the end of a whole file.
uint64_t SoundPrefix(SectorReader& source, uint64_t start, uint64_t limit, int type, uint32_t unit,
                     uint64_t* heldTo = nullptr);

}  // namespace kestrune::carving
