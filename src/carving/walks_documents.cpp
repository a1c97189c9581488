// SPDX-License-Identifier: GPL-3.0-or-later
// Structure walks of documents, databases and archives: SQLite pages, PDF updates, the ZIP
// central directory, the gzip deflate stream and the 7z start header.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "carving/byte_search.h"
#include "carving/crc32.h"
#include "carving/file_bytes.h"
#include "carving/length_rules.h"
#include "carving/walks.h"

namespace kestrune::carving {
namespace {

bool IsPdfSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// True when the bytes after a "%%EOF" open an incremental update (or the rest of a
// linearised file): an object "N G obj", a cross-reference section or stream, or a comment.
bool UpdateFollows(FileBytes& f, uint64_t at) {
  uint8_t b[40];
  size_t n = 0;
  while (n < sizeof b && f.u8(at + n, b[n])) ++n;
  size_t i = 0;
  while (i < n && IsPdfSpace(b[i])) ++i;
  if (i >= n) return false;
  const std::string_view rest(reinterpret_cast<const char*>(b + i), n - i);
  if (rest.starts_with("xref") || rest.starts_with("%")) return true;
  // N G obj
  size_t k = 0;
  auto digits = [&] {
    const size_t start = k;
    while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) ++k;
    return k > start;
  };
  auto spaces = [&] {
    const size_t start = k;
    while (k < rest.size() && IsPdfSpace(static_cast<uint8_t>(rest[k]))) ++k;
    return k > start;
  };
  return digits() && spaces() && digits() && spaces() && rest.substr(k).starts_with("obj");
}

// Reads the unsigned decimal number at `at` (after any white space) and moves past it.
bool PdfNumber(FileBytes& f, uint64_t& at, uint64_t& v) {
  uint8_t c = 0;
  for (int n = 0; n < 64 && f.u8(at, c) && IsPdfSpace(c); ++n) ++at;
  v = 0;
  int digits = 0;
  for (; digits < 19 && f.u8(at, c) && std::isdigit(c); ++digits, ++at) v = v * 10 + (c - '0');
  return digits > 0;
}

// Whether "num gen obj" stands at `at`.
bool ObjectAt(FileBytes& f, uint64_t at, uint64_t num, uint64_t gen) {
  uint64_t n = 0, g = 0;
  uint8_t c = 0;
  if (!f.u8(at, c) || !std::isdigit(c) || !PdfNumber(f, at, n) || !PdfNumber(f, at, g) ||
      n != num || g != gen)
    return false;
  uint8_t b[3];
  if (!f.u8(at, c) || !IsPdfSpace(c)) return false;
  while (f.u8(at, c) && IsPdfSpace(c)) ++at;
  return f.read(at, b, 3) && std::string_view(reinterpret_cast<char*>(b), 3) == "obj";
}

// The value of the trailer key `key` ("/Size", "/Prev") in the trailer dictionary at `at`,
// or false when the key is not there.
bool TrailerValue(FileBytes& f, uint64_t at, std::string_view key, uint64_t& v) {
  constexpr uint64_t kTrailerBytes = 4096;
  const uint64_t end = std::min(f.limit(), at + kTrailerBytes);
  for (uint64_t from = at;;) {
    const uint64_t p = FindInFile(f, from, end, key);
    if (p >= end) return false;
    uint64_t q = p + key.size();
    uint8_t c = 0;
    // "/Size" must not be the start of a longer name.
    if (f.u8(q, c) && (IsPdfSpace(c) || std::isdigit(c))) return PdfNumber(f, q, v);
    from = p + 1;
  }
}

constexpr uint64_t kMaxXrefSections = 64;
constexpr uint64_t kMaxXrefEntries = 1u << 22;

struct PdfObject {
  uint64_t at, num, gen;
};

// How the cross-reference sections from `xref` on (the last one, then each /Prev) hold up.
enum class Xref { kConsistent, kBroken, kNotFollowed };

// The numbers of the array after `key` in `dict` ("/W [1 3 1]"), at most `most`; empty when
// the key is not there or its value is not an array of numbers.
std::vector<uint64_t> DictArray(std::string_view dict, std::string_view key, size_t most) {
  std::vector<uint64_t> out;
  size_t at = dict.find(key);
  while (at != std::string_view::npos && at + key.size() < dict.size() &&
         std::isalpha(static_cast<unsigned char>(dict[at + key.size()])))
    at = dict.find(key, at + 1);  // "/W" must not be the start of a longer name
  if (at == std::string_view::npos) return out;
  at = dict.find_first_not_of(" \t\r\n", at + key.size());
  if (at == std::string_view::npos || dict[at] != '[') return out;
  for (++at; at < dict.size() && out.size() < most;) {
    while (at < dict.size() && IsPdfSpace(static_cast<uint8_t>(dict[at]))) ++at;
    if (at >= dict.size() || !std::isdigit(static_cast<unsigned char>(dict[at]))) break;
    uint64_t v = 0;
    for (int n = 0;
         at < dict.size() && std::isdigit(static_cast<unsigned char>(dict[at])) && n < 18;
         ++at, ++n)
      v = v * 10 + static_cast<uint64_t>(dict[at] - '0');
    out.push_back(v);
  }
  return out;
}

// The number after `key` in `dict`, when it is a number (not a reference "12 0 R").
bool DictNumber(std::string_view dict, std::string_view key, uint64_t& v) {
  size_t at = dict.find(key);
  while (at != std::string_view::npos && at + key.size() < dict.size() &&
         std::isalpha(static_cast<unsigned char>(dict[at + key.size()])))
    at = dict.find(key, at + 1);
  if (at == std::string_view::npos) return false;
  at = dict.find_first_not_of(" \t\r\n", at + key.size());
  if (at == std::string_view::npos || !std::isdigit(static_cast<unsigned char>(dict[at])))
    return false;
  v = 0;
  size_t end = at;
  for (int n = 0;
       end < dict.size() && std::isdigit(static_cast<unsigned char>(dict[end])) && n < 18;
       ++end, ++n)
    v = v * 10 + static_cast<uint64_t>(dict[end] - '0');
  // "12 0 R": a reference to the value, which is elsewhere.
  const size_t next = dict.find_first_not_of(" \t\r\n", end);
  if (next != std::string_view::npos && std::isdigit(static_cast<unsigned char>(dict[next]))) {
    const size_t after = dict.find_first_not_of("0123456789", next);
    const size_t r =
        after == std::string_view::npos ? after : dict.find_first_not_of(" \t\r\n", after);
    if (r != std::string_view::npos && dict[r] == 'R') return false;
  }
  return true;
}

// The objects in use that the cross-reference stream at `at` (its object "num gen obj" is
// there) lists with their offsets, into `objects`; false when the stream is not read here (a
// filter other than Flate, a length given by reference, a predictor other than PNG's).
bool XrefStreamObjects(FileBytes& f, uint64_t at, std::vector<PdfObject>& objects) {
  constexpr uint64_t kDictBytes = 4096;
  constexpr uint64_t kMostDecoded = 16ull << 20;
  std::string dict;
  for (uint64_t p = at; p < at + kDictBytes && dict.find("stream") == std::string::npos;) {
    const Bytes v = f.view(p, static_cast<size_t>(at + kDictBytes - p));
    if (v.empty()) break;
    dict.append(reinterpret_cast<const char*>(v.data()), v.size());
    p += v.size();
  }
  const size_t streamAt = dict.find("stream");
  if (streamAt == std::string::npos) return false;
  const std::string_view d(dict.data(), streamAt);
  if (d.find("/XRef") == std::string_view::npos) return false;
  const std::vector<uint64_t> w = DictArray(d, "/W", 3);
  uint64_t size = 0, length = 0, predictor = 1, columns = 1;
  if (w.size() != 3 || w[0] > 4 || w[1] > 8 || w[2] > 4 || w[1] == 0 ||
      !DictNumber(d, "/Size", size) || !DictNumber(d, "/Length", length) || size > kMaxXrefEntries)
    return false;
  const bool flate = d.find("/FlateDecode") != std::string_view::npos;
  if (d.find("/Filter") != std::string_view::npos && !flate) return false;
  if (DictNumber(d, "/Predictor", predictor) && predictor != 1 && predictor < 10) return false;
  DictNumber(d, "/Columns", columns);
  std::vector<uint64_t> index = DictArray(d, "/Index", 2 * 1024);
  if (index.empty()) index = {0, size};
  if (index.size() % 2) return false;
  // The stream's data follows "stream" and its line end.
  uint64_t data = at + streamAt + 6;
  uint8_t c = 0;
  if (f.u8(data, c) && c == '\r') ++data;
  if (!f.u8(data, c) || c != '\n') return false;
  ++data;
  if (length > kMostDecoded || data + length > f.limit()) return false;
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(length));
  while (raw.size() < length) {
    const Bytes v = f.view(data + raw.size(), static_cast<size_t>(length - raw.size()));
    if (v.empty()) return false;
    raw.insert(raw.end(), v.begin(), v.end());
  }
  std::vector<uint8_t> rows;
  if (flate) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    std::vector<uint8_t> out(65536);
    int rc = Z_OK;
    while (rc == Z_OK && rows.size() < kMostDecoded) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      rows.insert(rows.end(), out.data(), out.data() + (out.size() - z.avail_out));
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
  } else {
    rows = std::move(raw);
  }
  const uint64_t entry = w[0] + w[1] + w[2];
  std::vector<uint8_t> table;
  if (predictor >= 10) {
    // PNG predictors: each row a filter type and `columns` bytes (the entries' width).
    if (columns != entry) return false;
    std::vector<uint8_t> prior(static_cast<size_t>(entry), 0);
    for (size_t r = 0; r + 1 + entry <= rows.size(); r += 1 + entry) {
      const uint8_t type = rows[r];
      std::vector<uint8_t> cur(rows.begin() + static_cast<long>(r) + 1,
                               rows.begin() + static_cast<long>(r + 1 + entry));
      for (size_t i = 0; i < cur.size(); ++i) {
        const uint8_t left = i ? cur[i - 1] : 0, up = prior[i], ul = i ? prior[i - 1] : 0;
        switch (type) {
          case 0: break;
          case 1: cur[i] = static_cast<uint8_t>(cur[i] + left); break;
          case 2: cur[i] = static_cast<uint8_t>(cur[i] + up); break;
          case 3: cur[i] = static_cast<uint8_t>(cur[i] + (left + up) / 2); break;
          case 4: {
            const int pa = std::abs(up - ul), pb = std::abs(left - ul),
                      pc = std::abs(left + up - 2 * ul);
            cur[i] = static_cast<uint8_t>(cur[i] + (pa <= pb && pa <= pc ? left
                                                    : pb <= pc           ? up
                                                                         : ul));
            break;
          }
          default: return false;
        }
      }
      table.insert(table.end(), cur.begin(), cur.end());
      prior = std::move(cur);
    }
  } else {
    table = std::move(rows);
  }
  auto field = [&](size_t& p, uint64_t width, uint64_t none) {
    if (width == 0) return none;
    uint64_t v = 0;
    for (uint64_t i = 0; i < width; ++i) v = v << 8 | table[p++];
    return v;
  };
  size_t p = 0;
  for (size_t s = 0; s < index.size(); s += 2) {
    for (uint64_t k = 0; k < index[s + 1]; ++k) {
      if (p + entry > table.size()) return false;
      const uint64_t type = field(p, w[0], 1), second = field(p, w[1], 0),
                     third = field(p, w[2], 0);
      if (type == 1) objects.push_back({second, index[s] + k, third});
      if (objects.size() > kMaxXrefEntries) return false;
    }
  }
  return true;
}

// Where the last cross-reference section before `end` (the "%%EOF") lies: its "xref" keyword,
// or the "num gen obj" of a cross-reference stream; kNoOffset when none is found in the last
// kXrefLookBack bytes. (For a file whose pieces moved it away from where "startxref" says.)
uint64_t LastXrefBefore(FileBytes& f, uint64_t end) {
  constexpr uint64_t kXrefLookBack = 1ull << 20;
  const uint64_t from = end > kXrefLookBack ? end - kXrefLookBack : 0;
  uint64_t table = FileBytes::kNoOffset, stream = FileBytes::kNoOffset;
  for (uint64_t at = from;;) {
    const uint64_t p = FindInFile(f, at, end, "xref");
    if (p >= end) break;
    uint8_t before = 0;
    if (p > 0 && f.u8(p - 1, before) && (before == '\n' || before == '\r')) table = p;
    at = p + 1;
  }
  for (uint64_t at = from;;) {
    const uint64_t p = FindInFile(f, at, end, "/XRef");
    if (p >= end) break;
    stream = p;
    at = p + 1;
  }
  if (stream != FileBytes::kNoOffset) {
    // Back to the object's header: the last "obj" before the name, and its two numbers.
    const uint64_t back = stream > 4096 ? stream - 4096 : 0;
    uint64_t obj = FileBytes::kNoOffset;
    for (uint64_t at = back;;) {
      const uint64_t p = FindInFile(f, at, stream, " obj");
      if (p >= stream) break;
      obj = p;
      at = p + 1;
    }
    stream = FileBytes::kNoOffset;
    if (obj != FileBytes::kNoOffset) {
      // "num gen obj": the numbers end at `obj`; the header starts after the line end before.
      uint64_t start = obj;
      uint8_t c = 0;
      int fields = 0;
      while (start > 0 && f.u8(start - 1, c) && (std::isdigit(c) || c == ' ') && fields < 24) {
        --start;
        ++fields;
      }
      uint64_t n = 0, g = 0, at = start;
      if (PdfNumber(f, at, n) && PdfNumber(f, at, g) && ObjectAt(f, start, n, g)) stream = start;
    }
  }
  if (table == FileBytes::kNoOffset) return stream;
  if (stream == FileBytes::kNoOffset) return table;
  return std::max(table, stream);
}

// Follows the cross-reference tables from `xref` back through /Prev: every object in use must
// stand at its offset as "num gen obj", every trailer must count at least the objects its
// table names. A broken file breaks at the start of the last object that stands where the
// tables say, below the first one that does not (or where the first table should be).
Xref CheckXref(FileBytes& f, uint64_t xref, uint64_t end, uint64_t& broken) {
  std::vector<PdfObject> objects;
  uint64_t missing = FileBytes::kNoOffset;  // where a /Prev table should be and is not
  bool sought = false;
  for (uint64_t section = 0; section < kMaxXrefSections; ++section) {
    uint8_t b[20];
    if (xref >= end || !f.read(xref, b, 4) ||
        std::string_view(reinterpret_cast<char*>(b), 4) != "xref") {
      if (section == 0) {
        uint64_t at = xref, n = 0;
        // A cross-reference stream: the objects it lists are followed where it can be read
        // here (earlier sections, by /Prev, are not).
        if (xref < end && PdfNumber(f, at, n)) {
          uint64_t g = 0, a2 = at;
          if (PdfNumber(f, a2, g) && ObjectAt(f, xref, n, g)) {
            if (!XrefStreamObjects(f, xref, objects)) return Xref::kNotFollowed;
            break;
          }
        }
        // Not where "startxref" says: the file's pieces may have moved the last section (its
        // offsets are still the file's own, and tell where the data stopped being them). The
        // section found is followed instead, once.
        const uint64_t found = sought ? FileBytes::kNoOffset : LastXrefBefore(f, end);
        sought = true;
        if (found != FileBytes::kNoOffset && found != xref) {
          xref = found;
          --section;
          continue;
        }
      }
      broken = std::min(xref, end);
      if (objects.empty()) return Xref::kBroken;
      missing = broken;
      break;
    }
    uint64_t at = xref + 4, highest = 0;
    for (;;) {
      uint64_t first = 0, count = 0;
      uint64_t probe = at;
      if (!PdfNumber(f, probe, first)) break;  // "trailer"
      if (!PdfNumber(f, probe, count) || count > kMaxXrefEntries) {
        broken = xref;
        return Xref::kBroken;
      }
      at = probe;
      uint8_t c = 0;
      while (f.u8(at, c) && IsPdfSpace(c)) ++at;
      for (uint64_t i = 0; i < count; ++i, at += 20) {
        if (!f.read(at, b, 20) || (b[17] != 'n' && b[17] != 'f')) {
          broken = xref;
          return Xref::kBroken;
        }
        if (b[17] != 'n') continue;
        uint64_t off = 0, gen = 0;
        bool digits = true;
        for (int k = 0; k < 16; ++k) {
          if (k == 10) continue;
          digits = digits && std::isdigit(b[k]);
          (k < 10 ? off : gen) = (k < 10 ? off : gen) * 10 + static_cast<uint64_t>(b[k] - '0');
        }
        if (!digits) {
          broken = xref;
          return Xref::kBroken;
        }
        objects.push_back({off, first + i, gen});
      }
      highest = std::max(highest, first + count);
      if (objects.size() > kMaxXrefEntries) return Xref::kNotFollowed;
    }
    uint64_t size = 0, prev = 0;
    if (!TrailerValue(f, at, "/Size", size) || size < highest) {
      broken = xref;
      return Xref::kBroken;
    }
    if (!TrailerValue(f, at, "/Prev", prev)) break;
    xref = prev;
  }
  std::sort(objects.begin(), objects.end(),
            [](const PdfObject& a, const PdfObject& b) { return a.at < b.at; });
  uint64_t landed = 0;
  for (const PdfObject& o : objects) {
    if (o.at >= missing) break;
    if (o.at >= end || !ObjectAt(f, o.at, o.num, o.gen)) {
      broken = landed;
      return Xref::kBroken;
    }
    landed = o.at;
  }
  if (missing == FileBytes::kNoOffset) return Xref::kConsistent;
  broken = landed;
  return Xref::kBroken;
}

// The offset that the "startxref" before the "%%EOF" at `eof` names, or false.
bool StartXref(FileBytes& f, uint64_t eof, uint64_t& xref) {
  constexpr uint64_t kLookBack = 48;
  const uint64_t from = eof > kLookBack ? eof - kLookBack : 0;
  const uint64_t p = FindInFile(f, from, eof, "startxref");
  if (p >= eof) return false;
  uint64_t at = p + 9;
  return PdfNumber(f, at, xref);
}

constexpr std::string_view kEocd = Pattern("PK\x05\x06");
constexpr std::string_view kCentralHeader = Pattern("PK\x01\x02");
constexpr std::string_view kZip64Locator = Pattern("PK\x06\x07");
constexpr std::string_view kZip64End = Pattern("PK\x06\x06");
constexpr uint64_t kEocdBytes = 22;
constexpr uint64_t kZip64LocatorBytes = 20;

bool BytesAt(FileBytes& f, uint64_t off, std::string_view text) {
  uint8_t b[8];
  return text.size() <= sizeof b && f.read(off, b, text.size()) &&
         std::equal(text.begin(), text.end(), reinterpret_cast<const char*>(b));
}

// Whether the end-of-central-directory record at `p` closes the archive that starts at the
// file's offset 0: its central directory ends right before it (or before the ZIP64 records)
// and begins with a central header. Nested archives and stray copies fail this.
bool EocdBelongs(FileBytes& f, uint64_t p) {
  uint32_t disk = 0, cdDisk = 0, cdSize = 0, cdOffset = 0;
  if (!f.le16(p + 4, disk) || !f.le16(p + 6, cdDisk) || !f.le32(p + 12, cdSize) ||
      !f.le32(p + 16, cdOffset))
    return false;
  if (disk != 0 && disk != 0xFFFF) return false;
  uint64_t size = cdSize, offset = cdOffset, end = p;
  if (cdOffset == 0xFFFFFFFFu || cdSize == 0xFFFFFFFFu) {
    if (p < kZip64LocatorBytes || !BytesAt(f, p - kZip64LocatorBytes, kZip64Locator)) return false;
    uint64_t record = 0;
    if (!f.le64(p - kZip64LocatorBytes + 8, record) || !BytesAt(f, record, kZip64End) ||
        !f.le64(record + 40, size) || !f.le64(record + 48, offset))
      return false;
    end = record;
  }
  if (offset > end || size != end - offset) return false;
  return size == 0 ? offset == end : BytesAt(f, offset, kCentralHeader);
}

constexpr std::string_view kLocalHeader = Pattern("PK\x03\x04");
constexpr std::string_view kDescriptor = Pattern("PK\x07\x08");
constexpr uint64_t kLocalHeaderBytes = 30;
constexpr uint64_t kCentralHeaderBytes = 46;
constexpr uint32_t kZipMaxEntries = 1u << 20;

// What a walk inflates into and throws away: zlib decodes about a third faster into 64 KiB
// than into 16 KiB (fewer calls, and less of each copied into its window again).
constexpr size_t kInflateOutBytes = 65536;

// A raw deflate stream decoded from `at`: where it ends (kNoOffset when it does not decode
// within `inputBytes`), the CRC-32 and the size of what it holds. Decoding stops once the
// output passes `maxOut`: a hostile member may claim any size.
struct Inflated {
  uint64_t end = FileBytes::kNoOffset;
  uint32_t crc = 0;
  uint64_t size = 0;
};

Inflated InflateMember(FileBytes& f, uint64_t at, uint64_t inputBytes, uint64_t maxOut) {
  Inflated r;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return r;
  std::vector<uint8_t> out(kInflateOutBytes);
  uint32_t crc = 0;
  uint64_t pos = at, left = inputBytes, produced = 0;
  bool ended = false;
  while (left > 0 && produced <= maxOut) {
    const Bytes in =
        f.view(pos, static_cast<size_t>(std::min<uint64_t>(left, FileBytes::kWindowBytes)));
    if (in.empty()) break;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (z.avail_in > 0 && rc == Z_OK && produced <= maxOut) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      const size_t got = out.size() - z.avail_out;
      crc = Crc32(crc, Bytes(out.data(), got));
      produced += got;
    }
    const uint64_t used = in.size() - z.avail_in;
    pos += used;
    left -= used;
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (ended && produced <= maxOut) r = {pos, crc, produced};
  return r;
}

// The CRC-32 of `len` stored bytes from `at`; false when they cannot all be read.
bool StoredCrc(FileBytes& f, uint64_t at, uint64_t len, uint32_t& crc) {
  uint32_t c = 0;
  while (len > 0) {
    const Bytes v =
        f.view(at, static_cast<size_t>(std::min<uint64_t>(len, FileBytes::kWindowBytes)));
    if (v.empty()) return false;
    c = Crc32(c, v);
    at += v.size();
    len -= v.size();
  }
  crc = c;
  return true;
}

// How one member's data checked out.
enum class Member { kGood, kUnchecked, kBad, kVariant };

// A member met by the walk: where its local header stands and the CRC its data gave.
struct MetMember {
  uint64_t at = 0;
  uint32_t crc = 0;
  bool checked = false;
};

// Checks the member whose local header is at `pos` (its fields read into `h`) and finds
// where the next record starts. When a layout of pieces is checked, stored data is checked by
// its CRC, deflated data by decoding it and comparing the CRC and the size (no member holds more
// than `maxOut`, the type's maximum); the sizes of a member with a data descriptor are the
// descriptor's. Members of other methods are passed over by their stated size, unchecked.
Member CheckMember(FileBytes& f, uint64_t pos, uint64_t maxOut, uint64_t& next, MetMember& met) {
  uint32_t flags = 0, method = 0, crc = 0, csize = 0, usize = 0, nameLen = 0, extraLen = 0;
  if (!f.le16(pos + 6, flags) || !f.le16(pos + 8, method) || !f.le32(pos + 14, crc) ||
      !f.le32(pos + 18, csize) || !f.le32(pos + 22, usize) || !f.le16(pos + 26, nameLen) ||
      !f.le16(pos + 28, extraLen))
    return Member::kBad;
  const uint64_t data = pos + kLocalHeaderBytes + nameLen + extraLen;
  met = {pos, 0, false};
  if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu) return Member::kVariant;  // ZIP64 sizes
  const bool encrypted = flags & 0x01;
  if (flags & 0x08) {
    // The sizes follow the data: find where the data ends by decoding it.
    if (method != 8 || encrypted) return Member::kVariant;
    const Inflated in = InflateMember(f, data, f.limit() > data ? f.limit() - data : 0, maxOut);
    if (in.end == FileBytes::kNoOffset) return Member::kBad;
    uint8_t d[16];
    const bool signed_ =
        f.read(in.end, d, 4) && std::string_view(reinterpret_cast<char*>(d), 4) == kDescriptor;
    const uint64_t fields = in.end + (signed_ ? 4 : 0);
    uint32_t dCrc = 0, dCsize = 0, dUsize = 0;
    if (!f.le32(fields, dCrc) || !f.le32(fields + 4, dCsize) || !f.le32(fields + 8, dUsize))
      return Member::kBad;
    if (dCrc != in.crc || dCsize != static_cast<uint32_t>(in.end - data) ||
        dUsize != static_cast<uint32_t>(in.size))
      return Member::kBad;
    next = fields + 12;
    met = {pos, in.crc, true};
    return Member::kGood;
  }
  next = data + csize;
  if (encrypted || (method != 0 && method != 8)) return Member::kUnchecked;
  // In the sweep a member is followed by its sizes: a file cut by a gap loses the next header
  // there. Its data is decoded and its CRC compared when a join is checked.
  // A member of the first piece that the contiguous read checked is not decoded again.
  if (!f.checkingLayout() || f.checkedBefore(next)) {
    if (next > f.limit()) return Member::kBad;  // the data is not all there
    met = {pos, crc, true};
    return Member::kGood;
  }
  // The next record must begin where the sizes say before the data is decoded: a wrong piece
  // is mostly told by that alone, at the cost of two bytes.
  uint8_t tag[2];
  if (!f.read(next, tag, 2) || tag[0] != 'P' || tag[1] != 'K') return Member::kBad;
  if (method == 0) {
    uint32_t got = 0;
    if (csize != usize || !StoredCrc(f, data, csize, got) || got != crc) return Member::kBad;
  } else {
    const Inflated in = InflateMember(f, data, csize, std::min<uint64_t>(maxOut, usize));
    if (in.end != next || in.crc != crc || in.size != usize) return Member::kBad;
  }
  met = {pos, crc, true};
  return Member::kGood;
}

// The archive walked record by record: local headers with their data (each member checked
// against its CRC), the central directory, whose entries must point at the local headers met
// (with the same CRCs), and its end record with the comment. Once a member has held up, the
// first member that fails, or a record that is not where one must be, breaks the archive there;
// a break before that, or a record of a form the walk does not follow, gives kUnknown (the
// end-record search takes over).
Walk WalkZipRecords(FileBytes& f, uint64_t maximum) {
  uint64_t pos = 0;
  bool central = false;
  std::vector<MetMember> members;
  uint64_t good = 0, centrals = 0;
  // A break is never told past the data there is (a size may point anywhere).
  auto broken = [&](uint64_t at) { return good ? Broken(std::min(at, f.limit())) : Unknown(); };
  for (uint32_t n = 0; n < 3 * kZipMaxEntries; ++n) {
    uint8_t sig[4];
    if (!f.read(pos, sig, 4)) return broken(pos);
    const std::string_view tag(reinterpret_cast<char*>(sig), 4);
    if (tag == kLocalHeader && !central) {
      MetMember met;
      uint64_t next = 0;
      switch (CheckMember(f, pos, maximum, next, met)) {
        case Member::kVariant: return Unknown();
        case Member::kBad: return broken(pos);
        case Member::kGood: ++good; break;
        case Member::kUnchecked: break;
      }
      members.push_back(met);
      pos = next;
      continue;
    }
    if (tag == kCentralHeader) {
      central = true;
      uint32_t crc = 0, nameLen = 0, extraLen = 0, commentLen = 0, local = 0;
      if (!f.le32(pos + 16, crc) || !f.le16(pos + 28, nameLen) || !f.le16(pos + 30, extraLen) ||
          !f.le16(pos + 32, commentLen) || !f.le32(pos + 42, local))
        return broken(pos);
      // The local headers were met in order of their offsets.
      if (local != 0xFFFFFFFFu) {
        auto it = std::lower_bound(members.begin(), members.end(), uint64_t{local},
                                   [](const MetMember& m, uint64_t at) { return m.at < at; });
        if (it == members.end() || it->at != local || (it->checked && it->crc != crc))
          return broken(pos);
      }
      ++centrals;
      pos += kCentralHeaderBytes + nameLen + extraLen + commentLen;
      continue;
    }
    if (tag == kZip64End) {
      uint64_t size = 0;
      if (!f.le64(pos + 4, size) || size > f.limit()) return Unknown();
      pos += 12 + size;
      continue;
    }
    if (tag == kZip64Locator) {
      pos += kZip64LocatorBytes;
      continue;
    }
    if (tag == kEocd) {
      uint32_t comment = 0, entries = 0;
      if (!EocdBelongs(f, pos) || !f.le16(pos + 10, entries) || !f.le16(pos + 20, comment))
        return broken(pos);
      if (entries != 0xFFFF && entries != (centrals & 0xFFFF)) return broken(pos);
      const uint64_t end = pos + kEocdBytes + comment;
      return end <= f.limit() ? Ended(end) : Broken(std::min(pos + kEocdBytes, f.limit()));
    }
    return broken(pos);
  }
  return Unknown();
}

bool ZeroPage(FileBytes& f, uint64_t at, uint64_t page) {
  for (uint64_t done = 0; done < page;) {
    const Bytes v = f.view(at + done, static_cast<size_t>(page - done));
    if (v.empty()) return false;
    if (std::any_of(v.begin(), v.end(), [](uint8_t b) { return b != 0; })) return false;
    done += v.size();
  }
  return true;
}

// A b-tree page read whole: its header and cells checked against the page's size.
enum class Page { kNot, kHeaderOnly, kCellsChecked };

// A SQLite variable-length integer at p[i] (at most nine bytes, before `end`); false when it
// runs past `end`.
bool Varint(const uint8_t* p, size_t& i, size_t end, uint64_t& v) {
  v = 0;
  for (int n = 0; n < 9; ++n) {
    if (i >= end) return false;
    const uint8_t b = p[i++];
    if (n == 8) {
      v = v << 8 | b;
      return true;
    }
    v = v << 7 | (b & 0x7F);
    if (!(b & 0x80)) return true;
  }
  return true;
}

// Whether a record (its header of serial types, then their values) of `payload` bytes, whose
// first `local` bytes lie at p[i], is one: the header within them, and the values' sizes adding
// up to the payload when all of it is local.
bool RecordHolds(const uint8_t* p, size_t i, uint64_t local, uint64_t payload) {
  const size_t end = i + static_cast<size_t>(local);
  const size_t start = i;
  uint64_t header = 0;
  if (!Varint(p, i, end, header) || header < i - start || header > local) return false;
  uint64_t values = 0;
  const size_t headerEnd = start + static_cast<size_t>(header);
  while (i < headerEnd) {
    uint64_t type = 0;
    if (!Varint(p, i, headerEnd, type)) return false;
    static constexpr uint8_t kSizes[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type == 10 || type == 11) return false;
    values += type < 10 ? kSizes[type] : (type - 12 - (type & 1)) / 2;
    if (values > payload) return false;
  }
  return i == headerEnd && (local < payload || header + values == payload);
}

// Whether the b-tree page at `at` (of `page` bytes, `usable` of them for the tree; its header at
// `headerAt`) is one: its type byte and the offsets it holds within the page, and each of its
// cells within the page with its record well formed.
Page BtreePage(FileBytes& f, uint64_t at, uint64_t page, uint64_t headerAt, uint64_t usable,
               uint64_t pages) {
  uint8_t h[8];
  if (!f.read(at + headerAt, h, sizeof h)) return Page::kNot;
  if (h[0] != 2 && h[0] != 5 && h[0] != 10 && h[0] != 13) return Page::kNot;
  const uint64_t freeblock = uint64_t{h[1]} << 8 | h[2];
  const uint64_t cells = uint64_t{h[3]} << 8 | h[4];
  uint64_t content = uint64_t{h[5]} << 8 | h[6];
  if (content == 0) content = 65536;
  const bool interior = h[0] == 2 || h[0] == 5;
  const uint64_t header = headerAt + (interior ? 12 : 8);
  if (!(freeblock < page && header + 2 * cells <= page && content <= page &&
        (cells == 0 || content >= header + 2 * cells) && h[7] <= 60))
    return Page::kNot;
  if (cells == 0 || usable < 480 || usable > page) return Page::kHeaderOnly;
  std::vector<uint8_t> p;
  p.reserve(static_cast<size_t>(page));
  while (p.size() < page) {
    const Bytes v = f.view(at + p.size(), static_cast<size_t>(page - p.size()));
    if (v.empty()) return Page::kHeaderOnly;
    p.insert(p.end(), v.begin(), v.end());
  }
  const bool table = h[0] == 5 || h[0] == 13;
  // The most of a payload kept in the page; the rest goes to overflow pages.
  const uint64_t most = table ? usable - 35 : (usable - 12) * 64 / 255 - 23;
  const uint64_t least = (usable - 12) * 32 / 255 - 23;
  for (uint64_t c = 0; c < cells; ++c) {
    const size_t ptr = static_cast<size_t>(header + 2 * c);
    size_t i = static_cast<size_t>(uint64_t{p[ptr]} << 8 | p[ptr + 1]);
    if (i < content || i >= usable) return Page::kNot;
    const size_t end = static_cast<size_t>(usable);
    if (interior) {
      if (i + 4 > end) return Page::kNot;
      const uint64_t child = uint64_t{p[i]} << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3];
      if (child == 0 || child > pages) return Page::kNot;
      i += 4;
    }
    uint64_t payload = 0, key = 0;
    if (h[0] == 5) {
      if (!Varint(p.data(), i, end, key)) return Page::kNot;
      continue;  // a table's inner cell holds no record
    }
    if (!Varint(p.data(), i, end, payload)) return Page::kNot;
    if (table && !Varint(p.data(), i, end, key)) return Page::kNot;
    uint64_t local = payload;
    if (payload > most) {
      const uint64_t k = least + (payload - least) % (usable - 4);
      local = k <= most ? k : least;
    }
    const uint64_t spill = local < payload ? 4 : 0;
    if (i + local + spill > end) return Page::kNot;
    if (spill) {
      const size_t o = i + static_cast<size_t>(local);
      const uint64_t next = uint64_t{p[o]} << 24 | p[o + 1] << 16 | p[o + 2] << 8 | p[o + 3];
      if (next == 0 || next > pages) return Page::kNot;
    }
    if (payload == 0 || !RecordHolds(p.data(), i, local, payload)) return Page::kNot;
  }
  return Page::kCellsChecked;
}

}  // namespace

Walk WalkSqlite(CarveContext& ctx, Bytes s, uint64_t maximum) {
  constexpr size_t kPageSize = 16, kReserved = 20, kChangeCounter = 24, kPageCount = 28,
                   kFreeTrunk = 32, kFreeCount = 36, kLargestRoot = 52, kValidFor = 92;
  constexpr uint64_t kHeaderBytes = 100;
  if (s.size() < kHeaderBytes) return Unknown();
  uint64_t page = be16(s, kPageSize);
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return Broken(0);
  const uint64_t pages = be32(s, kPageCount);
  // The page count in the header is kept only by writers that also copy the change counter
  // into "version valid for"; older files need the scan.
  if (pages == 0 || be32(s, kValidFor) != be32(s, kChangeCounter)) return Unknown();
  FileBytes f(ctx, maximum);
  const uint64_t length = page * pages;
  // A break is never told past the data there is.
  auto broken = [&](uint64_t at) { return Broken(std::min(at, f.limit() / page * page)); };
  // The freelist's pages hold old data of any form: they are known from its trunk pages. Only
  // pages the data can hold are kept (the count in the header may be anything).
  const uint64_t held = std::min<uint64_t>(pages, f.limit() / page + 1);
  std::vector<bool> free(held + 1, false);
  uint64_t trunk = be32(s, kFreeTrunk);
  for (uint64_t n = 0, count = be32(s, kFreeCount); trunk && n <= count; ++n) {
    if (trunk > held || free[trunk]) break;
    free[trunk] = true;
    uint32_t next = 0, leaves = 0;
    if (!f.be32((trunk - 1) * page, next) || !f.be32((trunk - 1) * page + 4, leaves) ||
        leaves > page / 4 - 2)
      return broken((trunk - 1) * page);
    for (uint32_t i = 0; i < leaves; ++i) {
      uint32_t leaf = 0;
      if (!f.be32((trunk - 1) * page + 8 + 4 * i, leaf) || leaf == 0 || leaf > pages)
        return broken((trunk - 1) * page);
      if (leaf <= held) free[leaf] = true;
    }
    trunk = next;
  }
  // Every other page is a b-tree page, an overflow page (its first four bytes the next
  // overflow page, or 0) or, in a file that vacuums itself, a pointer-map page (entries of
  // types 1 to 5). A page that is none of these is not this database's.
  const bool pointerMaps = be32(s, kLargestRoot) != 0;
  const uint64_t usable = page - s[kReserved];
  if (BtreePage(f, 0, page, kHeaderBytes, usable, pages) == Page::kNot) return Broken(0);
  // Whether the last page held up to its end: a b-tree page whose cells, which lie at its end,
  // were checked. Of any other page only the first bytes are (an overflow page's link): where
  // the next one is not this database's, the data may have stopped being its own inside it.
  bool lastWhole = true;
  for (uint64_t n = 2; n <= pages; ++n) {
    const uint64_t at = (n - 1) * page;
    if (at >= f.limit()) return broken(at);
    if (free[n]) {
      lastWhole = false;
      continue;
    }
    const Page kind = BtreePage(f, at, page, 0, usable, pages);
    if (kind != Page::kNot) {
      lastWhole = kind == Page::kCellsChecked;
      continue;
    }
    uint32_t next = 0;
    uint8_t type = 0;
    // An overflow page of nothing but zeros is rather a sector never written.
    if ((f.be32(at, next) && next <= pages && (next != 0 || !ZeroPage(f, at, page))) ||
        (pointerMaps && f.u8(at, type) && type >= 1 && type <= 5)) {
      lastWhole = false;
      continue;
    }
    return broken(lastWhole || n == 2 ? at : at - page);
  }
  return length <= f.limit() ? Ended(length) : broken(f.limit());
}

// How far a PDF's body holds up as its own, object by object from its header: each object
// "num gen obj", a stream in it running its /Length (when the length is given there) to its
// "endstream", and its "endobj". The answer is the start of the first object that does not
// hold (or the end of the last one where the data ends or the body gives way to its
// cross-reference section): the bytes before it are the file's as far as its structure tells.
uint64_t PdfObjectsReach(FileBytes& f) {
  constexpr uint64_t kObjectLook = 256 * 1024;  // how far an object's end is sought
  constexpr int kMostObjects = 1 << 20;
  // `needle` in [from, to) and within the data, or kNoOffset.
  auto find = [&f](uint64_t from, uint64_t to, std::string_view needle) {
    to = std::min(to, f.limit());
    const uint64_t p = FindInFile(f, from, to, needle);
    return p < to ? p : FileBytes::kNoOffset;
  };
  uint64_t at = 0;
  // Past the header line and the comment that follows it.
  for (int lines = 0; lines < 2; ++lines) {
    const uint64_t nl = find(at, at + 1024, "\n");
    if (nl == FileBytes::kNoOffset) return at;
    at = nl + 1;
    uint8_t c = 0;
    if (!f.u8(at, c) || c != '%') break;
  }
  uint64_t held = at;
  for (int n = 0; n < kMostObjects; ++n) {
    uint8_t c = 0;
    for (int k = 0; k < 4096 && f.u8(at, c) && (IsPdfSpace(c) || c == '%'); ++k) {
      if (c == '%') {  // a comment, to its line end
        const uint64_t nl = find(at, at + 1024, "\n");
        if (nl == FileBytes::kNoOffset) return held;
        at = nl;
      }
      ++at;
    }
    if (!f.u8(at, c)) return held;  // the data ends here
    if (!std::isdigit(c)) {
      // The body gives way to its cross-reference section (or to what is not PDF).
      uint8_t b[9];
      const bool structure =
          f.read(at, b, 4) && (std::string_view(reinterpret_cast<char*>(b), 4) == "xref" ||
                               std::string_view(reinterpret_cast<char*>(b), 4) == "trai" ||
                               std::string_view(reinterpret_cast<char*>(b), 4) == "star");
      return structure ? at : held;
    }
    uint64_t num = 0, gen = 0, p = at;
    if (!PdfNumber(f, p, num) || !PdfNumber(f, p, gen) || !ObjectAt(f, at, num, gen)) return held;
    const uint64_t endobj = find(at, at + kObjectLook, "endobj");
    if (endobj == FileBytes::kNoOffset) return held;
    const uint64_t stream = find(at, endobj, "stream");
    uint64_t next = endobj;
    if (stream != FileBytes::kNoOffset) {
      // The length given in the object's dictionary, when it is a number: the stream's data
      // runs that far and "endstream" follows (the search for it alone would pass over
      // another file's bytes).
      uint64_t len = 0, q = find(at, stream, "/Length");
      bool direct = false;
      if (q != FileBytes::kNoOffset) {
        q += 7;
        uint64_t r = q, second = 0;
        direct = PdfNumber(f, r, len);
        // "/Length 12 0 R": a reference, not the length.
        uint64_t r2 = r;
        if (direct && PdfNumber(f, r2, second)) {
          uint8_t k = 0;
          while (f.u8(r2, k) && IsPdfSpace(k)) ++r2;
          if (f.u8(r2, k) && k == 'R') direct = false;
        }
      }
      if (direct) {
        uint64_t data = stream + 6;
        if (f.u8(data, c) && c == '\r') ++data;
        if (f.u8(data, c) && c == '\n') ++data;
        uint64_t after = data + len;
        for (int k = 0; k < 4 && f.u8(after, c) && IsPdfSpace(c); ++k) ++after;
        uint8_t b[9];
        if (!f.read(after, b, 9) || std::string_view(reinterpret_cast<char*>(b), 9) != "endstream")
          return held;
        next = find(after + 9, after + 9 + 64, "endobj");
        if (next == FileBytes::kNoOffset) return held;
      }
    }
    at = next + 6;
    held = at;
  }
  return held;
}

Walk WalkPdf(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  BoundaryWatch watch(ctx, f);
  uint64_t from = 0, lastEnd = 0, lastEof = 0;
  uint64_t boundary = FileBytes::kNoOffset;  // where another file's header ended the search
  for (;;) {
    uint64_t cut = 0;
    const uint64_t p = FindBeforeBoundary(f, watch, from, "%%EOF", cut);
    boundary = cut;
    if (cut != FileBytes::kNoOffset || p == FileBytes::kNoOffset) break;
    uint64_t end = p + 5;
    uint8_t c = 0;
    if (f.u8(end, c) && c == '\r') ++end;
    if (f.u8(end, c) && c == '\n') ++end;
    lastEnd = end;
    lastEof = p;
    if (!UpdateFollows(f, end)) break;
    from = end;
  }
  // No end in all the data there is, or before another file's header: the file was cut
  // before it (a PDF ends with its "%%EOF"), where its objects stop holding up. (A header
  // that the objects run past is a picture inside this file: the rule's own measure decides
  // then.)
  if (!lastEnd) {
    if (f.stopped()) return Unknown();
    const uint64_t reach = PdfObjectsReach(f);
    if (reach == 0 || (boundary != FileBytes::kNoOffset && reach >= boundary)) return Unknown();
    return Broken(reach);
  }
  // The cross-reference tables say where each object starts: objects that are not there
  // were written over, or the file lies in pieces and this is not the next one.
  uint64_t xref = 0, broken = 0;
  if (!StartXref(f, lastEof, xref) || xref == 0) return Ended(lastEnd);
  switch (CheckXref(f, xref, lastEof, broken)) {
    case Xref::kConsistent:
    case Xref::kNotFollowed: return Ended(lastEnd);
    case Xref::kBroken: break;
  }
  return Broken(broken);
}

Walk WalkZip(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  const Walk records = WalkZipRecords(f, maximum);
  if (records.end != WalkEnd::kUnknown || f.stopped()) return records;
  // Records the walk cannot follow: search for the end record that belongs to the archive,
  // as far as the next file.
  BoundaryWatch watch(ctx, f);
  for (uint64_t from = 0;;) {
    uint64_t cut = 0;
    const uint64_t p = FindBeforeBoundary(f, watch, from, kEocd, cut);
    if (cut != FileBytes::kNoOffset || p == FileBytes::kNoOffset) return Unknown();
    uint32_t comment = 0;
    if (EocdBelongs(f, p) && f.le16(p + 20, comment)) {
      const uint64_t end = p + kEocdBytes + comment;
      return end <= f.limit() ? Ended(end) : Broken(p + kEocdBytes);
    }
    from = p + 1;
  }
}

Walk WalkGzip(CarveContext& ctx, Bytes, uint64_t maximum) {
  constexpr int kGzipWindow = 16 + MAX_WBITS;
  FileBytes f(ctx, maximum);
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) return Unknown();
  std::vector<uint8_t> out(kInflateOutBytes);
  uint64_t pos = 0;      // file offset of the next input byte
  uint64_t memberAt = 0; // where the current member started
  Walk result = Broken(0);
  for (;;) {
    const Bytes in = f.view(pos, FileBytes::kWindowBytes);
    if (in.empty()) {
      result = Broken(memberAt);  // the data ends inside a member
      break;
    }
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (z.avail_in > 0 && rc == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
    }
    pos += in.size() - z.avail_in;
    if (rc == Z_STREAM_END) {
      // Members may follow one another (gzip -c a b > ab.gz); each must be whole.
      uint8_t next[3];
      if (f.read(pos, next, 3) && next[0] == 0x1F && next[1] == 0x8B && next[2] == 8) {
        memberAt = pos;
        inflateReset(&z);
        continue;
      }
      result = Ended(pos);
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result = Broken(memberAt);
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

Walk Walk7z(CarveContext& ctx, Bytes s, uint64_t maximum) {
  constexpr size_t kStartCrc = 8, kNextOffset = 12, kNextSize = 20, kNextCrc = 28;
  constexpr uint64_t kStartHeaderBytes = 32;
  if (s.size() < kStartHeaderBytes) return Unknown();
  if (crc32(0, s.data() + kNextOffset, 20) != le32(s, kStartCrc)) return Broken(0);
  const uint64_t offset = le64(s, kNextOffset), size = le64(s, kNextSize);
  FileBytes f(ctx, maximum);
  if (offset > f.limit() || size > f.limit() - offset ||
      kStartHeaderBytes + offset + size > f.limit())
    return Broken(std::min(f.limit(), kStartHeaderBytes + offset));
  // The header's own CRC tells a whole archive from one whose end was overwritten.
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint64_t at = kStartHeaderBytes + offset, left = size; left > 0;) {
    const Bytes v = f.view(at, static_cast<size_t>(std::min<uint64_t>(left, FileBytes::kWindowBytes)));
    if (v.empty()) return Broken(kStartHeaderBytes + offset);
    crc = crc32(crc, v.data(), static_cast<uInt>(v.size()));
    at += v.size();
    left -= v.size();
  }
  if (crc != le32(s, kNextCrc)) return Broken(kStartHeaderBytes + offset);
  return Ended(kStartHeaderBytes + offset + size);
}

uint64_t MeasureByWalk(CarveContext& ctx, Bytes first, uint64_t maximum, WalkFn walk,
                       uint64_t (*fallback)(CarveContext&, Bytes, uint64_t)) {
  Walk w = walk(ctx, first, maximum);
  ctx.currentSector = ctx.startSector;
  // Never more than the source holds from the file's start, nor than the type's maximum.
  if (ctx.source && ctx.sectorSize) {
    const uint64_t sourceBytes = ctx.source->totalSectors() * ctx.source->deviceSectorSize();
    const uint64_t base = ctx.startSector * ctx.sectorSize;
    w.length = std::min({w.length, maximum, sourceBytes > base ? sourceBytes - base : 0});
  }
  if (ctx.lastProgressAnswer != 0) return w.length;  // stopped: what was reached so far
  switch (w.end) {
    case WalkEnd::kEnd:
      return w.length;
    case WalkEnd::kBroken:
      ctx.carveBroken = true;
      return w.length;
    case WalkEnd::kUnknown:
      break;
  }
  return fallback(ctx, first, maximum);
}

}  // namespace kestrune::carving
