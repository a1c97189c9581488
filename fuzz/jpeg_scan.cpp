// SPDX-License-Identifier: GPL-3.0-or-later
// JpegScan over arbitrary bytes: the first input byte picks the size of the pieces the rest is
// fed in. The answer must be the one the whole input fed at once gives (the place of a fault
// to within the decoder's few bytes of lookahead), and a copy taken halfway must end as the
// original does when both are fed the same rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "carving/jpeg_scan.h"

using kestrune::carving::JpegScan;

namespace {

uint64_t Where(const JpegScan& s) {
  return s.status() == JpegScan::Status::kBroken ? s.brokenOffset() : s.offset();
}

bool Near(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= 16; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kPieces[] = {1, 2, 3, 5, 7, 64, 511, 4096};
  const size_t piece = kPieces[data[0] & 7];
  const uint8_t* p = data + 1;
  const size_t n = size - 1;

  JpegScan whole;
  whole.feed(p, n);

  JpegScan pieces;
  JpegScan half;
  bool copied = false;
  for (size_t at = 0; at < n && pieces.status() == JpegScan::Status::kMore; at += piece) {
    if (!copied && at >= n / 2) {
      half = pieces;
      copied = true;
    }
    pieces.feed(p + at, std::min(piece, n - at));
  }
  if (pieces.status() != whole.status() || !Near(Where(pieces), Where(whole))) __builtin_trap();
  if (copied && half.status() == JpegScan::Status::kMore) {
    const uint64_t from = half.offset();
    half.feed(p + from, n - from);
    if (half.status() != whole.status() || !Near(Where(half), Where(whole))) __builtin_trap();
  }
  return 0;
}
