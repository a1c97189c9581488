// SPDX-License-Identifier: GPL-3.0-or-later
// Detectors of archive and program formats.
#include "carving/byte_search.h"
#include "carving/detectors.h"
#include "carving/types.h"

namespace kestrune::carving {
namespace {

constexpr size_t kPeHeaderLimit = 488;  // the PE header must start inside the first sector
constexpr uint16_t kPeExecutable = 0x0002;
constexpr uint16_t kPeSystem = 0x1000;
constexpr uint16_t kPeDll = 0x2000;

}  // namespace

// Deflate with "maximum" or "fastest" extra flags and a known operating system.
int DetectGzip(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16) || !BytesEqual(s, 0, Pattern("\x1F\x8B\x08"))) return kNoType;
  if (s[3] != 0 && s[3] != 8) return kNoType;
  // Extra flags: 2 (best compression), 4 (fastest), or 0, which gzip writes at its default
  // level and zlib's writers always: most gzip files carry 0.
  if (s[8] != 0 && s[8] != 2 && s[8] != 4) return kNoType;
  return s[9] <= 13 || s[9] == 255 ? kTypeGzip : kNoType;
}

int Detect7z(CarveContext&, Bytes s) {
  return BytesEqual(s, 0, Pattern("7z\xBC\xAF\x27")) ? kType7z : kNoType;
}

int DetectZip(CarveContext&, Bytes s) {
  if (!Has(s, 0, 48)) return kNoType;
  return BytesEqual(s, 0, Pattern("PK\x03\x04")) ? kTypeZip : kNoType;
}

int DetectRar(CarveContext&, Bytes s) {
  return BytesEqual(s, 0, Pattern("Rar!\x1A\x07\x00")) ? kTypeRar : kNoType;
}

int DetectCab(CarveContext&, Bytes s) {
  if (!Has(s, 0, 36)) return kNoType;
  return BytesEqual(s, 0, "MSCF") ? kTypeCab : kNoType;
}

// A PE image marked executable: a driver, a DLL or a program by its characteristics.
int DetectPe(CarveContext&, Bytes s) {
  if (!Has(s, 0, 512) || !BytesEqual(s, 0, "MZ")) return kNoType;
  const uint32_t e = le32(s, 60);
  if (e > kPeHeaderLimit) return kNoType;
  if (!BytesEqual(s, e, Pattern("PE\x00\x00"))) return kNoType;
  const uint16_t flags = le16(s, e + 22);
  if (!(flags & kPeExecutable)) return kNoType;
  if (flags & kPeSystem) return kTypeSys;
  if (flags & kPeDll) return kTypeDll;
  return kTypeExe;
}

int DetectGhost(CarveContext&, Bytes s) {
  if (!Has(s, 0, 4)) return kNoType;
  return le32(s, 0) == 0x0000EFFEu ? kTypeGhost : kNoType;
}

}  // namespace kestrune::carving
