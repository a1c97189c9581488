// SPDX-License-Identifier: GPL-3.0-or-later
// Structure walks of picture formats: PNG chunks, GIF blocks, JPEG segments and scans, TIFF
// directories, PSD sections.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "carving/crc32.h"
#include "carving/file_bytes.h"
#include "carving/gif_lzw.h"
#include "carving/jpeg_scan.h"
#include "carving/length_rules.h"
#include "carving/walks.h"

namespace kestrune::carving {
namespace {

// --- PNG ---------------------------------------------------------------------------------
constexpr uint64_t kPngSignatureBytes = 8;
// The PNG format keeps chunk lengths within 31 bits, so a larger value shows that these four bytes
// are not a length.
constexpr uint32_t kPngMaxChunk = 0x7FFFFFFFu;

bool IsChunkLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// CRC-32 of `len` bytes at `off`; false when they cannot all be read.
bool Crc32Of(FileBytes& f, uint64_t off, uint64_t len, uint32_t& crc) {
  // The running value passes from one view to the next, so a chunk larger than the window is
  // checked without being held whole. `crc` is set only on success.
  uint32_t c = 0;
  while (len > 0) {
    const Bytes v = f.view(off, static_cast<size_t>(std::min<uint64_t>(len, FileBytes::kWindowBytes)));
    if (v.empty()) return false;
    c = Crc32(c, v);
    off += v.size();
    len -= v.size();
  }
  crc = c;
  return true;
}

// --- JPEG --------------------------------------------------------------------------------
bool IsRestartMarker(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// Markers that may follow entropy-coded data: another table, scan, frame or application
// segment, a comment, or the end of the image. Anything else after FF there is damage.
bool MayFollowScan(uint8_t m) {
  // D8, a start of image, is left out: a new picture beginning inside scan data ends this one as
  // broken.
  return (m >= 0xC0 && m <= 0xCF) || (m >= 0xD9 && m <= 0xDF) || (m >= 0xE0 && m <= 0xEF) ||
         m == 0xFE;
}

// C4, C8 and CC share the range of the frame markers but stand for Huffman tables, a reserved code
// and arithmetic-coding conditioning.
bool IsFrameMarker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The segment walk for the variants JpegScan does not decode: segments by their lengths,
// entropy-coded data by its markers only.
Walk WalkJpegMarkers(CarveContext& ctx, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  // A segment or block that claims more than the data holds ends within the data.
  auto broken = [&](uint64_t at) { return Broken(std::min(at, f.limit())); };
  uint64_t pos = 2;  // after the start-of-image marker
  bool frame = false, scan = false;
  BoundaryWatch watch(ctx, f);
  for (;;) {
    uint8_t b = 0, m = 0;
    if (!f.u8(pos, b) || b != 0xFF) return broken(scan ? pos : 0);
    uint64_t at = pos + 1;
    do {  // fill bytes before a marker
      if (!f.u8(at, m)) return broken(scan ? pos : 0);
      ++at;
    } while (m == 0xFF);
    const uint64_t marker = at - 2;
    if (m == 0xD9) return scan ? Ended(at) : Broken(0);
    if (IsRestartMarker(m) || m == 0x01) {
      pos = at;
      continue;
    }
    uint32_t len = 0;
    if (m == 0x00 || !f.be16(at, len) || len < 2) return broken(scan ? marker : 0);
    pos = at + len;
    if (IsFrameMarker(m)) frame = true;
    if (m != 0xDA) continue;
    if (!frame) return broken(0);
    scan = true;
    // Entropy-coded data: FF 00 is a data byte, FF D0..D7 a restart, FF FF fill; any other
    // FF starts the next marker.
    uint64_t p = pos;
    for (;;) {
      const uint64_t q = f.findByte(p, f.limit(), 0xFF);
      if (q == FileBytes::kNoOffset) return broken(p);
      const uint64_t cut = watch.check(q);
      if (cut != FileBytes::kNoOffset) return broken(cut);
      if (q >= f.limit()) return broken(f.limit());
      uint8_t n = 0;
      if (!f.u8(q + 1, n)) return broken(q);
      if (n == 0x00 || IsRestartMarker(n) || n == 0xFF) {
        p = q + 1 + (n != 0xFF);
        continue;
      }
      if (!MayFollowScan(n)) return broken(q);
      pos = q;
      break;
    }
  }
}

// --- TIFF --------------------------------------------------------------------------------
constexpr size_t kTiffMaxDirectories = 256;
constexpr uint32_t kTiffMaxEntries = 4096;
// The field types of TIFF 6 (1 to 12) and the IFD type of its supplements (13).
constexpr uint32_t kTiffLastType = 13;
constexpr uint64_t kTiffMaxArray = 1u << 20;

// The tags that lead to bytes outside the directory: image data given as offset and length pairs,
// and further directories.
enum TiffTag : uint32_t {
  kStripOffsets = 273,
  kStripByteCounts = 279,
  kTileOffsets = 324,
  kTileByteCounts = 325,
  kSubIfds = 330,
  kJpegOffset = 513,
  kJpegLength = 514,
  kExifIfd = 34665,
  kGpsIfd = 34853,
  kInteropIfd = 40965,
};

// Bytes per value of a field type. An unknown type gives 0, so its entry counts as inline and
// never moves the end of the file.
uint32_t TiffTypeBytes(uint32_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

struct TiffReader {
  FileBytes& f;
  bool little;
  bool u16(uint64_t off, uint32_t& v) { return little ? f.le16(off, v) : f.be16(off, v); }
  bool u32(uint64_t off, uint32_t& v) { return little ? f.le32(off, v) : f.be32(off, v); }
};

// The defaults matter: a tag that is absent keeps count 0, so measuring its pair reads nothing and
// succeeds.
struct TiffEntry {
  uint32_t type = 0;
  uint32_t count = 0;
  uint64_t valueAt = 0;  // file offset of the values (inline or pointed to)
};

// Element i of an entry's SHORT or LONG array.
bool TiffElement(TiffReader& r, const TiffEntry& e, uint64_t i, uint32_t& v) {
  if (e.type == 3) return r.u16(e.valueAt + 2 * i, v);
  if (e.type == 4 || e.type == 13) return r.u32(e.valueAt + 4 * i, v);
  return false;
}

// --- PSD ---------------------------------------------------------------------------------
constexpr uint32_t kPsdMaxChannels = 56;
// Applied to rows and columns alike. With at most 56 channels and 32 bits per sample, the image
// size stays below 2^56 and cannot overflow 64 bits.
constexpr uint64_t kPsdMaxRows = 1u << 24;

}  // namespace

// Goes from chunk to chunk until IEND. Damage ends the picture at the start of the bad chunk, so
// the length covers only chunks whose CRC matched; damage in the first chunk leaves 0.
Walk WalkPng(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  uint64_t pos = kPngSignatureBytes;
  for (bool first = true;; first = false) {
    uint32_t len = 0;
    uint8_t type[4];
    if (!f.be32(pos, len) || !f.read(pos + 4, type, 4)) return Broken(first ? 0 : pos);
    bool named = true;
    for (uint8_t c : type) named = named && IsChunkLetter(c);
    if (!named || len > kPngMaxChunk) return Broken(first ? 0 : pos);
    // A well-formed first chunk that is not a 13-byte IHDR gives Unknown, which hands the file to
    // the fallback instead of marking it broken.
    if (first && !(std::equal(type, type + 4, "IHDR") && len == 13)) return Unknown();
    uint32_t crc = 0, stored = 0;
    // The CRC covers type and data but not the length field. For IHDR at 8 with length 13, it
    // covers bytes 12 to 28, is stored at 29, and the next chunk starts at 33.
    if (!Crc32Of(f, pos + 4, 4ull + len, crc) || !f.be32(pos + 8 + len, stored) || crc != stored)
      return Broken(first ? 0 : pos);
    pos += 12ull + len;
    if (std::equal(type, type + 4, "IEND")) return Ended(pos);
  }
}

Walk WalkGif(CarveContext& ctx, Bytes s, uint64_t maximum) {
  constexpr uint64_t kScreenEnd = 13;
  if (s.size() < kScreenEnd) return Unknown();
  FileBytes f(ctx, maximum);
  // A segment or block that claims more than the data holds ends within the data.
  auto broken = [&](uint64_t at) { return Broken(std::min(at, f.limit())); };
  auto colorTable = [](uint8_t packed) -> uint64_t {
    return (packed & 0x80) ? 3ull << ((packed & 7) + 1) : 0;
  };
  uint64_t pos = kScreenEnd + colorTable(s[10]);
  // Data sub-blocks: a size byte and that many bytes, to an empty block; an image's are fed to
  // `lzw`, which must hold to their end.
  auto subBlocks = [&](uint64_t& at, GifLzw* lzw) {
    for (;;) {
      uint8_t n = 0;
      if (!f.u8(at, n)) return false;
      if (n == 0) {
        ++at;
        return !lzw || lzw->finish() == GifLzw::State::kEnd;
      }
      if (lzw && lzw->state() == GifLzw::State::kMore) {
        for (uint64_t from = at + 1; from < at + 1 + n;) {
          const Bytes v = f.view(from, static_cast<size_t>(at + 1 + n - from));
          if (v.empty()) return false;
          size_t used = 0;
          if (lzw->feed(v.data(), v.size(), used) == GifLzw::State::kBroken) return false;
          from += v.size();
        }
      }
      at += 1 + n;
    }
  };
  bool image = false;
  for (;;) {
    uint8_t b = 0;
    if (!f.u8(pos, b)) return broken(image ? pos : 0);
    if (b == 0x3B) return image ? Ended(pos + 1) : Broken(0);
    const uint64_t blockStart = pos;
    std::unique_ptr<GifLzw> lzw;
    if (b == 0x21) {
      pos += 2;  // introducer and label
    } else if (b == 0x2C) {
      uint8_t d[10];
      uint8_t codeSize = 0;
      if (!f.read(pos, d, sizeof d)) return broken(image ? blockStart : 0);
      pos += 10 + colorTable(d[9]);
      if (!f.u8(pos, codeSize) || codeSize < 1 || codeSize > 11)
        return broken(image ? blockStart : 0);
      ++pos;
      const Bytes descriptor(d, sizeof d);
      lzw = std::make_unique<GifLzw>(codeSize, uint64_t{le16(descriptor, 5)} * le16(descriptor, 7));
    } else {
      return broken(image ? pos : 0);
    }
    // (An image whose data went wrong is sure up to its start.)
    if (!subBlocks(pos, lzw.get())) return broken(blockStart);
    if (lzw) image = true;
  }
}

Walk WalkJpeg(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  BoundaryWatch watch(ctx, f);
  JpegScan scan;
  const uint32_t ss = ctx.sectorSize;
  // Another file's header sector before `upTo` ends the file there, as in the marker walk
  // (which tests the sectors once it is in a scan, up to each FF it meets).
  auto boundary = [&](uint64_t upTo) {
    return scan.scanStarted() ? watch.check(upTo) : FileBytes::kNoOffset;
  };
  // A file that breaks inside its headers (a large Exif block cut by a gap) is still a JPEG
  // when it opens with a JFIF or Exif block and ran past its first sector without a fault: its
  // first sector is kept, so that the file is not lost altogether.
  auto beforeScan = [&](uint64_t at) -> uint64_t {
    if (scan.scanStarted()) return at;
    uint8_t head[12];
    if (at < ss || !f.read(0, head, sizeof head) || head[2] != 0xFF) return 0;
    const bool jfif = head[3] == 0xE0 && std::memcmp(head + 6, "JFIF", 5) == 0;
    const bool exif = head[3] == 0xE1 && std::memcmp(head + 6, "Exif\0", 6) == 0;
    return jfif || exif ? ss : 0;
  };
  for (;;) {
    const uint64_t pos = scan.offset();
    const Bytes v = f.view(pos, FileBytes::kWindowBytes);
    if (v.empty()) {
      // The data stops (the limit, a read error, a stop, or bytes ahead of the sweep): all of
      // it was valid so far.
      const uint64_t cut = boundary(pos);
      if (cut != FileBytes::kNoOffset) return Broken(cut);
      return Broken(beforeScan(std::min(pos, f.limit())));
    }
    switch (scan.feed(v.data(), v.size())) {
      case JpegScan::Status::kMore: {
        const uint64_t cut = boundary(scan.offset());
        if (cut != FileBytes::kNoOffset) return Broken(cut);
        break;
      }
      case JpegScan::Status::kEnd: {
        const uint64_t cut = boundary(scan.endOffset() - 2);
        return cut != FileBytes::kNoOffset ? Broken(cut) : Ended(scan.endOffset());
      }
      case JpegScan::Status::kBroken: {
        const uint64_t at = scan.brokenOffset();
        const uint64_t cut = boundary(at);
        if (cut != FileBytes::kNoOffset) return Broken(cut);
        // The decode tells a fault a little after the bytes that are not this file's, which
        // begin at a sector of the disk: the sectors before the one it fell in are kept.
        return Broken(beforeScan(at / ss * ss));
      }
      case JpegScan::Status::kUnsupported: return WalkJpegMarkers(ctx, maximum);
    }
  }
}

Walk WalkTiff(CarveContext& ctx, Bytes s, uint64_t maximum) {
  if (s.size() < 8) return Unknown();
  const bool little = s[0] == 'I';
  if ((little ? le16(s, 2) : be16(s, 2)) != 42) return Unknown();  // BigTIFF and others
  FileBytes f(ctx, maximum);
  TiffReader r{f, little};
  uint64_t end = 8;
  std::vector<uint64_t> todo{little ? le32(s, 4) : be32(s, 4)};
  std::vector<uint64_t> seen;
  // The furthest end of the data of an offsets/byte-counts pair (strips, tiles, the JPEG
  // thumbnail of a camera file).
  auto extent = [&](const TiffEntry& offs, const TiffEntry& counts) {
    const uint64_t n = std::min<uint64_t>({offs.count, counts.count, kTiffMaxArray});
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t o = 0, c = 0;
      if (!TiffElement(r, offs, i, o) || !TiffElement(r, counts, i, c)) return false;
      end = std::max<uint64_t>(end, uint64_t{o} + c);
    }
    return true;
  };
  while (!todo.empty()) {
    const uint64_t ifd = todo.back();
    todo.pop_back();
    if (ifd < 8 || std::find(seen.begin(), seen.end(), ifd) != seen.end()) continue;
    if (seen.size() >= kTiffMaxDirectories) break;
    seen.push_back(ifd);
    uint32_t n = 0;
    if (!r.u16(ifd, n) || n == 0 || n > kTiffMaxEntries) {
      // A first directory past the header's sector that is not there: the file was cut
      // before it, and its header's sector is kept.
      if (seen.size() == 1)
        return ifd >= ctx.sectorSize ? Broken(std::min<uint64_t>(ctx.sectorSize, f.limit()))
                                     : Unknown();
      return Broken(std::min(end, f.limit()));
    }
    const uint64_t dirEnd = ifd + 2 + 12ull * n + 4;
    const uint64_t endBefore = end;
    end = std::max(end, dirEnd);
    TiffEntry strips, stripCounts, tiles, tileCounts, jpeg, jpegLen;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t e = ifd + 2 + 12ull * i;
      uint32_t tag = 0, type = 0, count = 0, value = 0;
      if (!r.u16(e, tag) || !r.u16(e + 2, type) || !r.u32(e + 4, count) || !r.u32(e + 8, value))
        return Broken(std::min(end, f.limit()));
      // A field type TIFF does not have: what lies here is no directory (the file was cut
      // before it, and other data stands where its offset points). Of a file whose first
      // directory is not there, the header's sector is kept.
      if (type == 0 || type > kTiffLastType) {
        if (seen.size() == 1) return Broken(std::min<uint64_t>(ctx.sectorSize, f.limit()));
        return Broken(std::min(endBefore, f.limit()));
      }
      const uint64_t bytes = uint64_t{count} * TiffTypeBytes(type);
      TiffEntry entry{type, count, bytes > 4 ? uint64_t{value} : e + 8};
      if (bytes > 4) end = std::max(end, entry.valueAt + bytes);
      switch (tag) {
        case kStripOffsets: strips = entry; break;
        case kStripByteCounts: stripCounts = entry; break;
        case kTileOffsets: tiles = entry; break;
        case kTileByteCounts: tileCounts = entry; break;
        case kJpegOffset: jpeg = entry; break;
        case kJpegLength: jpegLen = entry; break;
        case kSubIfds:
          for (uint64_t k = 0; k < std::min<uint64_t>(count, kTiffMaxDirectories); ++k) {
            uint32_t sub = 0;
            if (TiffElement(r, entry, k, sub)) todo.push_back(sub);
          }
          break;
        case kExifIfd: case kGpsIfd: case kInteropIfd:
          if (count == 1) todo.push_back(value);
          break;
        default: break;
      }
    }
    jpeg.type = jpegLen.type = 4;  // both are single LONGs held inline
    if (!extent(strips, stripCounts) || !extent(tiles, tileCounts) || !extent(jpeg, jpegLen))
      return Broken(std::min(end, f.limit()));
    uint32_t next = 0;
    if (!r.u32(ifd + 2 + 12ull * n, next)) return Broken(std::min(end, f.limit()));
    if (next != 0) todo.push_back(next);
  }
  if (f.stopped()) return Broken(std::min(end, f.limit()));
  return end <= f.limit() ? Ended(end) : Broken(f.limit());
}

// Adds up the header, three length-prefixed sections and the merged image, whose size follows from
// the dimensions or from a table of row lengths.
Walk WalkPsd(CarveContext& ctx, Bytes s, uint64_t maximum) {
  constexpr uint64_t kHeaderBytes = 26;
  if (s.size() < kHeaderBytes) return Unknown();
  const uint32_t version = be16(s, 4);
  const uint32_t channels = be16(s, 12), rows = be32(s, 14), cols = be32(s, 18);
  const uint32_t depth = be16(s, 22);
  if ((version != 1 && version != 2) || channels == 0 || channels > kPsdMaxChannels ||
      rows == 0 || rows > kPsdMaxRows || cols == 0 || cols > kPsdMaxRows ||
      (depth != 1 && depth != 8 && depth != 16 && depth != 32))
    return Unknown();
  FileBytes f(ctx, maximum);
  uint64_t pos = kHeaderBytes;
  for (int section = 0; section < 3; ++section) {  // colour mode, resources, layers and masks
    uint64_t len = 0;
    uint32_t len32 = 0;
    // Version 2 files widen the length of the layer section to 8 bytes; the other two sections
    // keep 4.
    if (section == 2 && version == 2) {
      if (!f.be64(pos, len)) return Broken(0);
      pos += 8;
    } else {
      if (!f.be32(pos, len32)) return Broken(0);
      len = len32;
      pos += 4;
    }
    // Tested before the addition, as a damaged 64-bit length could otherwise wrap `pos` round to a
    // small offset.
    if (len > f.limit()) return Broken(0);
    pos += len;
  }
  uint32_t compression = 0;
  if (!f.be16(pos, compression)) return Broken(0);
  pos += 2;
  // Rows are padded to whole bytes: 10 columns at depth 1 take 2 bytes.
  const uint64_t rowBytes = (uint64_t{cols} * depth + 7) / 8;
  const uint64_t lines = uint64_t{rows} * channels;
  if (compression == 0) {
    pos += lines * rowBytes;
  } else if (compression == 1) {
    // The lengths of all rows of all channels come first, as one table, with the packed rows after
    // it; summing the table gives the data size without unpacking.
    const uint32_t w = version == 1 ? 2 : 4;
    uint64_t data = 0;
    for (uint64_t i = 0; i < lines; ++i) {
      uint32_t n = 0;
      if (!(w == 2 ? f.be16(pos + 2 * i, n) : f.be32(pos + 4 * i, n))) return Broken(0);
      if (n > 2 * rowBytes + 2) return Broken(0);  // PackBits never grows a row that far
      data += n;
    }
    pos += lines * w + data;
  } else {
    return Unknown();  // zip-compressed image data has no stated size
  }
  // Image data running past the limit still keeps everything up to it, while damage in the
  // sections above gives length 0.
  return pos <= f.limit() ? Ended(pos) : Broken(f.limit());
}

}  // namespace kestrune::carving
