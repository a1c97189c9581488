// SPDX-License-Identifier: GPL-3.0-or-later
// Length rules that scan the following sectors for the format's end marker.
#include <algorithm>

#include "carving/byte_search.h"
#include "carving/scan_frame.h"

namespace kestrune::carving {
namespace {

constexpr std::string_view kJpegEnd = Pattern("\xFF\xD9");
constexpr std::string_view kGifEnd = Pattern("\x00\x3B");
constexpr std::string_view kPngEnd = Pattern("IEND\xAE\x42\x60\x82");

// The end offset of the first occurrence of `marker` in `run` that ends cleanly.
size_t FirstCleanEnd(Bytes run, std::string_view marker, uint32_t ss) {
  for (size_t p = FindBytes(run, 0, marker); p != kNotFound; p = FindBytes(run, p + 1, marker)) {
    const size_t end = p + marker.size();
    if (EndsCleanly(run, end, ss)) return end;
  }
  return kNotFound;
}

// GIF and PNG: the first clean trailer, in the first sector or in a later chunk.
uint64_t MeasureByTrailer(CarveContext& ctx, Bytes s, uint64_t maximum, std::string_view marker) {
  const uint32_t ss = ctx.sectorSize;
  const size_t inFirst = FirstCleanEnd(s, marker, ss);
  if (inFirst != kNotFound) return inFirst;
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t end = FirstCleanEnd(chunk, marker, ss);
    if (end == kNotFound) return false;
    length = before + end;
    return true;
  });
}

}  // namespace

// JPEG data never holds FF D9 except as an end of image, but an embedded thumbnail ends
// with one too: keep the last clean end seen before the file runs into something else.
uint64_t MeasureJpeg(CarveContext& ctx, Bytes s, uint64_t maximum) {
  const uint32_t ss = ctx.sectorSize;
  const size_t p = FindBytes(s, 0, kJpegEnd);
  if (p != kNotFound && EndsCleanly(s, p + 2, ss)) return p + 2;
  uint64_t candidate = 0;
  const uint64_t length =
      ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t&) {
        const size_t q = FindBytes(chunk, 0, kJpegEnd);
        if (q != kNotFound && EndsCleanly(chunk, q + 2, ss)) candidate = before + q + 2;
        return false;
      });
  return candidate && candidate < length ? candidate : length;
}

uint64_t MeasureGif(CarveContext& ctx, Bytes s, uint64_t maximum) {
  return MeasureByTrailer(ctx, s, maximum, kGifEnd);
}

uint64_t MeasurePng(CarveContext& ctx, Bytes s, uint64_t maximum) {
  return MeasureByTrailer(ctx, s, maximum, kPngEnd);
}

// A stream that starts with a sequence header ends with a sequence end code, a program
// stream with a program end code. Its own pack headers are not boundaries.
uint64_t MeasureMpeg(CarveContext& ctx, Bytes s, uint64_t maximum) {
  const std::string_view endCode = BytesEqual(s, 0, Pattern("\x00\x00\x01\xB3"))
                                       ? Pattern("\x00\x00\x01\xB7")
                                       : Pattern("\x00\x00\x01\xB9");
  const uint32_t ss = ctx.sectorSize;
  return ScanFrame(ctx, maximum, true, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t end = FirstCleanEnd(chunk, endCode, ss);
    if (end == kNotFound) return false;
    length = before + end;
    return true;
  });
}

// The index chunk header that RealMedia files end with.
uint64_t MeasureRealMedia(CarveContext& ctx, Bytes, uint64_t maximum) {
  constexpr std::string_view kIndex =
      Pattern("INDX\x00\x00\x00\x14\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00");
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t p = FindBytes(chunk, 0, kIndex);
    if (p == kNotFound) return false;
    length = before + p + kIndex.size();
    return true;
  });
}

// The "free" atom some encoders close the file with, followed by their name.
uint64_t MeasureMp4(CarveContext& ctx, Bytes, uint64_t maximum) {
  constexpr std::string_view kFree = "freeIsoMedia File Produced";
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t p = FindBytes(chunk, 0, kFree);
    if (p == kNotFound) return false;
    size_t after = p + kFree.size();
    size_t tail = 0;
    while (after + tail < chunk.size() && chunk[after + tail] != 0) ++tail;
    length = before + after + tail;
    return true;
  });
}

// An ID3v1 tag (128 bytes from "TAG") closes the file; the last one seen wins.
uint64_t MeasureMp3(CarveContext& ctx, Bytes, uint64_t maximum) {
  constexpr size_t kTagBytes = 128;
  uint64_t candidate = 0;
  const uint64_t length =
      ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t&) {
        const size_t p = FindBytes(chunk, 0, "TAG");
        if (p != kNotFound) candidate = before + p + kTagBytes;
        return false;
      });
  return candidate ? std::min(candidate, length) : length;
}

// An APEv2 tag: header and footer of 32 bytes each carry the same preamble.
uint64_t MeasureApe(CarveContext& ctx, Bytes, uint64_t maximum) {
  constexpr std::string_view kTag = Pattern("APETAGEX\xD0\x07");
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t p = FindBytes(chunk, 0, kTag);
    if (p == kNotFound) return false;
    const size_t q = FindBytes(chunk, p + 1, kTag);
    length = q != kNotFound ? before + q + 32 : before + chunk.size();
    return true;
  });
}

// The last "%%EOF" of the chunk, with the end-of-line that writers put after it (the file
// ends there); failing that, the last "trailer".
uint64_t MeasurePdf(CarveContext& ctx, Bytes, uint64_t maximum) {
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    size_t p = FindLastBytes(chunk, "%%EOF");
    if (p != kNotFound) {
      size_t end = p + 5;
      if (end < chunk.size() && chunk[end] == '\r') ++end;
      if (end < chunk.size() && chunk[end] == '\n') ++end;
      length = before + end;
      return true;
    }
    p = FindLastBytes(chunk, "trailer");
    if (p == kNotFound) return false;
    length = before + p + 7;
    return true;
  });
}

// The end-of-central-directory record (22 bytes without a comment).
uint64_t MeasureZip(CarveContext& ctx, Bytes, uint64_t maximum) {
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t p = FindLastBytes(chunk, Pattern("PK\x05\x06"));
    if (p == kNotFound) return false;
    length = before + p + 22;
    return true;
  });
}

// The end-of-archive block of RAR 1.5-4.x (CRC 3DC4, type 7B, flags 4000, size 7).
uint64_t MeasureRar(CarveContext& ctx, Bytes, uint64_t maximum) {
  constexpr std::string_view kEnd = Pattern("\xC4\x3D\x7B\x00\x40\x07\x00");
  const uint32_t ss = ctx.sectorSize;
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t end = FirstCleanEnd(chunk, kEnd, ss);
    if (end == kNotFound) return false;
    length = before + end;
    return true;
  });
}

// The bytes from the start of a 7z archive's closing coder record (at `p`) to the end of the
// archive: 4 more property bytes, the unpack size (a 7z number of 1 to 9 bytes), the CRC
// record and two end bytes. 27 when the record does not read as expected, which is its
// length for the common two-byte size.
static size_t SevenZipTail(Bytes chunk, size_t p) {
  constexpr size_t kDefault = 27;
  size_t q = p + 12 + 4;
  if (!Has(chunk, q, 1) || chunk[q] != 0x0C) return kDefault;
  ++q;
  if (!Has(chunk, q, 1)) return kDefault;
  size_t extra = 0;
  for (uint8_t mask = 0x80; mask && (chunk[q] & mask); mask >>= 1) ++extra;
  q += 1 + extra;
  if (!Has(chunk, q, 8) || chunk[q] != 0x0A || chunk[q + 1] != 0x01) return kDefault;
  q += 2 + 4;
  if (chunk[q] != 0 || chunk[q + 1] != 0) return kDefault;
  return q + 2 - p;
}

// The LZMA-coded header that closes a 7z archive: its coder record, then the sizes and CRC.
uint64_t Measure7z(CarveContext& ctx, Bytes, uint64_t maximum) {
  constexpr std::string_view kHeaderCoder =
      Pattern("\x00\x07\x0B\x01\x00\x01\x23\x03\x01\x01\x05\x5D");
  return ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& length) {
    const size_t p = FindLastBytes(chunk, kHeaderCoder);
    if (p == kNotFound) return false;
    length = before + p + SevenZipTail(chunk, p);
    return true;
  });
}


// Header (14 bytes) and then the declared number of "MTrk" chunks, each 8 bytes plus its
// stated length. The walk follows the chunks across the scan's chunks; a chunk that is not a
// track ends the file after the last good track.
uint64_t MeasureMidi(CarveContext& ctx, Bytes s, uint64_t maximum) {
  struct Walk {
    uint32_t tracksLeft;
    uint64_t next = 14;  // file offset of the next track header
    uint8_t header[8] = {};
    size_t have = 0;
    bool broken = false;

    // Consumes the bytes of `data`, which start at file offset `at`.
    void feed(Bytes data, uint64_t at) {
      while (tracksLeft > 0 && !broken) {
        while (have < 8) {
          const uint64_t pos = next + have;
          if (pos < at || pos >= at + data.size()) return;
          header[have++] = data[static_cast<size_t>(pos - at)];
        }
        const Bytes h(header, 8);
        if (!BytesEqual(h, 0, "MTrk")) {
          broken = true;
          return;
        }
        next += 8 + static_cast<uint64_t>(be32(h, 4));
        have = 0;
        --tracksLeft;
      }
    }
    bool done() const { return broken || tracksLeft == 0; }
  };
  Walk walk{be16(s, 10)};
  walk.feed(s, 0);
  if (walk.done() && walk.next <= s.size()) return walk.next;
  const uint64_t length =
      ScanFrame(ctx, maximum, false, [&](Bytes chunk, uint64_t before, uint64_t& out) {
        walk.feed(chunk, before);
        if (walk.done() && walk.next <= before + chunk.size()) {
          out = walk.next;
          return true;
        }
        return false;
      });
  return walk.done() ? std::min(walk.next, length) : length;
}

}  // namespace kestrune::carving
