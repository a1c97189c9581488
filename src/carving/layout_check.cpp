// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/layout_check.h"

#include <algorithm>

#include "carving/signature_catalogue.h"
#include "carving/types.h"
#include "core/text.h"

namespace kestrune::carving {

// Judges a file layout by the format's own structure. CheckPlacedClusters turns a name into a
// catalogue type and a cluster list into byte runs, then hands both to CheckLayout. That sets up a
// CarveContext over the runs, reads the first bytes, calls the walk chosen by WalkForType and
// translates how the walk ended into a verdict. Bad input, a type without a walk or an unreadable
// start gives the default result, which is no verdict.
bool IsZipFamily(int type) {
  switch (type) {
    case kTypeZip:
    case kTypeDocx:
    case kTypeXlsx:
    case kTypePptx:
    case kTypeMso07:
    case kTypeOdt:
    case kTypeOds:
    case kTypeOdp:
    case kTypeOdg: return true;
    default: return false;
  }
}

WalkFn WalkForType(int type) {
  if (IsZipFamily(type)) return WalkZip;
  switch (type) {
    case kTypeJpeg: return WalkJpeg;
    case kTypePng: return WalkPng;
    case kTypeGif: return WalkGif;
    case kTypeTiff: return WalkTiff;
    case kTypePsd: return WalkPsd;
    case kType3gp:
    case kTypeMov:
    case kTypeMp4: return WalkIsoMedia;
    case kTypeMkv: return WalkMatroska;
    case kTypeFlv: return WalkFlv;
    case kTypeMpeg: return WalkMpegProgram;
    case kTypeMp3: return WalkMp3;
    case kTypeAvi:
    case kTypeWav: return WalkRiff;
    case kTypeSqlite: return WalkSqlite;
    case kTypePdf: return WalkPdf;
    case kTypeGzip: return WalkGzip;
    case kType7z: return Walk7z;
    default: return nullptr;
  }
}

// Only the part after the last dot counts, in lower case: "a.tar.GZ" is looked up as "gz", while
// "name" and "name." give kNoType.
int TypeForName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kNoType;
  const std::string ext = ToLowerAscii(name.substr(dot + 1));
  for (const SignatureEntry& e : Catalogue()) {
    // A row without an extension ends the search, and must do so before the comparison, which
    // cannot take a null pointer.
    if (!e.extension) break;
    if (ext == e.extension) return e.typeId;
  }
  return kNoType;
}

LayoutCheck CheckLayout(SectorReader& source, uint32_t sectorSize, int type,
                        const std::vector<StoredRun>& runs, ProgressCallback progress,
                        void* progressUser, uint64_t checkedBytes) {
  const WalkFn walk = WalkForType(type);
  const SignatureEntry* entry = entryForType(type);
  // Must come before the lines below: runs.front() needs a run, and the division needs a non-zero
  // sector size.
  if (!walk || !entry || runs.empty() || sectorSize == 0) return {};
  CarveContext ctx;
  ctx.sectorSize = sectorSize;
  ctx.source = &source;
  ctx.startSector = runs.front().offset / sectorSize;
  ctx.currentSector = ctx.startSector;
  ctx.progress = progress;
  ctx.progressUser = progressUser;
  ctx.layout = &runs;
  if (runs.size() > 1) ctx.layoutChecked = checkedBytes;
  uint64_t total = 0;
  for (const StoredRun& r : runs) total += r.length;
  // A rule maximum of 0 sets no limit. Runs of 8192 and 4096 bytes total 12288; a rule maximum of
  // 10000 lowers that to 10000.
  const uint64_t maximum = entry->rule.maximum ? std::min(entry->rule.maximum, total) : total;
  // The walks look at the first sector's bytes as they are handed over.
  std::vector<uint8_t> first(std::min<uint64_t>(sectorSize, runs.front().length));
  size_t got = 0;
  source.ReadBytes(first.data(), first.size(), runs.front().offset, &got);
  if (got == 0) return {};
  // After a short read the walk sees only the `got` bytes that arrived, not the whole buffer.
  const Walk w = walk(ctx, Bytes(first.data(), got), maximum);
  // Tested before w.end, because a walk that was told to stop has not judged the data.
  if (ctx.lastProgressAnswer != 0) return {};
  switch (w.end) {
    case WalkEnd::kEnd: return {Layout::kWhole, w.length};
    case WalkEnd::kBroken: return {Layout::kBroken, w.length};
    case WalkEnd::kUnknown: break;
  }
  return {};
}

placement::Check CheckPlacedClusters(SectorReader& source, uint32_t sectorSize,
                                     std::string_view name, uint64_t size,
                                     const std::vector<uint32_t>& clusters, uint64_t base,
                                     uint32_t spc) {
  const int type = TypeForName(name);
  // Leaves before the cluster list is turned into runs when no walk could use them.
  if (!WalkForType(type)) return {};
  const LayoutCheck c = CheckLayout(source, sectorSize, type,
                                    placement::RunsOf(clusters, base, spc, sectorSize, size));
  switch (c.verdict) {
    case Layout::kWhole: return {placement::Verdict::kWhole, c.validBytes};
    case Layout::kBroken: return {placement::Verdict::kBroken, c.validBytes};
    case Layout::kUnknown: break;
  }
  return {};
}

}  // namespace kestrune::carving
