// SPDX-License-Identifier: GPL-3.0-or-later
// Detectors of audio and video formats.
#include <algorithm>

#include "carving/byte_search.h"
#include "carving/detectors.h"
#include "carving/mpeg_audio_frames.h"
#include "carving/types.h"

namespace kestrune::carving {
namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kTsProbeBytes = 4096;
constexpr size_t kTsProbePackets = 22;

}  // namespace

int DetectMpeg(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  const Bytes head = s.first(std::min<size_t>(s.size(), 32));
  if (BytesEqual(s, 0, Pattern("\x00\x00\x01\xBA")) &&
      FindBytes(head, 0, Pattern("\x00\x00\x01\xBB")) != kNotFound)
    return kTypeMpeg;
  if (BytesEqual(s, 0, Pattern("\x00\x00\x01\xB3")) &&
      FindBytes(head, 0, Pattern("\x00\x00\x01\xB8")) != kNotFound)
    return kTypeMpeg;
  return kNoType;
}

int DetectMp4(CarveContext&, Bytes s) {
  if (!Has(s, 0, 32) || !BytesEqual(s, 4, "ftyp")) return kNoType;
  return BytesEqual(s, 8, "iso") || BytesEqual(s, 8, "mp42") ? kTypeMp4 : kNoType;
}

int DetectRealMedia(CarveContext&, Bytes s) {
  return BytesEqual(s, 0, ".RMF") ? kTypeRealMedia : kNoType;
}

// The ASF header object's GUID.
int DetectAsf(CarveContext&, Bytes s) {
  if (!Has(s, 0, 24)) return kNoType;
  return BytesEqual(s, 0, Pattern("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"))
             ? kTypeAsf
             : kNoType;
}

// CWS (zlib-compressed, version 6 or later) or FWS (uncompressed, of any version: writers
// still leave files of every version uncompressed). An uncompressed file states its length,
// which holds at least the header (signature, length, frame rectangle, rate and count).
int DetectSwf(CarveContext&, Bytes s) {
  constexpr uint8_t kLatestVersion = 50;
  constexpr uint32_t kSmallestFile = 21;
  if (!Has(s, 0, 9)) return kNoType;
  if (BytesEqual(s, 0, "CWS") && s[3] >= 6 && s[3] <= 15) return kTypeSwf;
  if (BytesEqual(s, 0, "FWS") && s[3] >= 1 && s[3] <= kLatestVersion && le32(s, 4) >= kSmallestFile)
    return kTypeSwf;
  return kNoType;
}

int DetectAvi(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return BytesEqual(s, 0, "RIFF") && BytesEqual(s, 8, "AVI ") && BytesEqual(s, 12, "LIST")
             ? kTypeAvi
             : kNoType;
}

int DetectFlv(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return BytesEqual(s, 0, Pattern("FLV\x01")) && BytesEqual(s, 5, Pattern("\x00\x00\x00\x09"))
             ? kTypeFlv
             : kNoType;
}

int Detect3gp(CarveContext&, Bytes s) {
  if (!Has(s, 0, 32)) return kNoType;
  return BytesEqual(s, 4, "ftyp") && BytesEqual(s, 8, "3gp") ? kType3gp : kNoType;
}

int DetectMkv(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return BytesEqual(s, 0, Pattern("\x1A\x45\xDF\xA3")) ? kTypeMkv : kNoType;
}

// An MPEG transport stream: sync bytes every 188 bytes over the sector and over 22 packets
// from it. While a stream is being followed, a sector that merely continues one (sync bytes
// in the sector before it, or inside a stream already carved) does not start a new file.
int DetectTs(CarveContext& ctx, Bytes s) {
  if (!Has(s, 0, kTsPacket) || s[0] != 0x47) return kNoType;
  if (s[1] == 0 && s[2] == 0 && s[3] == 0) return kNoType;
  for (size_t off = 0; off < s.size(); off += kTsPacket)
    if (s[off] != 0x47) return kNoType;

  const uint32_t ss = ctx.sectorSize;
  if (ss == 0) return kNoType;
  const uint32_t probeSectors = static_cast<uint32_t>((kTsProbeBytes + ss - 1) / ss);
  const uint64_t here = ctx.currentSector;
  if (!ctx.readScratch(here, probeSectors)) return kNoType;
  for (size_t k = 0; k < kTsProbePackets; ++k)
    if (ctx.scratch[k * kTsPacket] != 0x47) return kNoType;

  if (ctx.tsFollowUp) {
    // The first sector of a disk has nothing before it, so it cannot continue a stream.
    if (here > 0) {
      if (!ctx.readScratch(here - 1, 1)) return kNoType;
      // A stream that goes on from there has a sync byte at every packet start in that
      // sector (a file starts on a sector); a single 0x47 at one of them is as likely
      // another file's byte or slack.
      const size_t len = s.size() < ss ? s.size() : ss;
      bool continues = len >= kTsPacket;
      for (size_t back = kTsPacket; back <= len && continues; back += kTsPacket)
        continues = ctx.scratch[len - back] == 0x47;
      if (continues) return kNoType;
    }
    for (const auto& [first, last] : ctx.tsRanges)
      if (first <= here && here <= last) return kNoType;
  }
  return kTypeTs;
}

// AVCHD (.mts): 192-byte packets whose first packet carries the PAT at bytes 8-15. Right
// after an MTS carve, sectors with a non-zero first byte are the carved stream's own.
int DetectMts(CarveContext& ctx, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  if (!BytesEqual(s, 8, Pattern("\x00\x00\xB0\x11\x00\x00\xC1\x00"))) return kNoType;
  if (s[0] != 0 && ctx.previousWasMts) return kNoType;
  return kTypeMts;
}

int DetectMxf(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return BytesEqual(s, 0,
                    Pattern("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x02\x04\x00"))
             ? kTypeMxf
             : kNoType;
}

// An ID3v2 tag: version bytes not FF, no undefined flag bits, a syncsafe size.
int DetectMp3(CarveContext&, Bytes s) {
  if (!Has(s, 0, 10) || !BytesEqual(s, 0, "ID3")) return kNoType;
  if (s[3] == 0xFF || s[4] == 0xFF || (s[5] & 0x1F) != 0) return kNoType;
  for (size_t i = 6; i < 10; ++i)
    if (s[i] >= 0x80) return kNoType;
  return kTypeMp3;
}

// MPEG audio that starts with a Layer III frame (no ID3 tag before it). The frames that lie
// in the bytes offered must chain; the length rule follows the chain on and takes the bytes
// for a file only when enough frames do.
int DetectMp3Frames(CarveContext& ctx, Bytes s) {
  Mp3Frame first;
  if (!Has(s, 0, 4) || !DecodeMp3Frame(s.data(), first)) return kNoType;
  const Bytes at =
      ctx.offered.data() == s.data() && ctx.offered.size() > s.size() ? ctx.offered : s;
  uint64_t pos = first.bytes;
  for (uint64_t frames = 1; frames < kMp3ChainFrames && pos + 4 <= at.size(); ++frames) {
    Mp3Frame next;
    if (!DecodeMp3Frame(at.data() + pos, next) || next.stream != first.stream) return kNoType;
    pos += next.bytes;
  }
  return kTypeMp3Frames;
}

int DetectMidi(CarveContext&, Bytes s) {
  if (!Has(s, 0, 18)) return kNoType;
  return BytesEqual(s, 0, "MThd") && be32(s, 4) == 6 && BytesEqual(s, 14, "MTrk") ? kTypeMidi
                                                                                  : kNoType;
}

int DetectApe(CarveContext&, Bytes s) { return BytesEqual(s, 0, "MAC ") ? kTypeApe : kNoType; }

int DetectWav(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return BytesEqual(s, 0, "RIFF") && BytesEqual(s, 8, "WAVE") && BytesEqual(s, 12, "fmt ")
             ? kTypeWav
             : kNoType;
}

int DetectMov(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  if (BytesEqual(s, 0, "moov")) return kTypeMov;
  return BytesEqual(s, 4, "ftyp") && BytesEqual(s, 8, "qt  ") ? kTypeMov : kNoType;
}

int DetectMp2(CarveContext&, Bytes s) {
  return BytesEqual(s, 0, Pattern("\xFF\xFD\xE4\x00")) ? kTypeMp2 : kNoType;
}

int DetectMmf(CarveContext&, Bytes s) { return BytesEqual(s, 0, "MMMD") ? kTypeMmf : kNoType; }

// Flash authoring files are compound files; this row takes any compound-file signature.
int DetectFla(CarveContext&, Bytes s) {
  if (!Has(s, 0, 16)) return kNoType;
  return BytesEqual(s, 0, Pattern("\xD0\xCF\x11\xE0")) ? kTypeFla : kNoType;
}

}  // namespace kestrune::carving
