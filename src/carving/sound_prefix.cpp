// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/sound_prefix.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "carving/crc32.h"
#include "carving/gif_lzw.h"
#include "carving/layout_check.h"
#include "carving/types.h"

namespace kestrune::carving {

namespace {

// Compressed bytes handed to the decoder at a time: the point where the data stopped decoding
// as the file's is known to this many bytes.
constexpr size_t kStep = 64;
constexpr size_t kWindow = 64 * 1024;
// How long data that is not the file's may decode before a check fails (compressed bytes):
// PNG rows, XML text dense with markup, GIF images. Measured on real files cut at every sector and
// followed by random bytes, a photo's or their own later bytes: up to some 3 KiB for PNG, under
// 100 bytes for the XML parts of office documents.
constexpr uint64_t kFaultDelay = 4096;
constexpr uint64_t kXmlDelay = 1024;
// GIF's LZW codes: most foreign data breaks them within a few hundred bytes, but where the
// code table is full every code is one, and random bytes or the picture's own later data
// were measured to decode on for up to some 15 KiB.
constexpr uint64_t kGifDelay = 16384;

// The file's bytes from its first one on, read a window at a time.
class Bytes_ {
 public:
  Bytes_(SectorReader& source, uint64_t start, uint64_t limit)
      : source_(source), start_(start), limit_(limit) {}
  uint64_t limit() const { return limit_; }
  // Up to `len` bytes at file offset `off` (fewer at the end of a window or the file).
  size_t span(uint64_t off, size_t len, const uint8_t*& out) {
    if (off >= limit_) return 0;
    if (off < at_ || off >= at_ + buf_.size()) {
      buf_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, limit_ - off)));
      size_t got = 0;
      source_.ReadBytes(buf_.data(), buf_.size(), start_ + off, &got);
      buf_.resize(got);
      at_ = off;
      if (got == 0) return 0;
    }
    out = buf_.data() + (off - at_);
    return static_cast<size_t>(std::min<uint64_t>(len, at_ + buf_.size() - off));
  }
  bool read(uint64_t off, uint8_t* out, size_t len) {
    while (len) {
      const uint8_t* p = nullptr;
      const size_t n = span(off, len, p);
      if (n == 0) return false;
      std::copy(p, p + n, out);
      out += n;
      off += n;
      len -= n;
    }
    return true;
  }

 private:
  SectorReader& source_;
  uint64_t start_, limit_;
  std::vector<uint8_t> buf_;
  uint64_t at_ = 0;
};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t Le16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// The end of what decoded: `good`, where the last check that held was passed, and `fault`,
// where the data failed (UINT64_MAX when it did not within the bytes there are).
struct Reach {
  uint64_t good = 0;
  uint64_t fault = UINT64_MAX;
  bool whole = false;  // the structure ended as it must: every check held to its end
  // How long the data may have gone wrong before the fault was told; 0 when the checks of the
  // part that failed were too weak to say (its start is then all that is sure).
  uint64_t delay = kFaultDelay;
};

// Judges the bytes a decoder puts out; false once they cannot be the file's.
class OutputCheck {
 public:
  virtual ~OutputCheck() = default;
  // `completed`: set when a unit the format checks (a row) was finished in these bytes.
  virtual bool take(const uint8_t* p, size_t n, bool& completed) = 0;
};

// Hands `n` compressed bytes to the decoder and its output to `check`: Z_OK when it wants
// more, Z_STREAM_END, or an error (Z_DATA_ERROR too when the check refused the output).
// `completed` is set when the check finished a unit in that output; z.avail_in tells how many
// of the bytes were not taken.
int FeedInflate(z_stream& z, const uint8_t* p, size_t n, OutputCheck& check, bool& completed) {
  std::array<uint8_t, kStep> in{};
  std::array<uint8_t, 16384> out{};
  std::copy(p, p + n, in.begin());
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(n);
  int rc = Z_OK;
  while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    if (produced && !check.take(out.data(), produced, completed)) rc = Z_DATA_ERROR;
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // wants more input
    if (produced == 0 && z.avail_in == 0) break;
  }
  return rc;
}

// The CRC-32 of the file's bytes [at, at + len) on from `crc`; false when they are not all
// there.
bool CrcOf(Bytes_& bytes, uint64_t at, uint64_t len, uint32_t& crc) {
  for (const uint64_t end = at + len; at < end;) {
    const uint8_t* p = nullptr;
    const size_t k = bytes.span(at, static_cast<size_t>(std::min<uint64_t>(kWindow, end - at)), p);
    if (k == 0) return false;
    crc = Crc32(crc, Bytes(p, k));
    at += k;
  }
  return true;
}

// Inflates the raw deflate stream at [from, to) of the file (to may be UINT64_MAX: until the
// stream ends), kStep bytes at a time; the output goes to `check`. `end` gets the offset just past
// the stream when it ended.
Reach Inflate(Bytes_& bytes, uint64_t from, uint64_t to, OutputCheck& check, uint64_t& end,
              bool& ended) {
  Reach r;  // good stays 0 until the output has held a check
  ended = false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return r;
  uint64_t at = from;
  while (at < std::min(to, bytes.limit())) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kStep, std::min(to, bytes.limit()) - at));
    const uint8_t* p = nullptr;
    size_t n = bytes.span(at, want, p);
    if (n == 0) break;
    bool completed = false;
    const int rc = FeedInflate(z, p, n, check, completed);
    const uint64_t consumed = n - z.avail_in;
    if (rc == Z_STREAM_END) {
      end = at + consumed;
      ended = true;
      break;
    }
    if (rc != Z_OK) {
      r.fault = at + n;
      break;
    }
    at += n;
    if (completed) r.good = at;
  }
  // The bytes ran out before the stream ended: nothing is known past them.
  if (!ended && r.fault == UINT64_MAX) r.fault = at;
  inflateEnd(&z);
  return r;
}

// A PNG's rows: each begins with a filter type, and there are no more than the picture holds.
class PngRows final : public OutputCheck {
 public:
  PngRows(uint64_t rowBytes, uint64_t rows) : rowBytes_(rowBytes), left_(rowBytes * rows) {}
  bool take(const uint8_t* p, size_t n, bool& completed) override {
    if (rowBytes_ == 0) {  // interlaced: its passes are not followed, only the decoding
      completed = true;
      return true;
    }
    if (n > left_) return false;
    left_ -= n;
    for (size_t i = 0; i < n;) {
      if (inRow_ == 0 && p[i] > 4) return false;
      const uint64_t take = std::min<uint64_t>(rowBytes_ - inRow_, n - i);
      i += static_cast<size_t>(take);
      inRow_ += take;
      if (inRow_ == rowBytes_) {
        inRow_ = 0;
        completed = true;
      }
    }
    return true;
  }

 private:
  uint64_t rowBytes_, left_;
  uint64_t inRow_ = 0;
};

// A member's bytes: text holds no control bytes; other data is judged by the decoding only.
class MemberBytes final : public OutputCheck {
 public:
  explicit MemberBytes(bool text) : text_(text) {}
  bool take(const uint8_t* p, size_t n, bool& completed) override {
    if (text_) {
      for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
      }
    }
    completed = true;
    return true;
  }

 private:
  bool text_;
};

// A member of XML (the parts of Office and OpenDocument files): its text as it is written,
// character by character. Data that is not the member's, decoded with the member's codes,
// gives the characters of XML in no order, which break its form within a few dozen bytes:
// a tag that opens on no name, an attribute without its value in quotes, an entity without
// its end, a byte of no character of UTF-8.
class XmlForm final : public OutputCheck {
 public:
  bool take(const uint8_t* p, size_t n, bool& completed) override {
    for (size_t i = 0; i < n; ++i)
      if (!step(p[i])) return false;
    bytes_ += n;
    completed = true;
    return true;
  }
  // True when the text had markup often enough for its form to judge it: a tag in every
  // kMarkupSpan characters or fewer, on average. (Long runs of words alone, as data decoded
  // with the codes of such text also gives, pass any check of form.)
  bool dense() const { return tags_ > 0 && bytes_ / tags_ <= kMarkupSpan; }

 private:
  static constexpr uint64_t kMarkupSpan = 256;
  enum class S : uint8_t {
    kText,
    kOpen,
    kName,
    kInTag,
    kAttr,
    kAfterAttr,
    kBeforeValue,
    kValue,
    kAfterValue,
    kSelfClose,
    kEndName,
    kEndSpace,
    kPi,
    kBang,
    kComment,
    kSection,
    kEntity,
  };
  static bool Space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool NameStart(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
  }
  static bool NameChar(uint8_t c) {
    return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }

  bool step(uint8_t c) {
    // UTF-8: continuation bytes where they are due and nowhere else.
    if (follow_) {
      if ((c & 0xC0) != 0x80) return false;
      --follow_;
      return true;
    }
    if (c >= 0x80) {
      if (c < 0xC2 || c > 0xF4) return false;
      follow_ = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    } else if ((c < 0x20 && !Space(c)) || c == 0x7F) {
      return false;
    }
    switch (s_) {
      case S::kText:
        if (c == '<')
          s_ = S::kOpen;
        else if (c == '&')
          enterEntity(S::kText);
        return true;
      case S::kOpen:
        ++tags_;
        if (c == '/')
          s_ = S::kEndName, run_ = 0;
        else if (c == '?')
          s_ = S::kPi, run_ = 0;
        else if (c == '!')
          s_ = S::kBang, run_ = 0;
        else if (NameStart(c))
          s_ = S::kName;
        else
          return false;
        return true;
      case S::kName:
        if (Space(c))
          s_ = S::kInTag;
        else if (c == '>')
          s_ = S::kText;
        else if (c == '/')
          s_ = S::kSelfClose;
        else if (!NameChar(c))
          return false;
        return true;
      case S::kInTag:
        if (c == '>')
          s_ = S::kText;
        else if (c == '/')
          s_ = S::kSelfClose;
        else if (NameStart(c))
          s_ = S::kAttr;
        else if (!Space(c))
          return false;
        return true;
      case S::kAttr:
        if (c == '=')
          s_ = S::kBeforeValue;
        else if (Space(c))
          s_ = S::kAfterAttr;
        else if (!NameChar(c))
          return false;
        return true;
      case S::kAfterAttr:
        if (c == '=')
          s_ = S::kBeforeValue;
        else if (!Space(c))
          return false;
        return true;
      case S::kBeforeValue:
        if (c == '"' || c == '\'')
          s_ = S::kValue, quote_ = c;
        else if (!Space(c))
          return false;
        return true;
      case S::kValue:
        if (c == quote_)
          s_ = S::kAfterValue;
        else if (c == '<')
          return false;
        else if (c == '&')
          enterEntity(S::kValue);
        return true;
      case S::kAfterValue:
        if (Space(c))
          s_ = S::kInTag;
        else if (c == '>')
          s_ = S::kText;
        else if (c == '/')
          s_ = S::kSelfClose;
        else
          return false;
        return true;
      case S::kSelfClose:
        if (c != '>') return false;
        s_ = S::kText;
        return true;
      case S::kEndName:
        if (run_ == 0 ? NameStart(c) : NameChar(c))
          ++run_;
        else if (run_ && Space(c))
          s_ = S::kEndSpace;
        else if (run_ && c == '>')
          s_ = S::kText;
        else
          return false;
        return true;
      case S::kEndSpace:
        if (c == '>')
          s_ = S::kText;
        else if (!Space(c))
          return false;
        return true;
      case S::kPi:  // up to "?>"
        if (c == '>' && run_) s_ = S::kText;
        run_ = c == '?';
        return true;
      case S::kBang:  // "<!--" a comment, "<![" a section, else a declaration up to '>'
        if (run_ == 0 && c == '-') {
          run_ = 1;
        } else if (run_ == 1) {
          if (c != '-') return false;
          s_ = S::kComment, run_ = 0;
        } else if (run_ == 0 && c == '[') {
          s_ = S::kSection, run_ = 0;
        } else if (c == '>') {
          s_ = S::kText;
        } else {
          run_ = 2;
        }
        return true;
      case S::kComment:  // up to "-->"
        if (c == '>' && run_ >= 2) s_ = S::kText;
        run_ = c == '-' ? run_ + 1 : 0;
        return true;
      case S::kSection:  // up to "]]>"
        if (c == '>' && run_ >= 2) s_ = S::kText;
        run_ = c == ']' ? run_ + 1 : 0;
        return true;
      case S::kEntity:
        if (c == ';' && run_ > 0) {
          s_ = back_;
        } else if (++run_ > kLongestEntity || !(NameChar(c) || c == '#')) {
          return false;
        }
        return true;
    }
    return false;
  }
  void enterEntity(S back) {
    back_ = back;
    s_ = S::kEntity;
    run_ = 0;
  }

  static constexpr uint32_t kLongestEntity = 32;
  uint64_t bytes_ = 0, tags_ = 0;
  S s_ = S::kText;
  S back_ = S::kText;
  uint8_t quote_ = 0;
  uint8_t follow_ = 0;
  uint32_t run_ = 0;
};

Reach PngReach(Bytes_& bytes) {
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  uint8_t head[33];
  Reach r;
  if (!bytes.read(0, head, sizeof head) || !std::equal(kSig, kSig + 8, head) ||
      std::string(reinterpret_cast<char*>(head + 12), 4) != "IHDR")
    return r;
  const uint32_t width = Be32(head + 16), height = Be32(head + 20);
  const uint32_t depth = head[24], colour = head[25], interlace = head[28];
  uint32_t channels = 0;
  switch (colour) {
    case 0:
    case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return r;
  }
  if (width == 0 || height == 0 || depth == 0 || depth > 16 || interlace > 1) return r;
  const uint64_t rowBytes = interlace ? 0 : 1 + (uint64_t{width} * channels * depth + 7) / 8;
  PngRows rows(rowBytes, height);
  // The image data of all IDAT chunks is one zlib stream: the chunk headers and CRCs between
  // are passed over. It is fed to one decoder, chunk by chunk.
  z_stream z{};
  if (inflateInit2(&z, 15) != Z_OK) return r;
  uint64_t pos = 8;
  r.good = pos;
  bool done = false;
  while (!done) {
    uint8_t h[8];
    if (!bytes.read(pos, h, 8)) break;
    const uint32_t len = Be32(h);
    const std::string type(reinterpret_cast<char*>(h + 4), 4);
    const bool named = std::all_of(type.begin(), type.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    if (!named || len > 0x7FFFFFFFu) {
      r.fault = pos;
      break;
    }
    const uint64_t data = pos + 8;
    if (type == "IDAT") {
      for (uint64_t at = data; at < data + len && !done;) {
        const uint8_t* p = nullptr;
        const size_t n =
            bytes.span(at, static_cast<size_t>(std::min<uint64_t>(kStep, data + len - at)), p);
        if (n == 0) {
          done = true;
          break;
        }
        bool completed = false;
        const int rc = FeedInflate(z, p, n, rows, completed);
        at += n;
        if (rc == Z_STREAM_END) {
          // The picture is whole: the chunk's CRC and the chunks after it are the walk's.
          r.good = at;
          r.whole = true;
          done = true;
          break;
        }
        if (rc != Z_OK) {
          r.fault = at;
          done = true;
          break;
        }
        if (completed) r.good = at;
      }
      if (done) break;
    }
    // A chunk whose CRC holds is the file's to its end.
    uint8_t crc[4];
    if (data + len + 4 > bytes.limit() || !bytes.read(data + len, crc, 4)) break;
    uint32_t sum = Crc32(0, Bytes(h + 4, 4));
    if (!CrcOf(bytes, data, len, sum) || sum != Be32(crc)) {
      // An image data chunk went wrong before its end; another chunk, not decoded here, is
      // sure only up to its start.
      r.fault = std::min(r.fault, type == "IDAT" ? data + len + 4 : pos);
      break;
    }
    pos = data + len + 4;
    r.good = pos;
    if (type == "IEND") {
      r.whole = true;
      break;
    }
  }
  if (!r.whole && r.fault == UINT64_MAX) r.fault = pos;
  inflateEnd(&z);
  return r;
}

// A GIF's blocks, the LZW data of each image decoded (see gif_lzw.h) as far as it holds.
Reach GifReach(Bytes_& bytes) {
  Reach r;
  r.delay = kGifDelay;
  uint8_t head[13];
  if (!bytes.read(0, head, sizeof head) || std::string(reinterpret_cast<char*>(head), 3) != "GIF")
    return r;
  auto colorTable = [](uint8_t packed) -> uint64_t {
    return (packed & 0x80) ? 3ull << ((packed & 7) + 1) : 0;
  };
  uint64_t pos = sizeof head + colorTable(head[10]);
  r.good = pos;
  for (int blocks = 0; blocks < 65536; ++blocks) {
    uint8_t b = 0;
    if (!bytes.read(pos, &b, 1)) break;
    if (b == 0x3B) {
      r.good = pos + 1;
      r.whole = true;
      return r;
    }
    std::unique_ptr<GifLzw> lzw;
    if (b == 0x21) {
      pos += 2;
    } else if (b == 0x2C) {
      uint8_t d[11];
      if (!bytes.read(pos, d, 10)) break;
      pos += 10 + colorTable(d[9]);
      if (!bytes.read(pos, d + 10, 1)) break;
      ++pos;
      lzw = std::make_unique<GifLzw>(d[10], uint64_t{Le16(d + 5)} * Le16(d + 7));
    } else {
      r.fault = pos;
      return r;
    }
    for (;;) {
      uint8_t n = 0;
      if (!bytes.read(pos, &n, 1)) return r;
      if (n == 0) {
        ++pos;
        if (lzw && lzw->finish() != GifLzw::State::kEnd) {
          r.fault = pos;
          return r;
        }
        break;
      }
      for (uint64_t at = pos + 1;
           lzw && lzw->state() == GifLzw::State::kMore && at < pos + 1 + n;) {
        const uint8_t* p = nullptr;
        const size_t k = bytes.span(at, static_cast<size_t>(pos + 1 + n - at), p);
        if (k == 0) return r;
        size_t used = 0;
        if (lzw->feed(p, k, used) == GifLzw::State::kBroken) {
          r.fault = at + used;
          return r;
        }
        at += k;
        r.good = at;
      }
      pos += 1 + n;
    }
    r.good = pos;
  }
  return r;
}

bool EndsWithAny(const std::string& name, std::initializer_list<std::string_view> ends) {
  for (const std::string_view e : ends)
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  return false;
}

bool XmlName(const std::string& name) {
  return EndsWithAny(name, {".xml", ".rels", ".svg", ".vml"});
}

bool TextName(const std::string& name) {
  return name == "mimetype" || XmlName(name) ||
         EndsWithAny(name, {".txt", ".htm", ".html", ".css", ".js", ".json", ".csv"});
}

// The CRC-32 of what a decoder puts out, on the way to the check that judges it.
class Summed final : public OutputCheck {
 public:
  explicit Summed(OutputCheck& inner) : inner_(inner) {}
  bool take(const uint8_t* p, size_t n, bool& completed) override {
    crc_ = Crc32(crc_, Bytes(p, n));
    return inner_.take(p, n, completed);
  }
  uint32_t crc() const { return crc_; }

 private:
  OutputCheck& inner_;
  uint32_t crc_ = 0;
};

Reach ZipReach(Bytes_& bytes) {
  Reach r;
  uint64_t pos = 0;
  for (int n = 0; n < 65536; ++n) {
    uint8_t h[30];
    if (!bytes.read(pos, h, 4)) break;
    if (!(h[0] == 'P' && h[1] == 'K' && h[2] == 3 && h[3] == 4)) {
      // The central directory (or another record) follows the members: they all held.
      r.whole = h[0] == 'P' && h[1] == 'K';
      break;
    }
    if (!bytes.read(pos, h, sizeof h)) break;
    const uint32_t flags = Le16(h + 6), method = Le16(h + 8), crc = Le32(h + 14);
    const uint32_t csize = Le32(h + 18), nameLen = Le16(h + 26), extraLen = Le16(h + 28);
    std::string name(nameLen, '\0');
    if (!bytes.read(pos + 30, reinterpret_cast<uint8_t*>(name.data()), nameLen)) break;
    const uint64_t data = pos + 30 + nameLen + extraLen;
    if ((flags & 1) || csize == 0xFFFFFFFFu) break;  // encrypted or ZIP64: not followed
    MemberBytes plain(TextName(name));
    XmlForm xml;
    OutputCheck& check = XmlName(name) ? static_cast<OutputCheck&>(xml) : plain;
    Summed summed(check);
    if (method == 8) {
      uint64_t end = 0;
      bool ended = false;
      const uint64_t to = (flags & 8) ? UINT64_MAX : data + csize;
      const Reach m = Inflate(bytes, data, to, summed, end, ended);
      if (!ended || ((flags & 8) == 0 && end != data + csize)) {
        // The member's data failed, or its stream ended where its size says it does not.
        // Only XML dense with markup tells soon where the data went wrong; of other members,
        // text or binary, foreign data decodes on for tens of KiB, and what is sure ends at
        // their start.
        if (&check == &xml && xml.dense()) {
          r.good = std::max(r.good, m.good);
          r.delay = kXmlDelay;
        } else {
          r.delay = 0;
        }
        r.fault = ended ? end : m.fault;
        break;
      }
      // The stream ended where it must: its output's CRC (in the header, or in the data
      // descriptor after the stream) says whether all of it was the member's.
      uint32_t want = crc;
      if (flags & 8) {
        uint8_t d[8];
        if (!bytes.read(end, d, 8)) break;
        const bool signed_ = d[0] == 'P' && d[1] == 'K' && d[2] == 7 && d[3] == 8;
        want = Le32(d + (signed_ ? 4 : 0));
        end += signed_ ? 16 : 12;
      }
      if (summed.crc() != want) {
        r.delay = 0;
        r.fault = end;
        break;
      }
      pos = end;
    } else if (method == 0 && !(flags & 8)) {
      // Stored: its CRC says whether it is whole; where it fails, only its start is sure.
      uint32_t got = 0;
      if (!CrcOf(bytes, data, csize, got) || got != crc) {
        r.fault = pos;
        break;
      }
      pos = data + csize;
    } else {
      break;  // another method: not followed
    }
    r.good = pos;
  }
  if (!r.whole && r.fault == UINT64_MAX) r.fault = pos;
  return r;
}

}  // namespace

uint64_t SoundPrefix(SectorReader& source, uint64_t start, uint64_t limit, int type, uint32_t unit,
                     uint64_t* heldTo) {
  if (unit == 0) unit = 512;
  Bytes_ bytes(source, start, limit);
  Reach r;
  if (type == kTypePng) {
    r = PngReach(bytes);
  } else if (type == kTypeGif) {
    r = GifReach(bytes);
  } else if (IsZipFamily(type)) {
    r = ZipReach(bytes);
  } else {
    return 0;
  }
  // The data went wrong after the last check that held and before the fault: a piece ends at
  // a unit, so the piece's end is at the latest the first unit boundary at or after the last
  // good point. But data of another file may pass these checks for a while (the decoder
  // copies the file's own earlier bytes when it reads matches from random bits): the fault
  // is told up to r.delay bytes after the data went wrong. The piece's end is then a unit
  // boundary no later than the fault and no earlier than that many bytes before it: all
  // before the first boundary of that stretch is the file's.
  if (heldTo) *heldTo = std::min(r.whole ? r.good : r.fault, limit);
  r.good = std::min({r.good, r.fault, limit});
  const uint64_t up = (r.good + unit - 1) / unit * unit;
  if (r.whole) return std::min(up, limit);
  const uint64_t down = r.fault / unit * unit;
  if (r.delay == 0) return std::min(up, down);
  const uint64_t earliest = r.fault > r.delay ? (r.fault - r.delay + unit - 1) / unit * unit : 0;
  return std::min({up, down, earliest});
}

}  // namespace kestrune::carving
