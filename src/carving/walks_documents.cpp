// Structure walks of documents, databases and archives: SQLite pages, PDF updates, the ZIP
// central directory, the gzip deflate stream and the 7z start header.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "carving/byte_search.h"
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

// The end of the raw deflate stream that starts at `at`, or kNoOffset when it does not decode.
uint64_t DeflateEnd(FileBytes& f, uint64_t at) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return FileBytes::kNoOffset;
  std::vector<uint8_t> out(kInflateOutBytes);
  uint64_t pos = at, end = FileBytes::kNoOffset;
  for (;;) {
    const Bytes in = f.view(pos, FileBytes::kWindowBytes);
    if (in.empty()) break;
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
      end = pos;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  return end;
}

// The archive walked record by record: local headers with their data (skipped by the sizes
// they state, or decoded when a data descriptor follows instead), the central directory and
// its end record with the comment. kUnknown when a record is of a form the walk does not
// follow (the end-record search takes over).
Walk WalkZipRecords(FileBytes& f) {
  uint64_t pos = 0;
  bool central = false;
  for (uint32_t n = 0; n < 3 * kZipMaxEntries; ++n) {
    uint8_t sig[4];
    if (!f.read(pos, sig, 4)) return Unknown();
    const std::string_view tag(reinterpret_cast<char*>(sig), 4);
    if (tag == kLocalHeader && !central) {
      uint32_t flags = 0, method = 0, csize = 0, nameLen = 0, extraLen = 0;
      if (!f.le16(pos + 6, flags) || !f.le16(pos + 8, method) || !f.le32(pos + 18, csize) ||
          !f.le16(pos + 26, nameLen) || !f.le16(pos + 28, extraLen))
        return Unknown();
      const uint64_t data = pos + kLocalHeaderBytes + nameLen + extraLen;
      if (csize == 0xFFFFFFFFu) return Unknown();  // ZIP64 sizes in the extra field
      if (flags & 0x08) {
        // The sizes follow the data: find where the data ends by decoding it.
        if (method != 8) return Unknown();
        const uint64_t end = DeflateEnd(f, data);
        if (end == FileBytes::kNoOffset) return Unknown();
        uint8_t d[4];
        const bool signed_ = f.read(end, d, 4) &&
                             std::string_view(reinterpret_cast<char*>(d), 4) == kDescriptor;
        pos = end + (signed_ ? 16 : 12);
      } else {
        pos = data + csize;
      }
      continue;
    }
    if (tag == kCentralHeader) {
      central = true;
      uint32_t nameLen = 0, extraLen = 0, commentLen = 0;
      if (!f.le16(pos + 28, nameLen) || !f.le16(pos + 30, extraLen) || !f.le16(pos + 32, commentLen))
        return Unknown();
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
      uint32_t comment = 0;
      if (!EocdBelongs(f, pos) || !f.le16(pos + 20, comment)) return Unknown();
      const uint64_t end = pos + kEocdBytes + comment;
      return end <= f.limit() ? Ended(end) : Broken(pos + kEocdBytes);
    }
    return Unknown();
  }
  return Unknown();
}

}  // namespace

Walk WalkSqlite(CarveContext& ctx, Bytes s, uint64_t maximum) {
  constexpr size_t kPageSize = 16, kChangeCounter = 24, kPageCount = 28, kValidFor = 92;
  if (s.size() < 100) return Unknown();
  uint64_t page = be16(s, kPageSize);
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return Broken(0);
  const uint64_t pages = be32(s, kPageCount);
  // The page count in the header is kept only by writers that also copy the change counter
  // into "version valid for"; older files need the scan.
  if (pages == 0 || be32(s, kValidFor) != be32(s, kChangeCounter)) return Unknown();
  FileBytes f(ctx, maximum);
  const uint64_t length = page * pages;
  return length <= f.limit() ? Ended(length) : Broken(f.limit());
}

Walk WalkPdf(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  BoundaryWatch watch(ctx, f);
  uint64_t from = 0, lastEnd = 0;
  for (;;) {
    uint64_t cut = 0;
    const uint64_t p = FindBeforeBoundary(f, watch, from, "%%EOF", cut);
    if (cut != FileBytes::kNoOffset || p == FileBytes::kNoOffset)
      return lastEnd ? Ended(lastEnd) : Unknown();
    uint64_t end = p + 5;
    uint8_t c = 0;
    if (f.u8(end, c) && c == '\r') ++end;
    if (f.u8(end, c) && c == '\n') ++end;
    lastEnd = end;
    if (!UpdateFollows(f, end)) return Ended(end);
    from = end;
  }
}

Walk WalkZip(CarveContext& ctx, Bytes, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  const Walk records = WalkZipRecords(f);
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
