// SPDX-License-Identifier: GPL-3.0-or-later
// Detectors of picture formats.
#include "carving/byte_search.h"
#include "carving/detectors.h"
#include "carving/types.h"

namespace kestrune::carving {

int DetectGif(CarveContext&, Bytes s) {
  if (!Has(s, 0, 8) || !BytesEqual(s, 0, "GIF")) return kNoType;
  auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  return digit(s[3]) && digit(s[4]) && s[5] >= 'a' && s[5] <= 'z' ? kTypeGif : kNoType;
}

// A bitmap file header with reserved fields 0 and a BITMAPINFOHEADER (40 bytes).
int DetectBmp(CarveContext&, Bytes s) {
  if (!Has(s, 0, 40)) return kNoType;
  if (!BytesEqual(s, 0, "BM") && !BytesEqual(s, 0, "BA")) return kNoType;
  return le16(s, 6) == 0 && le16(s, 8) == 0 && le32(s, 14) == 40 ? kTypeBmp : kNoType;
}

// JFIF (APP0) or Exif (APP1) right after the start-of-image marker.
int DetectJpeg(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  if (BytesEqual(s, 0, Pattern("\xFF\xD8\xFF\xE0")) && BytesEqual(s, 6, "JFIF")) return kTypeJpeg;
  if (BytesEqual(s, 0, Pattern("\xFF\xD8\xFF\xE1")) && BytesEqual(s, 6, "Exif")) return kTypeJpeg;
  return kNoType;
}

int DetectPng(CarveContext&, Bytes s) {
  return BytesEqual(s, 0, Pattern("\x89PNG\x0D\x0A\x1A\x0A")) ? kTypePng : kNoType;
}

int DetectPsd(CarveContext&, Bytes s) {
  if (!Has(s, 0, 40)) return kNoType;
  return BytesEqual(s, 0, "8BPS") ? kTypePsd : kNoType;
}

int DetectTiff(CarveContext&, Bytes s) {
  if (BytesEqual(s, 0, Pattern("MM\x00\x2A")) || BytesEqual(s, 0, Pattern("II\x2A\x00")))
    return kTypeTiff;
  return kNoType;
}

// An icon directory whose images follow it back to back, in directory order.
int DetectIco(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16) || le32(s, 0) != 0x00010000u) return kNoType;
  const uint32_t n = le16(s, 4);
  if (n == 0) return kNoType;
  const uint64_t dirEnd = 16ull * n + 6;
  if (dirEnd > s.size()) return kNoType;
  uint64_t position = dirEnd;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = 6 + 16 * static_cast<size_t>(i);
    if (s[e + 3] != 0) return kNoType;
    if (le32(s, e + 12) != position) return kNoType;
    position += le32(s, e + 8);
  }
  return kTypeIco;
}

}  // namespace kestrune::carving
