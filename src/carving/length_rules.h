// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Length rules of carved files. A rule gets the candidate's first sector (the context's
// start sector) and answers how many bytes from there belong to the file: from a header
// field, or by scanning the following sectors for an end marker until the start of another
// recognisable file, file-system metadata, the end of the source or the type's maximum.
// Scans report progress through the context's callback and stop on a non-zero answer.
#include <cstdint>

#include "carving/carve_context.h"

namespace kestrune::carving {

using MeasureFn = uint64_t (*)(CarveContext& ctx, Bytes first, uint64_t maximum);

struct LengthRule {
  MeasureFn measure = nullptr;  // nullptr: the type is recognised but never carved
  uint64_t maximum = 0;
};

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Header rules.
uint64_t MeasureBmp(CarveContext&, Bytes, uint64_t);
uint64_t MeasureRiffAvi(CarveContext&, Bytes, uint64_t);
uint64_t MeasureRiffWav(CarveContext&, Bytes, uint64_t);
uint64_t MeasureSwf(CarveContext&, Bytes, uint64_t);
uint64_t MeasureAsf(CarveContext&, Bytes, uint64_t);
uint64_t MeasureCab(CarveContext&, Bytes, uint64_t);
uint64_t MeasureIco(CarveContext&, Bytes, uint64_t);
uint64_t MeasureTrueType(CarveContext&, Bytes, uint64_t);

// Scans without an end marker.
uint64_t MeasurePlain(CarveContext&, Bytes, uint64_t);

// Marker scans.
uint64_t MeasureJpeg(CarveContext&, Bytes, uint64_t);
uint64_t MeasureGif(CarveContext&, Bytes, uint64_t);
uint64_t MeasurePng(CarveContext&, Bytes, uint64_t);
uint64_t MeasureMpeg(CarveContext&, Bytes, uint64_t);
uint64_t MeasureRealMedia(CarveContext&, Bytes, uint64_t);
uint64_t MeasureMp4(CarveContext&, Bytes, uint64_t);
uint64_t MeasureMp3(CarveContext&, Bytes, uint64_t);
uint64_t MeasureApe(CarveContext&, Bytes, uint64_t);
uint64_t MeasurePdf(CarveContext&, Bytes, uint64_t);
uint64_t MeasureZip(CarveContext&, Bytes, uint64_t);
uint64_t MeasureRar(CarveContext&, Bytes, uint64_t);
uint64_t Measure7z(CarveContext&, Bytes, uint64_t);
uint64_t MeasureMidi(CarveContext&, Bytes, uint64_t);

// Container rules.
uint64_t MeasureOle(CarveContext&, Bytes, uint64_t);
uint64_t MeasureTs(CarveContext&, Bytes, uint64_t);

// True when a sector met during a scan ends the file before it: the start of another
// recognisable file, or NTFS, FAT or exFAT metadata. `mpegStream` keeps the pack and
// sequence headers of an MPEG stream (type 15) from ending it.
bool IsBoundarySector(CarveContext& ctx, Bytes sector, bool mpegStream);
// The metadata half of the boundary test alone.
bool IsFileSystemMetadata(Bytes sector);

}  // namespace kestrune::carving
