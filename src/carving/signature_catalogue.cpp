// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/signature_catalogue.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "carving/byte_search.h"
#include "carving/measure_ahead.h"
#include "carving/mpeg_audio_frames.h"
#include "carving/text_carving.h"
#include "carving/walks.h"
#include "carving/types.h"
#include "core/result_codes.h"
#include "core/text.h"

namespace kestrune {
namespace {

using namespace carving;

constexpr LengthRule kNoRule{};
constexpr LengthRule Plain(uint64_t maximum) { return {MeasurePlain, maximum}; }

// A rule that walks the format's structure to its end, and falls back to the scan `F` when
// the walk cannot tell.
template <WalkFn W, MeasureFn F>
uint64_t Walked(CarveContext& ctx, Bytes first, uint64_t maximum) {
  return MeasureByWalk(ctx, first, maximum, W, F);
}
template <WalkFn W>
constexpr LengthRule WalkedPlain(uint64_t maximum) {
  return {Walked<W, MeasurePlain>, maximum};
}

constexpr LengthRule kMpeg{Walked<WalkMpegProgram, MeasureMpeg>, 6 * kGiB};
constexpr LengthRule kMp4{Walked<WalkIsoMedia, MeasureMp4>, 6 * kGiB};
constexpr LengthRule kRealMedia{MeasureRealMedia, 6 * kGiB};
constexpr LengthRule kAsf{MeasureAsf, 256 * kMiB};
constexpr LengthRule kSwf{MeasureSwf, 256 * kMiB};
// The RIFF size is a 32-bit count of the bytes after its own 8.
constexpr uint64_t kRiffMaximum = 4 * kGiB + 8;
constexpr LengthRule kAvi{Walked<WalkRiff, MeasureRiffAvi>, kRiffMaximum};
constexpr LengthRule kWav{Walked<WalkRiff, MeasureRiffWav>, kRiffMaximum};
constexpr LengthRule kTs{MeasureTs, 64 * kGiB};
constexpr LengthRule kMp3{Walked<WalkMp3, MeasureMp3>, 2 * kGiB};
constexpr LengthRule kMidi{MeasureMidi, 8 * kMiB};
constexpr LengthRule kApe{MeasureApe, 2 * kGiB};
constexpr LengthRule kGif{Walked<WalkGif, MeasureGif>, 128 * kMiB};
constexpr LengthRule kBmp{MeasureBmp, 128 * kMiB};
constexpr LengthRule kJpeg{Walked<WalkJpeg, MeasureJpeg>, 128 * kMiB};
constexpr LengthRule kPng{Walked<WalkPng, MeasurePng>, 128 * kMiB};
constexpr LengthRule kIco{MeasureIco, 0};
constexpr LengthRule kOle{MeasureOle, 0x7FFFFFF};
constexpr LengthRule kOfficeZip{Walked<WalkZip, MeasureZip>, 0x7FFFFFF};
constexpr LengthRule kPdf{Walked<WalkPdf, MeasurePdf>, 1 * kGiB};
constexpr LengthRule k7z{Walked<Walk7z, Measure7z>, 4 * kGiB};
constexpr LengthRule kZip{Walked<WalkZip, MeasureZip>, 4 * kGiB};
constexpr LengthRule kRar{MeasureRar, 4 * kGiB};
constexpr LengthRule kCab{MeasureCab, 1 * kGiB};
constexpr LengthRule kTrueType{MeasureTrueType, 0};
constexpr LengthRule kMp3Frames{MeasureMp3Frames, 2 * kGiB};

// The catalogue, in its fixed order: where several detectors accept a sector, the earlier
// row decides its type.
constexpr std::array<SignatureEntry, kCatalogueRows + 1> kRows{{
    {"mpeg", kTypeMpeg, DetectMpeg, kMpeg},
    {"mpg", kTypeMpeg, DetectMpeg, kMpeg},
    {"vob", kTypeMpeg, DetectMpeg, kMpeg},
    {"mp4", kTypeMp4, DetectMp4, kMp4},
    {"rmvb", kTypeRealMedia, DetectRealMedia, kRealMedia},
    {"rm", kTypeRealMedia, DetectRealMedia, kRealMedia},
    {"wmv", kTypeAsf, DetectAsf, kAsf},
    {"asf", kTypeAsf, DetectAsf, kAsf},
    {"wma", kTypeAsf, DetectAsf, kAsf},
    {"swf", kTypeSwf, DetectSwf, kSwf},
    {"avi", kTypeAvi, DetectAvi, kAvi},
    {"flv", kTypeFlv, DetectFlv, WalkedPlain<WalkFlv>(6 * kGiB)},
    {"3gp", kType3gp, Detect3gp, WalkedPlain<WalkIsoMedia>(6 * kGiB)},
    {"mkv", kTypeMkv, DetectMkv, WalkedPlain<WalkMatroska>(64 * kGiB)},
    {"ts", kTypeTs, DetectTs, kTs},
    {"mts", kTypeMts, DetectMts, Plain(6 * kGiB)},
    {"mxf", kTypeMxf, DetectMxf, Plain(6 * kGiB)},
    {"mp3", kTypeMp3, DetectMp3, kMp3},
    {"mid", kTypeMidi, DetectMidi, kMidi},
    {"ape", kTypeApe, DetectApe, kApe},
    {"wav", kTypeWav, DetectWav, kWav},
    {"mov", kTypeMov, DetectMov, WalkedPlain<WalkIsoMedia>(6 * kGiB)},
    {"mp2", kTypeMp2, DetectMp2, Plain(256 * kMiB)},
    {"mmf", kTypeMmf, DetectMmf, Plain(256 * kMiB)},
    {"fla", kTypeFla, DetectFla, Plain(256 * kMiB)},
    {"gif", kTypeGif, DetectGif, kGif},
    {"bmp", kTypeBmp, DetectBmp, kBmp},
    {"dib", kTypeBmp, DetectBmp, kBmp},
    {"jpg", kTypeJpeg, DetectJpeg, kJpeg},
    {"jpeg", kTypeJpeg, DetectJpeg, kJpeg},
    {"jpe", kTypeJpeg, DetectJpeg, kJpeg},
    {"jfif", kTypeJpeg, DetectJpeg, kJpeg},
    {"png", kTypePng, DetectPng, kPng},
    {"psd", kTypePsd, DetectPsd, WalkedPlain<WalkPsd>(128 * kMiB)},
    {"tif", kTypeTiff, DetectTiff, WalkedPlain<WalkTiff>(128 * kMiB)},
    {"tiff", kTypeTiff, DetectTiff, WalkedPlain<WalkTiff>(128 * kMiB)},
    {"ico", kTypeIco, DetectIco, kIco},
    {"doc", kTypeDoc, DetectOle, kOle},
    {"dot", kTypeDoc, DetectOle, kOle},
    {"wps", kTypeDoc, DetectOle, kOle},
    {"wpt", kTypeDoc, DetectOle, kOle},
    {"xls", kTypeXls, DetectOle, kOle},
    {"xlt", kTypeXls, DetectOle, kOle},
    {"xla", kTypeXls, DetectOle, kOle},
    {"et", kTypeXls, DetectOle, kOle},
    {"ett", kTypeXls, DetectOle, kOle},
    {"ppt", kTypePpt, DetectOle, kOle},
    {"pot", kTypePpt, DetectOle, kOle},
    {"pps", kTypePpt, DetectOle, kOle},
    {"dps", kTypePpt, DetectOle, kOle},
    {"dpt", kTypePpt, DetectOle, kOle},
    {"ole", kTypeOle, DetectOle, kOle},
    {"docx", kTypeDocx, DetectOoxml, kOfficeZip},
    {"docm", kTypeDocx, DetectOoxml, kOfficeZip},
    {"dotm", kTypeDocx, DetectOoxml, kOfficeZip},
    {"dotx", kTypeDocx, DetectOoxml, kOfficeZip},
    {"xlsx", kTypeXlsx, DetectOoxml, kOfficeZip},
    {"xlsb", kTypeXlsx, DetectOoxml, kOfficeZip},
    {"xlsm", kTypeXlsx, DetectOoxml, kOfficeZip},
    {"xlsx", kTypeXlsx, DetectOoxml, kOfficeZip},
    {"xlam", kTypeXlsx, DetectOoxml, kOfficeZip},
    {"xltx", kTypeXlsx, DetectOoxml, kOfficeZip},
    {"xltm", kTypeXlsx, DetectOoxml, kOfficeZip},
    {"pptx", kTypePptx, DetectOoxml, kOfficeZip},
    {"pptm", kTypePptx, DetectOoxml, kOfficeZip},
    {"potx", kTypePptx, DetectOoxml, kOfficeZip},
    {"potm", kTypePptx, DetectOoxml, kOfficeZip},
    {"ppsx", kTypePptx, DetectOoxml, kOfficeZip},
    {"ppsm", kTypePptx, DetectOoxml, kOfficeZip},
    {"mso07", kTypeMso07, DetectOoxml, kOfficeZip},
    {"pdf", kTypePdf, DetectPdf, kPdf},
    {"gz", kTypeGzip, DetectGzip, WalkedPlain<WalkGzip>(6 * kGiB)},
    {"gzip", kTypeGzip, DetectGzip, WalkedPlain<WalkGzip>(6 * kGiB)},
    {"7z", kType7z, Detect7z, k7z},
    {"zip", kTypeZip, DetectZip, kZip},
    {"rar", kTypeRar, DetectRar, kRar},
    {"cab", kTypeCab, DetectCab, kCab},
    {"exe", kTypeExe, DetectPe, kNoRule},
    {"dll", kTypeDll, DetectPe, kNoRule},
    {"sys", kTypeSys, DetectPe, kNoRule},
    {"gho", kTypeGhost, DetectGhost, kNoRule},
    {"db", kTypeSqlite, DetectSqlite, WalkedPlain<WalkSqlite>(4 * kGiB)},
    {"dbx", kTypeDbx, DetectDbx, Plain(2 * kGiB)},
    {"pst", kTypePst, DetectPst, Plain(2 * kGiB)},
    {"fla", kTypeFla, DetectFla, Plain(256 * kMiB)},
    {"ttf", kTypeTrueType, DetectTrueType, kTrueType},
    {"ico", kTypeIco, DetectIco, kIco},
    // Rows added after the fixed ones: their detectors run after those of the rows above
    // (an OpenDocument zip is told apart from a plain zip in CandidateType).
    {"otf", kTypeOpenType, DetectTrueType, kTrueType},
    {"mp3", kTypeMp3Frames, DetectMp3Frames, kMp3Frames},
    {"odt", kTypeOdt, DetectOpenDocument, kZip},
    {"ods", kTypeOds, DetectOpenDocument, kZip},
    {"odp", kTypeOdp, DetectOpenDocument, kZip},
    {"odg", kTypeOdg, DetectOpenDocument, kZip},
    {nullptr, kNoType, nullptr, kNoRule},
}};

// Which sectors a detector can possibly accept, so that a sector is offered only to the
// detectors that could answer for it. Most detectors fix the first byte; a few look only
// further in (an "ftyp" box at 4, the MTS packet at 8, a zip member name at 31).
enum Probe : uint8_t { kProbeNone = 0, kProbeFtyp = 1, kProbeMts = 2, kProbeContentTypes = 4 };

struct DetectorKeys {
  Detector detect;
  std::string_view firstBytes;
  uint8_t probes;
};

constexpr DetectorKeys kKeys[] = {
    {DetectMpeg, Pattern("\x00"), kProbeNone},
    {DetectMp4, "", kProbeFtyp},
    {DetectRealMedia, ".", kProbeNone},
    {DetectAsf, "\x30", kProbeNone},
    {DetectSwf, "CF", kProbeNone},
    {DetectAvi, "R", kProbeNone},
    {DetectFlv, "F", kProbeNone},
    {Detect3gp, "", kProbeFtyp},
    {DetectMkv, "\x1A", kProbeNone},
    {DetectTs, "\x47", kProbeNone},
    {DetectMts, "", kProbeMts},
    {DetectMxf, "\x06", kProbeNone},
    {DetectMp3, "I", kProbeNone},
    {DetectMp3Frames, "\xFF", kProbeNone},
    {DetectMidi, "M", kProbeNone},
    {DetectApe, "M", kProbeNone},
    {DetectWav, "R", kProbeNone},
    {DetectMov, "m", kProbeFtyp},
    {DetectMp2, "\xFF", kProbeNone},
    {DetectMmf, "M", kProbeNone},
    {DetectFla, "\xD0", kProbeNone},
    {DetectGif, "G", kProbeNone},
    {DetectBmp, "B", kProbeNone},
    {DetectJpeg, "\xFF", kProbeNone},
    {DetectPng, "\x89", kProbeNone},
    {DetectPsd, "8", kProbeNone},
    {DetectTiff, "MI", kProbeNone},
    {DetectIco, Pattern("\x00"), kProbeNone},
    {DetectOle, "\xD0", kProbeNone},
    {DetectOoxml, "P", kProbeContentTypes},
    {DetectPdf, "%", kProbeNone},
    {DetectGzip, "\x1F", kProbeNone},
    {Detect7z, "7", kProbeNone},
    {DetectOpenDocument, "P", kProbeNone},
    {DetectZip, "P", kProbeNone},
    {DetectRar, "R", kProbeNone},
    {DetectCab, "M", kProbeNone},
    {DetectPe, "M", kProbeNone},
    {DetectGhost, "\xFE", kProbeNone},
    {DetectSqlite, "S", kProbeNone},
    {DetectDbx, "\xCF", kProbeNone},
    {DetectPst, "!", kProbeNone},
    {DetectTrueType, Pattern("\x00Ot"), kProbeNone},
};

// The distinct detectors in order of their first row, with a bit mask of candidates per
// first byte and per probe. Walking the set bits in ascending order keeps the row order.
struct Dispatch {
  std::array<Detector, 64> detectors{};
  size_t count = 0;
  std::array<uint64_t, 256> byFirstByte{};
  uint64_t ftyp = 0, mts = 0, contentTypes = 0;

  Dispatch() {
    for (const SignatureEntry& row : kRows) {
      if (!row.detect) break;
      bool known = false;
      for (size_t i = 0; i < count; ++i) known = known || detectors[i] == row.detect;
      if (known) continue;
      const uint64_t bit = 1ull << count;
      detectors[count++] = row.detect;
      const DetectorKeys* keys = nullptr;
      for (const DetectorKeys& k : kKeys)
        if (k.detect == row.detect) keys = &k;
      if (!keys) {  // a detector without keys is offered every sector
        for (uint64_t& m : byFirstByte) m |= bit;
        continue;
      }
      for (char c : keys->firstBytes) byFirstByte[static_cast<uint8_t>(c)] |= bit;
      if (keys->probes & kProbeFtyp) ftyp |= bit;
      if (keys->probes & kProbeMts) mts |= bit;
      if (keys->probes & kProbeContentTypes) contentTypes |= bit;
    }
  }
};

const Dispatch& TheDispatch() {
  static const Dispatch d;
  return d;
}

}  // namespace

std::span<const SignatureEntry> Catalogue() { return kRows; }

int detectType(CarveContext& ctx, Bytes s) {
  if (s.empty()) return kNoType;
  const Dispatch& d = TheDispatch();
  uint64_t mask = d.byFirstByte[s[0]];
  // The probes compare whole words: this runs for every sector of a sweep.
  auto word32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
  };
  auto word64 = [&](size_t off) {
    uint64_t v;
    std::memcpy(&v, s.data() + off, 8);
    return v;
  };
  static const uint32_t kFtyp = [] {
    uint32_t v;
    std::memcpy(&v, "ftyp", 4);
    return v;
  }();
  static const uint64_t kMtsPat = [] {
    uint64_t v;
    std::memcpy(&v, "\x00\x00\xB0\x11\x00\x00\xC1\x00", 8);
    return v;
  }();
  if (s.size() >= 8 && word32(4) == kFtyp) mask |= d.ftyp;
  if (s.size() >= 16 && word64(8) == kMtsPat) mask |= d.mts;
  if (s.size() >= 50 && s[31] == '[' && std::memcmp(s.data() + 31, "[Content_Types].xml", 19) == 0)
    mask |= d.contentTypes;
  while (mask) {
    const int i = __builtin_ctzll(mask);
    const int t = d.detectors[static_cast<size_t>(i)](ctx, s);
    if (t != kNoType) return t;
    mask &= mask - 1;
  }
  return kNoType;
}

int detectTypeByRows(CarveContext& ctx, Bytes s) {
  if (s.empty()) return kNoType;
  for (const SignatureEntry& row : kRows) {
    if (!row.detect) break;
    const int t = row.detect(ctx, s);
    if (t != kNoType) return t;
  }
  return kNoType;
}

int CandidateType(CarveContext& ctx, Bytes sector) {
  const int type = detectType(ctx, sector);
  // Every compound file answers the Flash-authoring row first, which would carve Word, Excel
  // and PowerPoint files as .fla measured by a blind scan. Classify it instead, so that the
  // file gets its real extension and the compound-file rule measures it exactly.
  if (type == kTypeFla) {
    const int ole = DetectOle(ctx, sector);
    if (ole != kNoType) return ole;
  }
  // An OpenDocument file is a zip that names its kind in its first member: carved under the
  // document's own extension, not as an archive.
  if (type == kTypeZip) {
    const int document = DetectOpenDocument(ctx, sector);
    if (document != kNoType) return document;
  }
  return type;
}

const SignatureEntry* entryForType(int type) {
  for (const SignatureEntry& row : kRows) {
    if (!row.extension) break;
    if (row.typeId == type) return &row;
  }
  return nullptr;
}

int checkExtension(const uint8_t* sector, size_t length, std::string_view extension,
                   SectorReader& source, uint32_t sectorSize, uint64_t sectorNumber) {
  const SignatureEntry* row = nullptr;
  for (const SignatureEntry& r : kRows) {
    if (!r.extension) break;
    if (EqualsIgnoreCaseAscii(r.extension, extension)) {
      row = &r;
      break;
    }
  }
  if (!row) return 1;
  if (!sector) return 0;
  CarveContext ctx;
  ctx.sectorSize = sectorSize;
  ctx.source = &source;
  ctx.startSector = ctx.currentSector = sectorNumber;
  ctx.tsFollowUp = false;
  return row->detect(ctx, Bytes(sector, length)) == row->typeId ? 1 : 0;
}

namespace {

// A sector no signature claims may still start a text file, unless it lies inside a file
// whose length came from its header (its data may well be text).
int32_t CarveText(CarveContext& ctx, Bytes sector, const ClassifyRequest& request,
                  CarvedFile& out) {
  if (request.sectorNumber < ctx.coveredUntil || !IsTextStart(sector)) return kInvalidParameter;
  const TextKind kind = ClassifyText(sector);
  char name[48];
  std::snprintf(name, sizeof name, "%lld.%s", static_cast<long long>(request.sectorNumber),
                TextExtension(kind));
  out.type = kTypeText;
  out.name = name;
  out.intact = true;
  ctx.lastProgressAnswer = 0;
  ctx.currentSector = ctx.startSector;
  uint64_t length = 0;
  bool broken = false;
  if (ctx.measured && ctx.measured->take(request.sectorNumber, kTypeText, length, broken))
    out.length = length;
  else
    out.length = MeasureText(ctx, sector, kind, kTextMaximum);
  if (ctx.lastProgressAnswer == kCancelled) return kCancelled;
  return out.length ? kOk : kInvalidParameter;
}

}  // namespace

int32_t classifySector(CarveContext& ctx, Bytes sector, const ClassifyRequest& request,
                       CarvedFile& out) {
  ctx.sectorSize = request.sectorSize;
  ctx.source = request.source;
  ctx.startSector = ctx.currentSector = request.sectorNumber;
  ctx.scannedAtCarve = request.scanned;
  ctx.totalToScan = request.total;
  ctx.remainingSeconds = request.remainingSeconds;
  ctx.filesFound = request.filesFound;

  // The sweep may offer the rest of its chunk after the sector: the detectors and rules look
  // at the sector (a stream detector that checks every packet start in the bytes offered would
  // otherwise run into whatever follows a short file), and read on through the source.
  ctx.offered = sector;
  struct Forget {  // the sweep's bytes are not the context's to keep
    CarveContext& c;
    ~Forget() { c.offered = {}; }
  } forget{ctx};
  if (ctx.sectorSize && sector.size() > ctx.sectorSize) sector = sector.first(ctx.sectorSize);
  const int type = ctx.sectorSize ? CandidateType(ctx, sector) : kNoType;
  ctx.passedEmptySector();
  if (type == kNoType) return CarveText(ctx, sector, request, out);
  const SignatureEntry* row = entryForType(type);
  if (!row || !row->rule.measure) return kInvalidParameter;
  if (type != kTypeTs) ctx.tsFollowUp = false;
  if (type == kTypeMts) ctx.previousWasMts = true;

  char name[48];
  std::snprintf(name, sizeof name, "%lld.%s", static_cast<long long>(request.sectorNumber),
                row->extension);
  out.type = type;
  out.name = name;
  ctx.lastProgressAnswer = 0;
  ctx.carveBroken = false;
  ctx.currentSector = ctx.startSector;
  uint64_t length = 0;
  bool broken = false;
  if (ctx.measured && ctx.measured->take(request.sectorNumber, type, length, broken)) {
    ctx.carveBroken = broken;
    out.length = length;
  } else {
    out.length = row->rule.measure(ctx, sector, row->rule.maximum);
  }
  out.intact = !ctx.carveBroken;
  if (ctx.lastProgressAnswer == kCancelled) return kCancelled;
  // A structure broken before anything of it held up is not a file of this type.
  if (ctx.carveBroken && out.length == 0) return kInvalidParameter;
  if (LengthFromHeader(type) && ctx.sectorSize)
    ctx.coveredUntil = request.sectorNumber + (out.length + ctx.sectorSize - 1) / ctx.sectorSize;
  return kOk;
}

bool LengthFromHeader(int type) {
  switch (type) {
    case kTypeDoc: case kTypeOle: case kTypeXls: case kTypePpt: case kTypeWav: case kTypeAvi:
    case kTypeAsf: case kTypeSwf: case kTypeBmp: case kTypeCab: case kTypeTrueType:
    case kTypeIco:
    case kTypeOpenType: return true;
    default:
      return false;
  }
}

}  // namespace kestrune
