// SPDX-License-Identifier: GPL-3.0-or-later
// Structure walks of audio and video formats: ISO base-media boxes, Matroska elements, FLV
// tags, MPEG program-stream packs and MP3 frames with their tags.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "carving/byte_search.h"
#include "carving/file_bytes.h"
#include "carving/length_rules.h"
#include "carving/walks.h"

namespace kestrune::carving {
namespace {

// --- ISO base media (mp4, mov, 3gp) --------------------------------------------------------
// Boxes that stand at the top level of a file. A box of another type after the last one is
// not this file's: the walk ends before it.
constexpr std::array<std::string_view, 22> kTopLevelBoxes = {
    "ftyp", "moov", "mdat", "free", "skip", "wide", "uuid", "meta", "pdin", "moof", "mfra",
    "styp", "sidx", "ssix", "prft", "emsg", "pnot", "junk", "udta", "PICT", "beam", "mvhd"};

bool IsTopLevelBox(const uint8_t type[4]) {
  const std::string_view t(reinterpret_cast<const char*>(type), 4);
  for (std::string_view k : kTopLevelBoxes)
    if (k == t) return true;
  return false;
}

struct Range {
  uint64_t begin, end;
};

constexpr uint32_t kMaxBoxDepth = 6;
constexpr uint64_t kMaxChunkOffsets = 1u << 22;

// Whether every chunk offset (stco, co64) in the boxes from `pos` to `end` (inside moov, trak,
// mdia, minf, stbl) lies in one of the media ranges.
bool ChunksInMedia(FileBytes& f, uint64_t pos, uint64_t end, const std::vector<Range>& media,
                   uint32_t depth) {
  while (pos + 8 <= end) {
    uint32_t size = 0;
    uint8_t type[4];
    if (!f.be32(pos, size) || !f.read(pos + 4, type, 4) || size < 8 || size > end - pos)
      return false;
    const std::string_view t(reinterpret_cast<char*>(type), 4);
    if ((t == "trak" || t == "mdia" || t == "minf" || t == "stbl") && depth < kMaxBoxDepth) {
      if (!ChunksInMedia(f, pos + 8, pos + size, media, depth + 1)) return false;
    } else if (t == "stco" || t == "co64") {
      const uint64_t width = t == "stco" ? 4 : 8;
      uint32_t count = 0;
      if (!f.be32(pos + 12, count) || count > kMaxChunkOffsets || 16 + count * width > size)
        return false;
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t off = 0;
        uint32_t off32 = 0;
        const uint64_t at = pos + 16 + i * width;
        if (width == 4 ? !f.be32(at, off32) : !f.be64(at, off)) return false;
        if (width == 4) off = off32;
        bool inside = false;
        for (const Range& r : media) inside = inside || (off >= r.begin && off < r.end);
        if (!inside) return false;
      }
    }
    pos += size;
  }
  return true;
}

// --- Matroska ------------------------------------------------------------------------------
constexpr uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kLevel1[] = {0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1C53BB6B, kCluster,
                                0x1043A770, 0x1254C367, 0x1941A469, 0xEC,       0xBF};
constexpr uint32_t kClusterChildren[] = {0xE7, 0xA3, 0xA0, 0xA7, 0xAB, 0x5854, 0xAF, 0xEC, 0xBF};

template <size_t N>
bool OneOf(uint32_t id, const uint32_t (&ids)[N]) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// An EBML variable-length number at `off`: its width in bytes and value; the element ID form
// keeps the length marker, the size form drops it. `unknown` is set for an all-ones size.
bool ReadVint(FileBytes& f, uint64_t off, bool keepMarker, uint64_t& value, uint32_t& width,
              bool* unknown = nullptr) {
  uint8_t b = 0;
  if (!f.u8(off, b) || b == 0) return false;
  width = 1;
  for (uint8_t mask = 0x80; !(b & mask); mask >>= 1) ++width;
  if (keepMarker && width > 4) return false;
  uint8_t rest[8];
  if (width > 1 && !f.read(off + 1, rest, width - 1)) return false;
  value = keepMarker ? b : (b & (0xFF >> width));
  bool ones = value == (0xFFu >> width);
  for (uint32_t i = 0; i + 1 < width; ++i) {
    value = (value << 8) | rest[i];
    ones = ones && rest[i] == 0xFF;
  }
  if (unknown) *unknown = !keepMarker && ones;
  return true;
}

struct Element {
  uint32_t id = 0;
  uint64_t dataAt = 0;
  uint64_t size = 0;
  bool unknownSize = false;
};

bool ReadElement(FileBytes& f, uint64_t off, Element& e) {
  uint64_t id = 0, size = 0;
  uint32_t w1 = 0, w2 = 0;
  if (!ReadVint(f, off, true, id, w1) || !ReadVint(f, off + w1, false, size, w2, &e.unknownSize))
    return false;
  e.id = static_cast<uint32_t>(id);
  e.dataAt = off + w1 + w2;
  e.size = size;
  return true;
}

// --- MPEG audio ----------------------------------------------------------------------------
// Bit rates in kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index].
constexpr uint16_t kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
constexpr uint32_t kSampleRates[3] = {44100, 48000, 32000};

struct FrameHeader {
  uint32_t key = 0;  // version, layer and sample-rate bits, which stay the same in a stream
  uint32_t bytes = 0;
};

bool DecodeFrameHeader(const uint8_t h[4], FrameHeader& out) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const uint32_t version = (h[1] >> 3) & 3;  // 0 = 2.5, 2 = 2, 3 = 1
  const uint32_t layer = 4 - ((h[1] >> 1) & 3);
  const uint32_t rateIndex = h[2] >> 4, srIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 4 || rateIndex == 0 || rateIndex == 15 || srIndex == 3)
    return false;
  const bool mpeg1 = version == 3;
  const uint32_t kbps = kBitRates[mpeg1 ? 0 : 1][layer - 1][rateIndex];
  uint32_t rate = kSampleRates[srIndex];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  if (layer == 1) {
    out.bytes = (12 * kbps * 1000 / rate + padding) * 4;
  } else {
    const uint32_t factor = (layer == 3 && !mpeg1) ? 72 : 144;
    out.bytes = factor * kbps * 1000 / rate + padding;
  }
  out.key = (uint32_t{h[1]} & 0xFE) << 8 | (h[2] & 0x0C);
  return out.bytes >= 4;
}

// --- RIFF (wav, avi) ----------------------------------------------------------------------
constexpr uint64_t kRiffHeaderBytes = 12;  // "RIFF", the size, the form type
constexpr uint64_t kChunkHeaderBytes = 8;
constexpr uint32_t kRiffMaxDepth = 4;  // RIFF > LIST hdrl > LIST strl > LIST odml

bool IsChunkId(const uint8_t id[4]) {
  for (int i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return true;
}

// Walks the chunks from `pos` to `end` (a list's end), into the LIST chunks' sub-chunks. A
// chunk whose id is not printable or whose size runs past the list breaks the file at the
// start of the chunk before it (`last`, whose data may hold the break), as does a chunk that
// cannot be read (`broken`). A last chunk whose pad byte
// is missing (the list's size counts it unpadded) still ends the list.
bool WalkChunks(FileBytes& f, uint64_t pos, uint64_t end, uint32_t depth, uint64_t& broken,
                uint64_t& last) {
  while (pos < end) {
    uint8_t id[4];
    uint32_t size = 0;
    if (end - pos < kChunkHeaderBytes || !f.read(pos, id, 4) || !f.le32(pos + 4, size) ||
        !IsChunkId(id) || size > end - pos - kChunkHeaderBytes) {
      // The data of the chunk before was not checked: the break may lie inside it.
      broken = last;
      return false;
    }
    last = pos;
    const uint64_t data = pos + kChunkHeaderBytes;
    if (std::string_view(reinterpret_cast<char*>(id), 4) == "LIST" && size >= 4 &&
        depth < kRiffMaxDepth) {
      uint8_t form[4];
      if (!f.read(data, form, 4) || !IsChunkId(form)) {
        broken = pos;
        return false;
      }
      if (!WalkChunks(f, data + 4, data + size, depth + 1, broken, last)) return false;
    } else if (data + size > f.limit()) {
      broken = pos;
      return false;
    }
    pos = data + size + (size & 1);
  }
  return true;
}

// The bytes of audio (from the first frame on) that a "Xing" or "Info" summary in the first
// frame states, or 0 when it has none. The summary follows the frame's side information.
uint64_t StatedAudioBytes(FileBytes& f, uint64_t frame, const uint8_t h[4]) {
  const bool mpeg1 = ((h[1] >> 3) & 3) == 3;
  const bool mono = (h[3] >> 6) == 3;
  const uint64_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  uint8_t tag[4];
  uint32_t flags = 0, bytes = 0;
  const uint64_t at = frame + 4 + side;
  if (!f.read(at, tag, 4) || !f.be32(at + 4, flags)) return 0;
  const std::string_view t(reinterpret_cast<char*>(tag), 4);
  if ((t != "Xing" && t != "Info") || !(flags & 2)) return 0;
  if (!f.be32(at + 8 + ((flags & 1) ? 4 : 0), bytes)) return 0;
  return bytes;
}

}  // namespace

Walk WalkIsoMedia(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  uint64_t pos = 0, moovAt = 0, moovSize = 0;
  bool movie = false;
  std::vector<Range> media;  // the mdat boxes' data
  for (bool first = true;; first = false) {
    uint32_t size32 = 0;
    uint8_t type[4];
    if (!f.be32(pos, size32) || !f.read(pos + 4, type, 4) || !IsTopLevelBox(type) ||
        (!first && std::string_view(reinterpret_cast<char*>(type), 4) == "ftyp")) {
      if (first) return Unknown();
      break;
    }
    uint64_t size = size32, header = 8;
    if (size32 == 1) {
      if (!f.be64(pos + 8, size) || size < 16) break;
      header = 16;
    } else if (size32 == 0) {
      return Unknown();  // "to the end of the file": the walk cannot know where that is
    } else if (size32 < 8) {
      break;
    }
    const std::string_view t(reinterpret_cast<char*>(type), 4);
    movie = movie || t == "moov" || t == "moof";
    if (t == "moov" && !moovSize) {
      moovAt = pos;
      moovSize = size;
    }
    if (t == "mdat") media.push_back({pos + header, pos + size});
    if (size > f.limit() - pos) return Broken(movie && !media.empty() ? f.limit() : 0);
    pos += size;
  }
  if (f.stopped()) return Broken(pos);
  // What follows the boxes is not this file's: without its movie and its media it was cut.
  if (!movie || media.empty()) return Broken(pos);
  // The chunk offsets of the movie point into the media: a movie box that was written over,
  // or is another file's, points elsewhere.
  if (moovSize && !ChunksInMedia(f, moovAt + 8, moovAt + moovSize, media, 0)) return Broken(moovAt);
  return Ended(pos);
}

Walk WalkMatroska(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  Element head;
  if (!ReadElement(f, 0, head) || head.id != kEbmlHeader || head.unknownSize) return Unknown();
  Element seg;
  if (!ReadElement(f, head.dataAt + head.size, seg) || seg.id != kSegment) return Unknown();
  if (!seg.unknownSize) {
    const uint64_t end = seg.dataAt + seg.size;
    return end <= f.limit() ? Ended(end) : Broken(f.limit());
  }
  // A live recording leaves the segment's size open: walk its children (and the clusters'
  // children, which may be open too) until an element that does not belong.
  uint64_t pos = seg.dataAt;
  bool inCluster = false;
  for (;;) {
    Element e;
    if (!ReadElement(f, pos, e)) break;
    if (OneOf(e.id, kLevel1)) {
      inCluster = e.id == kCluster;
      if (e.unknownSize) {
        if (!inCluster) break;
        pos = e.dataAt;
        continue;
      }
    } else if (!(inCluster && OneOf(e.id, kClusterChildren)) || e.unknownSize) {
      break;
    }
    if (e.size > f.limit() - e.dataAt) return Broken(pos);
    pos = e.dataAt + e.size;
  }
  return pos > seg.dataAt ? Ended(pos) : Broken(0);
}

Walk WalkFlv(CarveContext& ctx, Bytes s, uint64_t maximum) {
  const uint32_t headerBytes = be32(s, 5);
  if (headerBytes < 9) return Unknown();
  FileBytes f(ctx, maximum);
  uint64_t pos = headerBytes;
  uint32_t previous = 0;
  if (!f.be32(pos, previous) || previous != 0) return Broken(0);
  pos += 4;
  uint64_t tags = 0;
  for (;;) {
    uint8_t h[11];
    if (!f.read(pos, h, sizeof h)) break;
    const uint32_t type = h[0] & 0x1F;
    const uint32_t size = uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if ((type != 8 && type != 9 && type != 18) || (h[0] & 0xC0) || h[8] || h[9] || h[10]) break;
    // A tag header that reads right but whose back-pointer does not is a tag cut short.
    uint32_t back = 0;
    if (!f.be32(pos + 11 + size, back) || back != 11 + size) return Broken(pos);
    pos += 15ull + size;
    ++tags;
  }
  return tags ? Ended(pos) : Broken(0);
}

Walk WalkMpegProgram(CarveContext& ctx, Bytes s, uint64_t maximum) {
  if (!BytesEqual(s, 0, Pattern("\x00\x00\x01\xBA"))) return Unknown();  // elementary streams
  FileBytes f(ctx, maximum);
  uint64_t pos = 0;
  uint64_t packs = 0;
  for (;;) {
    uint8_t h[14];
    if (!f.read(pos, h, 4) || h[0] || h[1] || h[2] != 1) break;
    const uint8_t code = h[3];
    if (code == 0xB9) return Ended(pos + 4);
    if (code == 0xBA) {
      if (!f.read(pos, h, 14)) break;
      if ((h[4] & 0xC0) == 0x40) {  // MPEG-2 pack header and its stuffing
        pos += 14 + (h[13] & 7);
      } else if ((h[4] & 0xF0) == 0x20) {  // MPEG-1
        pos += 12;
      } else {
        break;
      }
      ++packs;
      continue;
    }
    if (code < 0xBB) break;
    uint32_t len = 0;
    if (!f.be16(pos + 4, len)) break;
    pos += 6ull + len;
  }
  // Without an end code the stream ends after its last whole packet.
  return packs ? Ended(std::min(pos, f.limit())) : Broken(0);
}

Walk WalkMp3(CarveContext& ctx, Bytes s, uint64_t maximum) {
  constexpr uint64_t kId3Header = 10;
  constexpr uint64_t kId3v1 = 128;
  constexpr uint64_t kApeFooter = 32;
  constexpr uint64_t kMinFrames = 2;
  if (s.size() < kId3Header) return Unknown();
  uint64_t pos = kId3Header + ((uint64_t{s[6]} & 0x7F) << 21 | (uint64_t{s[7]} & 0x7F) << 14 |
                               (uint64_t{s[8]} & 0x7F) << 7 | (s[9] & 0x7F));
  if (s[5] & 0x10) pos += kId3Header;  // footer
  FileBytes f(ctx, maximum);
  // Encoders pad the tag with zeros beyond its stated size now and then.
  for (uint8_t z = 0; pos < f.limit() && f.u8(pos, z) && z == 0;) ++pos;
  uint64_t frames = 0;
  uint32_t key = 0;
  const uint64_t audio = pos;
  uint64_t stated = 0;  // the audio's bytes as the encoder's summary frame states them
  uint64_t lastFrame = pos;
  for (;;) {
    uint8_t h[4];
    FrameHeader fh;
    if (!f.read(pos, h, 4) || !DecodeFrameHeader(h, fh) || (frames && fh.key != key)) break;
    if (fh.bytes > f.limit() - pos) {
      if (frames >= kMinFrames) return Broken(pos);
      break;
    }
    if (frames == 0) stated = StatedAudioBytes(f, pos, h);
    lastFrame = pos;
    key = fh.key;
    pos += fh.bytes;
    ++frames;
  }
  if (frames < kMinFrames) return Unknown();
  // Frames that stop chaining before the bytes the summary states were cut in the last frame
  // that chained (whose data is not checked).
  if (stated && pos - audio < stated) return Broken(lastFrame);
  // Tags after the audio: an APEv2 tag (footer last, its size counting all but the header)
  // and an ID3v1 tag, in either order.
  for (int round = 0; round < 2; ++round) {
    uint8_t t[16];
    if (f.read(pos, t, 8) && std::string_view(reinterpret_cast<char*>(t), 8) == "APETAGEX") {
      uint32_t size = 0, flags = 0;
      if (!f.le32(pos + 12, size) || !f.le32(pos + 20, flags) || size < kApeFooter) break;
      // A header (bit 29) comes first and is not counted in the size.
      pos += (flags & (1u << 29)) ? kApeFooter + size : size;
      continue;
    }
    if (f.read(pos, t, 3) && std::string_view(reinterpret_cast<char*>(t), 3) == "TAG" &&
        kId3v1 <= f.limit() - pos) {
      pos += kId3v1;
      continue;
    }
    break;
  }
  return Ended(std::min(pos, f.limit()));
}

namespace {

// The file offset of the first of two sectors in a row of a WAVE file's 16-bit PCM samples
// that are noise over the whole range (each sample as far from the one before it, in its
// channel, as random bytes are: a third of the range on average), or 0 when none is. Sound
// goes on from sample to sample; bytes of another file read as such samples do not.
uint64_t PcmNoiseAt(FileBytes& f, uint64_t end) {
  uint64_t pos = kRiffHeaderBytes;
  uint32_t channels = 0, bits = 0, format = 0;
  uint64_t data = 0, dataEnd = 0;
  while (pos + kChunkHeaderBytes <= end) {
    uint8_t id[4];
    uint32_t size = 0;
    if (!f.read(pos, id, 4) || !f.le32(pos + 4, size)) return 0;
    const std::string_view tag(reinterpret_cast<char*>(id), 4);
    if (tag == "fmt " && size >= 16) {
      if (!f.le16(pos + 8, format) || !f.le16(pos + 10, channels) || !f.le16(pos + 22, bits))
        return 0;
    } else if (tag == "data") {
      data = pos + kChunkHeaderBytes;
      dataEnd = std::min<uint64_t>(data + size, end);
      break;
    }
    pos += kChunkHeaderBytes + size + (size & 1);
  }
  if (format != 1 || bits != 16 || channels == 0 || channels > 8 || data == 0) return 0;
  constexpr uint64_t kSector = 512;
  // A third of 65536 is random's mean step; sound that loud from sample to sample is noise
  // itself, and two sectors of it in a row are taken for other data.
  constexpr uint64_t kNoiseStep = 18000;
  const uint32_t stride = 2 * channels;
  int run = 0;
  for (uint64_t at = (data + kSector - 1) / kSector * kSector; at + kSector <= dataEnd;
       at += kSector) {
    uint8_t b[kSector];
    for (uint64_t got = 0; got < kSector;) {
      const Bytes v = f.view(at + got, static_cast<size_t>(kSector - got));
      if (v.empty()) return 0;
      std::copy(v.begin(), v.end(), b + got);
      got += v.size();
    }
    uint64_t sum = 0, n = 0;
    for (uint32_t i = stride; i + 1 < kSector; i += 2) {
      const int a = static_cast<int16_t>(b[i] | (b[i + 1] << 8));
      const int p = static_cast<int16_t>(b[i - stride] | (b[i - stride + 1] << 8));
      sum += static_cast<uint64_t>(std::abs(a - p));
      ++n;
    }
    run = n && sum / n >= kNoiseStep ? run + 1 : 0;
    if (run == 2) return at - kSector;
  }
  return 0;
}

}  // namespace

Walk WalkRiff(CarveContext& ctx, Bytes s, uint64_t maximum) {
  if (s.size() < kRiffHeaderBytes || !BytesEqual(s, 0, "RIFF")) return Unknown();
  const uint32_t size = le32(s, 4);
  // Writers that could not seek back leave the size at 0 or all ones: the rule's own length
  // stands then.
  if (size < 4 || size >= 0xFFFFFFF0u) return Unknown();
  FileBytes f(ctx, maximum);
  const uint64_t end = uint64_t{size} + kChunkHeaderBytes;
  uint64_t broken = 0, last = 0;
  if (!WalkChunks(f, kRiffHeaderBytes, end, 1, broken, last))
    return broken > kRiffHeaderBytes ? Broken(broken) : Broken(0);
  if (BytesEqual(s, 8, "WAVE")) {
    if (const uint64_t noise = PcmNoiseAt(f, end)) return Broken(noise);
  }
  return Ended(end);
}

}  // namespace kestrune::carving
