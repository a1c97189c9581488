// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/jpeg_scan.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace kestrune::carving {
namespace {

enum Marker : uint8_t {
  kTem = 0x01,
  kSof0 = 0xC0,
  kSof1 = 0xC1,
  kSof2 = 0xC2,
  kDht = 0xC4,
  kRst0 = 0xD0,
  kSoi = 0xD8,
  kEoi = 0xD9,
  kSos = 0xDA,
  kDqt = 0xDB,
  kDnl = 0xDC,
  kDri = 0xDD,
};

bool IsRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// Frames and segments of the variants not checked here: lossless and hierarchical frames,
// arithmetic coding (its frames and its conditioning tables), the hierarchical markers.
bool IsUnsupported(uint8_t m) {
  return m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF) || m == 0xCC || m == 0xDE || m == 0xDF || m == kDnl;
}

// Segments read for their content; the others (APPn, COM, the reserved JPGn) are skipped by
// their length.
bool IsParsed(uint8_t m) {
  return m == kSof0 || m == kSof1 || m == kSof2 || m == kDht || m == kDqt || m == kDri || m == kSos;
}

// A code (16 bits at most) and its value bits (11 at most for 8-bit samples): the decoder
// takes a code only when it holds this many bits, or when the data has reached its marker.
constexpr int32_t kNeedBits = 27;
// The largest DC value 8-bit samples give is 1024 (quantiser 1); a sum of differences past
// this bound is not a picture.
constexpr int32_t kMaxDc = 2047;
constexpr uint32_t kMaxDcSize = 11;
constexpr uint32_t kMaxAcSize = 10;
// Encoders pad the last byte of a restart interval or scan with 1 bits; 0 bits there are data
// that does not end where the MCU count says. (Checked on files of libjpeg, libjpeg-turbo,
// and the other encoders whose files the tests hold.)
constexpr bool kOnesPadding = true;

uint32_t Be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// The entropy-coded data's bits, in a copy on the stack while a piece is decoded.
struct BitReader {
  uint64_t buf;  // bits from the top; below them zeros
  int32_t bits;
  bool ff;         // an FF consumed, its follower not yet
  uint8_t marker;  // a marker met (0: none): no bits come after it
  uint64_t markerAt;
  const uint8_t* p;
  const uint8_t* end;
  const uint8_t* data;
  uint64_t base;  // file offset of data[0]

  uint64_t at(const uint8_t* q) const { return base + static_cast<uint64_t>(q - data); }

  void put(uint8_t b) {
    buf |= uint64_t{b} << (56 - bits);
    bits += 8;
  }

  void refill() {
    while (bits <= 56 && !marker && p != end) {
      if (!ff && bits <= 32 && end - p >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        const uint32_t v = ~w;  // a zero byte where the data has FF
        if (((v - 0x01010101u) & ~v & 0x80808080u) == 0) {
          buf |= uint64_t{__builtin_bswap32(w)} << (32 - bits);
          bits += 32;
          p += 4;
          continue;
        }
      }
      const uint8_t b = *p++;
      if (ff) {
        ff = false;
        if (b == 0x00) {
          put(0xFF);
        } else if (b == 0xFF) {
          ff = true;  // fill before a marker
        } else {
          marker = b;
          markerAt = at(p) - 2;
        }
      } else if (b == 0xFF) {
        ff = true;
      } else {
        put(b);
      }
    }
  }

  // File offset of the byte that holds the last bit taken.
  uint64_t lastByte() const {
    const uint64_t after = marker ? markerAt : at(p) - (ff ? 1 : 0);
    const uint64_t back = 1 + static_cast<uint64_t>(bits) / 8;
    return after > back ? after - back : 0;
  }

  // File offset of the byte that holds the next bit.
  uint64_t nextByte() const {
    const uint64_t after = marker ? markerAt : at(p) - (ff ? 1 : 0);
    const uint64_t back = (static_cast<uint64_t>(bits) + 7) / 8;
    return after > back ? after - back : 0;
  }

  uint32_t take(int32_t n) {  // 1 <= n <= 16, n <= bits
    const auto v = static_cast<uint32_t>(buf >> (64 - n));
    buf <<= n;
    bits -= n;
    return v;
  }
};

int32_t Extend(uint32_t v, uint32_t s) {
  return v < (1u << (s - 1)) ? static_cast<int32_t>(v) - (1 << s) + 1 : static_cast<int32_t>(v);
}

// Joins. The blocks just past a join are set against those above them (the across pairs):
// bytes of the file itself go on its picture, so these steps are like the picture's own
// vertical and horizontal steps near the join; another picture's data, even drawn with the
// same tables, is a different scene at another level (its DC values go on from this file's
// predictor), and the steps across the join are several times larger. bench/jpeg_join on
// photo-like pictures of 1.2 to 12 megapixels sharing their tables (tests/fixtures/
// make_join_jpegs.sh), cut at clusters of 512, 2048 and 4096 bytes: the true continuation
// never stepped more than 1.5 times the picture's own steps; the steps of another picture's
// data were below twice the picture's in 1 % of the cuts. Screenshots and diagrams (lines of
// text, rules across the page) step far more at a row where the picture changes: the faded
// peak of the rows before stands for the picture's largest steps there, and with it 0.7 % of
// their true joins are still told implausible at these settings.
constexpr uint32_t kMinAcross = 8;  // fewer pairs (a join at the end of the scan): no verdict
constexpr double kFloor = 1.0;      // steps below a unit of the DC value are all alike
constexpr double kRatio = 2.0;
constexpr double kPeakWeight = 0.75;

constexpr int kNoCode = -1;  // bits no code of the table starts with
constexpr int kRanOut = -2;  // the data ends inside the code

// The verdict on a join from its measure (calibrated by bench/jpeg_join on same-table photos
// cut at clusters).
JpegScan::Continuity JoinVerdict(const JpegScan::JoinMeasure& m) {
  using C = JpegScan::Continuity;
  if (m.acrossN < kMinAcross) return C::kPlausible;
  const double across = static_cast<double>(m.across) / m.acrossN;
  double ref = kFloor;
  if (m.beforeN) ref = std::max(ref, static_cast<double>(m.before) / m.beforeN);
  if (m.afterN) ref = std::max(ref, static_cast<double>(m.after) / m.afterN);
  ref = std::max(ref, kPeakWeight * m.peak);
  return across > kRatio * ref ? C::kImplausible : C::kPlausible;
}

}  // namespace

struct JpegScan::Tables {
  struct Huffman {
    uint16_t fast[1u << kFastBits];  // (length << 8) | symbol for codes up to kFastBits long
    // For AC codes whose value bits fit in the lookahead as well: 0x8000 | size << 8 | run << 4
    // | the bits of code and value together (0: use `fast`).
    uint16_t fastAc[1u << kFastBits];
    int32_t maxCode[17];  // the largest code of each length; -1: none
    int32_t valOffset[17];
    uint8_t values[256];
  };
  struct Component {
    uint8_t id = 0, h = 1, v = 1;
    uint32_t blocksWide = 0, blocksHigh = 0;
  };
  std::array<Huffman, 8> huffman{};  // DC tables 0..3, AC tables 4..7
  uint8_t defined = 0;               // a bit per table
  bool frame = false;
  bool progressive = false;
  uint8_t components = 0;
  Component comp[kMaxComponents];
  uint64_t mcusWide = 0, mcusHigh = 0;
};

namespace {

using Huffman = JpegScan::Tables::Huffman;

// Canonical codes from the counts per length; false when the counts claim more codes of a
// length than there are.
bool BuildHuffman(Huffman& h, const uint8_t* counts, const uint8_t* values, uint32_t total) {
  std::memset(h.fast, 0, sizeof h.fast);
  std::memset(h.fastAc, 0, sizeof h.fastAc);
  std::memcpy(h.values, values, total);
  uint32_t code = 0, k = 0;
  constexpr uint32_t kF = JpegScan::kFastBits;
  h.maxCode[0] = -1;
  h.valOffset[0] = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    const uint32_t n = counts[len - 1];
    h.valOffset[len] = static_cast<int32_t>(k) - static_cast<int32_t>(code);
    h.maxCode[len] = n ? static_cast<int32_t>(code + n - 1) : -1;
    for (uint32_t i = 0; i < n; ++i, ++code, ++k) {
      if (code >= (1u << len)) return false;
      if (len <= kF) {
        const uint32_t first = code << (kF - len);
        const auto e = static_cast<uint16_t>(len << 8 | values[k]);
        for (uint32_t j = 0; j < (1u << (kF - len)); ++j) h.fast[first + j] = e;
        const uint32_t size = values[k] & 15, total = len + size;
        if (total <= kF) {
          const auto a = static_cast<uint16_t>(0x8000 | size << 8 | (values[k] >> 4) << 4 | total);
          for (uint32_t j = 0; j < (1u << (kF - len)); ++j) h.fastAc[first + j] = a;
        }
      }
    }
    if (code > (1u << len)) return false;
    code <<= 1;
  }
  return true;
}

// The next symbol, kNoCode or kRanOut.
inline int Decode(BitReader& r, const Huffman& h) {
  const uint32_t e = h.fast[r.buf >> (64 - JpegScan::kFastBits)];
  int32_t len;
  int sym;
  if (e) {
    len = static_cast<int32_t>(e >> 8);
    sym = static_cast<int>(e & 0xFF);
  } else {
    const auto c16 = static_cast<uint32_t>(r.buf >> 48);
    len = JpegScan::kFastBits + 1;
    while (len <= 16 && static_cast<int32_t>(c16 >> (16 - len)) > h.maxCode[len]) ++len;
    if (len > 16) return r.bits < 16 ? kRanOut : kNoCode;
    sym = h.values[(h.valOffset[len] + static_cast<int32_t>(c16 >> (16 - len))) & 0xFF];
  }
  if (len > r.bits) return kRanOut;
  r.buf <<= len;
  r.bits -= len;
  return sym;
}

}  // namespace

JpegScan::JpegScan() {
  static const std::shared_ptr<const Tables> kNone = std::make_shared<const Tables>();
  tables_ = kNone;
}

JpegScan::Status JpegScan::failEarly(uint64_t at) {
  fail(at);
  endedEarly_ = true;
  return status_;
}

JpegScan::Status JpegScan::fail(uint64_t at) {
  fault_ = at;
  status_ = Status::kBroken;
  segment_.clear();
  return status_;
}

JpegScan::Status JpegScan::unsupported() {
  status_ = Status::kUnsupported;
  segment_.clear();
  return status_;
}

bool JpegScan::atMcuBoundary() const {
  return status_ == Status::kMore && phase_ == Phase::kEntropy && block_ == 0 &&
         k_ == (kind_ == ScanKind::kSequential ? 0 : ss_);
}

void JpegScan::markJoin() {
  join_ = {};
  joinVerdict_ = Continuity::kUndecided;
  joinOpen_ = false;
  if (status_ != Status::kMore || phase_ != Phase::kEntropy || dcRows_.empty()) return;
  const uint32_t nb = blocksPerMcu_;
  // In a sequential scan a block whose coefficients are under way has its DC value already.
  joinSeq_ = mcu_ * nb + block_ + (kind_ == ScanKind::kSequential && k_ > 0 ? 1 : 0);
  joinOpen_ = joinSeq_ < mcuTotal_ * nb;
  join_.peak = peak16_ / 16.0;
  // The picture's own texture at the join: each column's last two values, vertical
  // neighbours once two MCU rows are decoded.
  if (mcu_ >= 2 * uint64_t{rowMcus_}) {
    for (size_t i = 0; i + 1 < dcRows_.size(); i += 2) {
      join_.before += static_cast<uint64_t>(std::abs(dcRows_[i] - dcRows_[i + 1]));
      ++join_.beforeN;
    }
  }
}

bool JpegScan::joinBlock(int32_t dc, const int16_t* cell, uint64_t mcu, uint32_t blk,
                         uint32_t mcuCol) {
  const uint32_t nb = blocksPerMcu_;
  const uint64_t seq = mcu * nb + blk;
  if (seq < joinSeq_) return true;
  const uint32_t h = blockH_[blk], v = blockV_[blk], x = blockX_[blk], y = blockY_[blk];
  // The block above: in the same MCU, or in the MCU row above; the block to the left: in the
  // same MCU, or in the MCU before.
  if (y > 0 || mcu >= rowMcus_) {
    const uint64_t above = y > 0 ? seq - h : seq - uint64_t{rowMcus_} * nb + (v - 1) * h;
    const auto d = static_cast<uint64_t>(std::abs(dc - cell[0]));
    if (above < joinSeq_) {
      join_.across += d;
      ++join_.acrossN;
    } else {
      join_.after += d;
      ++join_.afterN;
    }
  }
  if ((x > 0 || mcuCol > 0) && (x > 0 ? seq - 1 : seq - nb + h - 1) >= joinSeq_) {
    join_.after += static_cast<uint64_t>(std::abs(dc - cell[-2]));
    ++join_.afterN;
  }
  if (seq + 1 - joinSeq_ < uint64_t{rowMcus_} * nb) return true;
  decideJoin();
  return false;
}

void JpegScan::decideJoin() {
  joinOpen_ = false;
  join_.decided = true;
  joinVerdict_ = JoinVerdict(join_);
}

JpegScan::Status JpegScan::feed(const uint8_t* data, size_t n) {
  if (status_ != Status::kMore) return status_;
  const uint8_t* p = data;
  const uint8_t* const end = data + n;
  const uint64_t base = pos_;
  auto at = [&](const uint8_t* q) { return base + static_cast<uint64_t>(q - data); };
  Status st = Status::kMore;
  while (st == Status::kMore) {
    if (phase_ == Phase::kEntropy) {
      st = entropy(data, p, end, base);
      if (phase_ == Phase::kEntropy) break;  // it wants more bytes
      continue;
    }
    if (p == end) break;
    switch (phase_) {
      case Phase::kStart:
        if (*p != (lengthBytes_ == 0 ? 0xFF : kSoi)) {
          st = fail(at(p));
          break;
        }
        ++p;
        if (++lengthBytes_ == 2) phase_ = Phase::kMarker;
        break;
      case Phase::kMarker:
        if (*p != 0xFF) {
          st = fail(at(p));
          break;
        }
        markerAt_ = at(p++);
        phase_ = Phase::kMarkerCode;
        break;
      case Phase::kMarkerCode: {
        const uint8_t code = *p++;
        if (code == 0xFF) {
          markerAt_ = at(p) - 1;  // fill before the marker
          break;
        }
        st = marker(code, markerAt_);
        break;
      }
      case Phase::kLength:
        segLeft_ = segLeft_ << 8 | *p++;
        if (++lengthBytes_ < 2) break;
        if (segLeft_ < 2) {
          st = fail(markerAt_);
          break;
        }
        segLeft_ -= 2;
        if (IsParsed(segMarker_)) {
          phase_ = Phase::kSegment;
          segment_.clear();
          if (segLeft_ == 0) st = segment();
        } else {
          phase_ = segLeft_ ? Phase::kSkip : Phase::kMarker;
        }
        break;
      case Phase::kSkip: {
        const auto take = static_cast<uint32_t>(std::min<size_t>(segLeft_, end - p));
        p += take;
        segLeft_ -= take;
        if (segLeft_ == 0) phase_ = Phase::kMarker;
        break;
      }
      case Phase::kSegment: {
        const auto take = static_cast<uint32_t>(std::min<size_t>(segLeft_, end - p));
        segment_.insert(segment_.end(), p, p + take);
        p += take;
        segLeft_ -= take;
        if (segLeft_ == 0) st = segment();
        break;
      }
      case Phase::kEntropy: break;
    }
  }
  pos_ = at(p);
  return status_;
}

JpegScan::Status JpegScan::marker(uint8_t code, uint64_t at) {
  markerAt_ = at;
  if (code == kEoi) {
    // The image is whole when every component came in a scan (progressive: when every
    // coefficient of every component has come to full precision): an end before that is a
    // file cut short or another file's end.
    const Tables& t = *tables_;
    const auto all = static_cast<uint8_t>((1u << t.components) - 1);
    if (scans_ == 0 || seenAny_ != all || dcDone_ != all) return failEarly(at);
    if (t.progressive) {
      for (uint32_t c = 0; c < t.components; ++c)
        if (refined_[c] != ~uint64_t{0}) return failEarly(at);
    }
    status_ = Status::kEnd;
    return status_;
  }
  if (code == kSoi || IsRestart(code) || code == 0x00 || (code > kTem && code < 0xC0))
    return fail(at);
  if (code == kTem) {
    phase_ = Phase::kMarker;
    return Status::kMore;
  }
  if (IsUnsupported(code)) {
    // Before the frame: a variant this check does not follow. After it: another frame or
    // the tables of another coding inside this one, which is damage.
    return tables_->frame ? fail(at) : unsupported();
  }
  segMarker_ = code;
  lengthBytes_ = 0;
  segLeft_ = 0;
  phase_ = Phase::kLength;
  return Status::kMore;
}

JpegScan::Status JpegScan::segment() {
  const uint8_t* s = segment_.data();
  const size_t n = segment_.size();
  Status st = Status::kMore;
  phase_ = Phase::kMarker;
  switch (segMarker_) {
    case kSof0:
    case kSof1:
    case kSof2: st = frame(); break;
    case kDht: st = huffman(); break;
    case kSos: st = startScan(); break;
    case kDri:
      if (n != 2) return fail(markerAt_);
      restartInterval_ = Be16(s);
      break;
    case kDqt:
      // The quantisers do not matter to the entropy-coded data; only the segment's layout is
      // checked.
      if (n == 0) return fail(markerAt_);
      for (size_t off = 0; off < n;) {
        const uint32_t precision = s[off] >> 4, id = s[off] & 15;
        const size_t bytes = 1 + 64 * (precision + 1);
        if (precision > 1 || id > 3 || n - off < bytes) return fail(markerAt_);
        off += bytes;
      }
      break;
    default: break;
  }
  segment_.clear();
  return st;
}

JpegScan::Status JpegScan::frame() {
  const uint8_t* s = segment_.data();
  const size_t n = segment_.size();
  if (tables_->frame) return fail(markerAt_);  // one frame to an image
  if (n < 6) return fail(markerAt_);
  if (s[0] != 8) return unsupported();  // 12-bit samples
  const uint32_t height = Be16(s + 1), width = Be16(s + 3), count = s[5];
  if (count == 0 || n != 6 + 3 * size_t{count} || width == 0) return fail(markerAt_);
  if (count > kMaxComponents) return unsupported();
  if (height == 0) return unsupported();  // the height comes after the first scan (DNL)
  auto t = std::make_shared<Tables>(*tables_);
  t->frame = true;
  t->progressive = segMarker_ == kSof2;
  t->components = static_cast<uint8_t>(count);
  uint32_t hMax = 1, vMax = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* c = s + 6 + 3 * i;
    Tables::Component& k = t->comp[i];
    k.id = c[0];
    k.h = c[1] >> 4;
    k.v = c[1] & 15;
    if (k.h == 0 || k.h > kMaxSampling || k.v == 0 || k.v > kMaxSampling || c[2] > 3)
      return fail(markerAt_);
    for (uint32_t j = 0; j < i; ++j)
      if (t->comp[j].id == k.id) return fail(markerAt_);
    hMax = std::max<uint32_t>(hMax, k.h);
    vMax = std::max<uint32_t>(vMax, k.v);
  }
  for (uint32_t i = 0; i < count; ++i) {
    Tables::Component& k = t->comp[i];
    const uint64_t w = (uint64_t{width} * k.h + hMax - 1) / hMax;
    const uint64_t h = (uint64_t{height} * k.v + vMax - 1) / vMax;
    k.blocksWide = static_cast<uint32_t>((w + 7) / 8);
    k.blocksHigh = static_cast<uint32_t>((h + 7) / 8);
  }
  t->mcusWide = (width + 8 * hMax - 1) / (8 * hMax);
  t->mcusHigh = (height + 8 * vMax - 1) / (8 * vMax);
  tables_ = std::move(t);
  return Status::kMore;
}

JpegScan::Status JpegScan::huffman() {
  const uint8_t* s = segment_.data();
  const size_t n = segment_.size();
  if (n == 0) return fail(markerAt_);
  // A later table replaces an earlier one in a new copy: snapshots keep theirs.
  auto t = std::make_shared<Tables>(*tables_);
  for (size_t off = 0; off < n;) {
    if (n - off < 17) return fail(markerAt_);
    const uint32_t cls = s[off] >> 4, id = s[off] & 15;
    if (cls > 1 || id > 3) return fail(markerAt_);
    uint32_t total = 0;
    for (size_t i = 1; i <= 16; ++i) total += s[off + i];
    if (total > 256 || n - off - 17 < total) return fail(markerAt_);
    const uint32_t slot = cls * 4 + id;
    if (!BuildHuffman(t->huffman[slot], s + off + 1, s + off + 17, total)) return fail(markerAt_);
    t->defined = static_cast<uint8_t>(t->defined | 1u << slot);
    off += 17 + total;
  }
  tables_ = std::move(t);
  return Status::kMore;
}

JpegScan::Status JpegScan::startScan() {
  const Tables& t = *tables_;
  const uint8_t* s = segment_.data();
  const size_t n = segment_.size();
  if (!t.frame || n < 1) return fail(markerAt_);
  const uint32_t count = s[0];
  if (count == 0 || count > kMaxComponents || n != 4 + 2 * size_t{count}) return fail(markerAt_);
  uint8_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t c = 0;
    while (c < t.components && t.comp[c].id != s[1 + 2 * i]) ++c;
    if (c == t.components || (used & (1u << c))) return fail(markerAt_);
    used = static_cast<uint8_t>(used | 1u << c);
    scanFrameComp_[i] = static_cast<uint8_t>(c);
    const uint32_t dc = s[2 + 2 * i] >> 4, ac = s[2 + 2 * i] & 15;
    if (dc > 3 || ac > 3) return fail(markerAt_);
    dcTable_[i] = static_cast<uint8_t>(dc);
    acTable_[i] = static_cast<uint8_t>(4 + ac);
  }
  ss_ = s[1 + 2 * count];
  se_ = s[2 + 2 * count];
  ah_ = s[3 + 2 * count] >> 4;
  al_ = s[3 + 2 * count] & 15;
  if (!t.progressive) {
    // Sequential scans code all 64 coefficients whatever the header says (decoders ignore
    // these fields there).
    kind_ = ScanKind::kSequential;
    ss_ = 0;
    se_ = 63;
  } else {
    if (ss_ > se_ || se_ > 63 || ah_ > 13 || al_ > 13 || (ah_ != 0 && al_ != ah_ - 1))
      return fail(markerAt_);
    if (ss_ == 0) {
      if (se_ != 0) return fail(markerAt_);
      kind_ = ah_ ? ScanKind::kDcRefine : ScanKind::kDcFirst;
    } else {
      if (count != 1) return fail(markerAt_);  // AC bands come one component at a time
      kind_ = ah_ ? ScanKind::kAcRefine : ScanKind::kAcFirst;
    }
  }
  // A scan whose tables the file does not hold (motion-JPEG frames leave out the usual ones)
  // cannot be decoded here.
  for (uint32_t i = 0; i < count; ++i) {
    const bool dc = kind_ == ScanKind::kSequential || kind_ == ScanKind::kDcFirst;
    const bool ac = kind_ == ScanKind::kSequential || kind_ == ScanKind::kAcFirst;
    if ((dc && !(t.defined & (1u << dcTable_[i]))) || (ac && !(t.defined & (1u << acTable_[i]))))
      return unsupported();
  }
  scanComps_ = static_cast<uint8_t>(count);
  if (count == 1) {
    const Tables::Component& c = t.comp[scanFrameComp_[0]];
    blocksPerMcu_ = 1;
    blockComp_[0] = 0;
    mcuTotal_ = uint64_t{c.blocksWide} * c.blocksHigh;
  } else {
    uint32_t blocks = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const Tables::Component& c = t.comp[scanFrameComp_[i]];
      if (blocks + c.h * c.v > kMaxBlocksPerMcu) return fail(markerAt_);
      for (uint32_t j = 0; j < uint32_t{c.h} * c.v; ++j)
        blockComp_[blocks++] = static_cast<uint8_t>(i);
    }
    blocksPerMcu_ = static_cast<uint8_t>(blocks);
    mcuTotal_ = t.mcusWide * t.mcusHigh;
  }
  // The DC rows of the scan's components (see jpeg_scan.h), for scans that give DC values.
  dcRows_.clear();
  rowMcus_ = 0;
  joinOpen_ = false;
  if (kind_ == ScanKind::kSequential || kind_ == ScanKind::kDcFirst) {
    uint32_t cells = 0;
    if (count == 1) {
      rowMcus_ = t.comp[scanFrameComp_[0]].blocksWide;
      cellOf_[0] = 0;
      cellStep_[0] = 2;
      blockH_[0] = blockV_[0] = 1;
      blockX_[0] = blockY_[0] = 0;
      cells = 2 * rowMcus_;
    } else if (t.mcusWide <= kMaxDcCells) {
      rowMcus_ = static_cast<uint32_t>(t.mcusWide);
      uint32_t b = 0;
      for (uint32_t i = 0; i < count; ++i) {
        const Tables::Component& c = t.comp[scanFrameComp_[i]];
        for (uint32_t j = 0; j < uint32_t{c.h} * c.v; ++j, ++b) {
          blockH_[b] = c.h;
          blockV_[b] = c.v;
          blockX_[b] = static_cast<uint8_t>(j % c.h);
          blockY_[b] = static_cast<uint8_t>(j / c.h);
          cellOf_[b] = static_cast<uint16_t>(std::min<uint32_t>(cells + 2 * (j % c.h), 0xFFFF));
          cellStep_[b] = static_cast<uint16_t>(2 * c.h);
        }
        cells += 2 * rowMcus_ * c.h;
      }
    }
    if (cells > 0 && cells <= kMaxDcCells) {
      dcRows_.assign(cells, 0);
    } else {
      rowMcus_ = 0;
    }
  }
  mcuCol_ = 0;
  rowSum_ = 0;
  rowN_ = 0;
  peak16_ = 0;
  seenAny_ = static_cast<uint8_t>(seenAny_ | used);
  if (kind_ == ScanKind::kSequential || kind_ == ScanKind::kDcFirst)
    dcDone_ = static_cast<uint8_t>(dcDone_ | used);
  if (t.progressive && al_ == 0) {
    const uint64_t band =
        (se_ == 63 ? ~uint64_t{0} : (uint64_t{2} << se_) - 1) & ~((uint64_t{1} << ss_) - 1);
    for (uint32_t i = 0; i < count; ++i) refined_[scanFrameComp_[i]] |= band;
  }
  ++scans_;
  mcu_ = 0;
  block_ = 0;
  k_ = kind_ == ScanKind::kSequential ? 0 : ss_;
  atRestart_ = false;
  ff_ = false;
  pendingMarker_ = 0;
  bits_ = 0;
  buf_ = 0;
  std::fill(std::begin(pred_), std::end(pred_), 0);
  eobRun_ = 0;
  sinceRestart_ = 0;
  restarts_ = 0;
  nextRestart_ = 0;
  phase_ = Phase::kEntropy;
  return Status::kMore;
}

// Progressive refinement of AC coefficients sends a correction bit for every coefficient that
// an earlier scan made nonzero, so its codes can be followed only with a record of those
// coefficients: a bit for each of them, some 2.3 MB for a 12-megapixel photo, which every
// snapshot would have to copy. These scans are checked by their markers instead: byte
// stuffing, restart markers in sequence and as many as the scan's MCUs call for, and a marker
// that may follow a scan at their end.
JpegScan::Status JpegScan::skipRefinement(const uint8_t* data, const uint8_t*& p,
                                          const uint8_t* end, uint64_t base) {
  const uint32_t ri = restartInterval_;
  const uint64_t due = ri ? (mcuTotal_ - 1) / ri : 0;  // restarts between the intervals
  const bool trailing = ri && mcuTotal_ % ri == 0;     // one more after the last may come
  while (p != end) {
    if (!ff_) {
      const void* q = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
      if (!q) {
        p = end;
        break;
      }
      p = static_cast<const uint8_t*>(q) + 1;
      ff_ = true;
      continue;
    }
    const uint8_t b = *p++;
    ff_ = b == 0xFF;
    if (b == 0x00 || b == 0xFF) continue;
    const uint64_t at = base + static_cast<uint64_t>(p - data) - 2;
    if (IsRestart(b)) {
      if (!ri || b != kRst0 + nextRestart_ || restarts_ >= due + trailing) return fail(at);
      nextRestart_ = (nextRestart_ + 1) & 7;
      ++restarts_;
      continue;
    }
    if (restarts_ < due) return fail(at);
    mcu_ = mcuTotal_;
    return marker(b, at);
  }
  return Status::kMore;
}

JpegScan::Status JpegScan::entropy(const uint8_t* data, const uint8_t*& p, const uint8_t* end,
                                   uint64_t base) {
  if (kind_ == ScanKind::kAcRefine) return skipRefinement(data, p, end, base);
  const Tables& t = *tables_;
  BitReader r{buf_, bits_, ff_, pendingMarker_, markerAt_, p, end, data, base};
  const Huffman* dcOf[kMaxBlocksPerMcu];
  const Huffman* acOf[kMaxBlocksPerMcu];
  for (uint32_t b = 0; b < blocksPerMcu_; ++b) {
    dcOf[b] = &t.huffman[dcTable_[blockComp_[b]]];
    acOf[b] = &t.huffman[acTable_[blockComp_[b]]];
  }
  const uint32_t nb = blocksPerMcu_;
  const uint32_t ri = restartInterval_;
  const uint32_t ss = ss_, se = se_, al = al_;
  const int32_t maxDc = (kMaxDc >> al) + 1;
  uint64_t mcu = mcu_;
  uint32_t blk = block_, k = k_, since = sinceRestart_, eobRun = eobRun_;
  int32_t pred[kMaxComponents];
  std::copy(std::begin(pred_), std::end(pred_), pred);
  int16_t* const rows = dcRows_.empty() ? nullptr : dcRows_.data();
  const uint32_t rowMcus = rowMcus_;
  uint32_t mcuCol = mcuCol_;
  bool joinOpen = joinOpen_;
  uint64_t rowSum = rowSum_;
  uint32_t rowN = rowN_;
  // Keeps a block's DC value in its column, after it is measured against its neighbours when
  // a join is open.
  auto keepDc = [&](int32_t dc) {
    int16_t* cell = rows + cellOf_[blk] + mcuCol * cellStep_[blk];
    if (joinOpen) joinOpen = joinBlock(dc, cell, mcu, blk, mcuCol);
    rowSum += static_cast<uint32_t>(std::abs(dc - cell[0]));
    ++rowN;
    cell[1] = cell[0];
    cell[0] = static_cast<int16_t>(dc);
  };
  Status st = Status::kMore;
  bool scanEnded = false;

  // True when a code may be taken: enough bits, or all there are before a marker.
  auto need = [&r]() {
    if (r.bits >= kNeedBits) return true;
    r.refill();
    return r.bits >= kNeedBits || r.marker != 0;
  };

  for (;;) {
    if (atRestart_) {
      // An MCU ended where a restart marker or the end of the scan is due: only the padding
      // of the last byte may come before it.
      r.refill();
      if (r.bits >= 8) {
        st = fail(r.nextByte() + static_cast<uint64_t>(r.bits % 8 != 0));
        break;
      }
      if (!r.marker) break;  // more bytes needed
      if (kOnesPadding && r.bits > 0 && (r.buf >> (64 - r.bits)) != (1u << r.bits) - 1) {
        st = fail(r.markerAt - 1);
        break;
      }
      const bool last = mcu == mcuTotal_;
      // An encoder may close a scan whose last interval is full with one more restart.
      if (IsRestart(r.marker) && (!last || (ri && since == ri))) {
        if (r.marker != kRst0 + nextRestart_) {
          st = fail(r.markerAt);
          break;
        }
        nextRestart_ = (nextRestart_ + 1) & 7;
        ++restarts_;
        r.marker = 0;
        r.bits = 0;
        r.buf = 0;
        std::fill(std::begin(pred), std::end(pred), 0);
        eobRun = 0;
        since = 0;
        if (!last) atRestart_ = false;
        continue;
      }
      if (!last) {
        // A marker other than the restart that is due.
        st = r.marker == kEoi ? failEarly(r.markerAt) : fail(r.markerAt);
        break;
      }
      scanEnded = true;
      break;
    }

    switch (kind_) {
      case ScanKind::kSequential:
        while (blk < nb) {
          if (k == 0) {
            if (!need()) goto suspend;
            const int s = Decode(r, *dcOf[blk]);
            if (s < 0) {
              if (s == kRanOut) goto ranOut;
              goto badCode;
            }
            if (static_cast<uint32_t>(s) > kMaxDcSize) goto fault;
            int32_t diff = 0;
            if (s) {
              if (s > r.bits) goto ranOut;
              diff = Extend(r.take(s), static_cast<uint32_t>(s));
            }
            int32_t& pr = pred[blockComp_[blk]];
            pr += diff;
            if (pr > kMaxDc || pr < -kMaxDc) goto fault;
            if (rows) keepDc(pr);
            k = 1;
          }
          const Huffman& h = *acOf[blk];
          while (k < 64) {
            if (!need()) goto suspend;
            // Most codes and their value bits lie in the lookahead together.
            const uint32_t a = h.fastAc[r.buf >> (64 - kFastBits)];
            if (a && static_cast<int32_t>(a & 15) <= r.bits) {
              r.buf <<= (a & 15);
              r.bits -= static_cast<int32_t>(a & 15);
              const uint32_t run = (a >> 4) & 15;
              if (a & 0x0F00) {
                k += run + 1;
                if (k > 64) goto fault;
              } else if (run == 15) {
                k += 16;
                if (k > 63) goto fault;
              } else if (run == 0) {
                k = 64;
              } else {
                goto fault;
              }
              continue;
            }
            const int rs = Decode(r, h);
            if (rs < 0) {
              if (rs == kRanOut) goto ranOut;
              goto badCode;
            }
            const uint32_t run = static_cast<uint32_t>(rs) >> 4, s = rs & 15;
            if (s) {
              k += run;
              if (k > 63 || s > kMaxAcSize) goto fault;
              if (static_cast<int32_t>(s) > r.bits) goto ranOut;
              r.take(static_cast<int32_t>(s));
              ++k;
            } else if (run == 15) {
              k += 16;  // sixteen zeros, then a coefficient that must still fit
              if (k > 63) goto fault;
            } else if (run == 0) {
              k = 64;
            } else {
              goto fault;
            }
          }
          k = 0;
          ++blk;
        }
        break;
      case ScanKind::kDcFirst:
        while (blk < nb) {
          if (!need()) goto suspend;
          const int s = Decode(r, *dcOf[blk]);
          if (s < 0) {
            if (s == kRanOut) goto ranOut;
            goto badCode;
          }
          if (static_cast<uint32_t>(s) > kMaxDcSize) goto fault;
          int32_t diff = 0;
          if (s) {
            if (s > r.bits) goto ranOut;
            diff = Extend(r.take(s), static_cast<uint32_t>(s));
          }
          int32_t& pr = pred[blockComp_[blk]];
          pr += diff;
          if (pr > maxDc || pr < -maxDc) goto fault;
          if (rows) keepDc(pr);
          ++blk;
        }
        break;
      case ScanKind::kDcRefine:
        while (blk < nb) {
          if (r.bits < 1) {
            r.refill();
            if (r.bits < 1) {
              if (r.marker) goto ranOut;
              goto suspend;
            }
          }
          r.take(1);
          ++blk;
        }
        break;
      case ScanKind::kAcFirst:
        if (k == ss && eobRun > 0) {
          // Blocks with nothing in this band, as many at once as the run, the restart
          // interval and the scan allow.
          uint64_t n = std::min<uint64_t>(eobRun, mcuTotal_ - mcu);
          if (ri) n = std::min<uint64_t>(n, ri - since);
          eobRun -= static_cast<uint32_t>(n);
          mcu += n;
          since += static_cast<uint32_t>(n);
          if (mcu == mcuTotal_ || (ri && since == ri)) atRestart_ = true;
          continue;
        }
        while (k <= se) {
          if (!need()) goto suspend;
          const int rs = Decode(r, *acOf[0]);
          if (rs < 0) {
            if (rs == kRanOut) goto ranOut;
            goto badCode;
          }
          const uint32_t run = static_cast<uint32_t>(rs) >> 4, s = rs & 15;
          if (s) {
            k += run;
            if (k > se || s > kMaxAcSize) goto fault;
            if (static_cast<int32_t>(s) > r.bits) goto ranOut;
            r.take(static_cast<int32_t>(s));
            ++k;
          } else if (run < 15) {
            // The end of this block's band and of the next 2^run - 1 + extra blocks' bands.
            uint32_t blocks = 1u << run;
            if (run) {
              if (static_cast<int32_t>(run) > r.bits) goto ranOut;
              blocks += r.take(static_cast<int32_t>(run));
            }
            eobRun = blocks - 1;
            k = se + 1;
          } else {
            k += 16;
            if (k > se) goto fault;
          }
        }
        k = ss;
        blk = nb;
        break;
      case ScanKind::kAcRefine: break;
    }
    // The MCU is whole.
    blk = 0;
    ++mcu;
    ++since;
    if (++mcuCol == rowMcus) {
      mcuCol = 0;
      // A row whose blocks all had a row above them (the first MCU row's top blocks do not).
      if (rowN && mcu >= 2 * uint64_t{rowMcus}) {
        const auto mad = static_cast<uint32_t>(std::min<uint64_t>(rowSum * 16 / rowN, 1u << 30));
        peak16_ = std::max(mad, peak16_ - peak16_ / 8);
      }
      rowSum = 0;
      rowN = 0;
    }
    if (mcu == mcuTotal_ || (ri && since == ri)) atRestart_ = true;
    continue;

  badCode:
    st = fail(r.nextByte());  // bits that no code of the table starts with
    break;
  ranOut:
    // The scan's data ended before its MCUs did.
    st = r.marker == kEoi ? failEarly(r.markerAt) : fail(r.markerAt);
    break;
  fault:
    st = fail(r.lastByte());
    break;
  suspend:
    break;
  }

  buf_ = r.buf;
  bits_ = r.bits;
  ff_ = r.ff;
  pendingMarker_ = r.marker;
  markerAt_ = r.markerAt;
  p = r.p;
  mcu_ = mcu;
  block_ = static_cast<uint8_t>(blk);
  k_ = static_cast<uint8_t>(k);
  sinceRestart_ = since;
  eobRun_ = eobRun;
  std::copy(std::begin(pred), std::end(pred), pred_);
  mcuCol_ = mcuCol;
  rowSum_ = rowSum;
  rowN_ = rowN;
  if (scanEnded) {
    if (joinOpen_) decideJoin();
    // The scan is whole; its marker goes to the marker parser.
    const uint8_t code = pendingMarker_;
    pendingMarker_ = 0;
    atRestart_ = false;
    bits_ = 0;
    buf_ = 0;
    return marker(code, markerAt_);
  }
  return st;
}

}  // namespace kestrune::carving
