#include "carving/fragment_search.h"

#include <algorithm>

#include "carving/jpeg_scan.h"
#include "carving/types.h"
#include "core/result_codes.h"

namespace kestrune::carving {

void Claims::add(uint64_t begin, uint64_t end) {
  if (begin < end) ranges_.emplace_back(begin, end);
}

void Claims::seal() {
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  for (const auto& r : ranges_) {
    if (!joined.empty() && r.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, r.second);
    } else {
      joined.push_back(r);
    }
  }
  ranges_ = std::move(joined);
}

bool Claims::holds(uint64_t offset) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                             [](uint64_t o, const auto& r) { return o < r.first; });
  return it != ranges_.begin() && offset < std::prev(it)->second;
}

uint64_t Claims::nextFrom(uint64_t offset) const {
  if (holds(offset)) return offset;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                             [](uint64_t o, const auto& r) { return o < r.first; });
  return it == ranges_.end() ? UINT64_MAX : it->first;
}

namespace {

// Runs the type's walk again over every layout asked about.
class WalkProbe final : public LayoutProbe {
 public:
  WalkProbe(SectorReader& source, uint32_t sectorSize, int type, ProgressCallback progress,
            void* user)
      : source_(source), sectorSize_(sectorSize), type_(type), progress_(progress), user_(user) {}
  LayoutCheck check(const std::vector<StoredRun>& runs, uint64_t) override {
    const LayoutCheck r = CheckLayout(source_, sectorSize_, type_, runs, progress_, user_);
    checked_ += r.validBytes + sectorSize_;
    return r;
  }
  uint64_t bytesChecked() const override { return checked_; }
  bool breaksLate() const override { return false; }
  bool checksJoins() const override { return type_ == kTypePng; }

 private:
  SectorReader& source_;
  uint32_t sectorSize_;
  int type_;
  ProgressCallback progress_;
  void* user_;
  uint64_t checked_ = 0;
};

uint64_t LengthOf(const std::vector<StoredRun>& runs) {
  uint64_t n = 0;
  for (const StoredRun& r : runs) n += r.length;
  return n;
}

// JPEG: the entropy-coded data decoded as it is fed, with the decoder's state kept after the
// pieces of the layouts asked about, so that each next piece tried costs only its own bytes.
class JpegProbe final : public LayoutProbe {
 public:
  explicit JpegProbe(SectorReader& source) : source_(source) {}

  LayoutCheck check(const std::vector<StoredRun>& runs, uint64_t lastPieceCap) override {
    if (runs.empty()) return {};
    // The longest layout decoded before that this one goes on from.
    JpegScan scan;
    size_t piece = 0;
    uint64_t into = 0;
    const Saved* from = nullptr;
    // The last piece of a layout of several is judged from its start (see below): a state
    // saved inside it does not serve.
    const size_t most = runs.size() > 1 ? runs.size() - 1 : runs.size();
    for (const Saved& s : saved_) {
      if (s.runs.size() > most || (from && LengthOf(s.runs) <= LengthOf(from->runs))) continue;
      bool prefix = true;
      for (size_t i = 0; i + 1 < s.runs.size() && prefix; ++i) prefix = s.runs[i] == runs[i];
      const StoredRun& last = s.runs.back();
      const StoredRun& here = runs[s.runs.size() - 1];
      if (prefix && last.offset == here.offset && last.length <= here.length) from = &s;
    }
    if (from) {
      scan = from->scan;
      piece = from->runs.size() - 1;
      into = from->runs.back().length;
    }
    uint64_t fileAt = scan.offset();
    uint64_t joinAt = 0;
    for (; piece < runs.size(); ++piece, into = 0) {
      const StoredRun& r = runs[piece];
      const bool last = piece + 1 == runs.size();
      // The piece tried next to the ones fixed so far: a camera's other pictures decode with
      // the same tables, so beside its codes the picture it makes must go on this one's.
      const bool joined = last && piece > 0;
      if (joined) {
        scan.markJoin();
        joinAt = fileAt;
      }
      size_t step = last ? 1024 : kRead;
      const uint64_t upTo = last ? std::min(r.length, lastPieceCap) : r.length;
      while (into < upTo) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(step, upTo - into));
        buf_.resize(len);
        size_t got = 0;
        source_.ReadBytes(buf_.data(), len, r.offset + into, &got);
        checked_ += got;
        if (got == 0) return {Layout::kBroken, fileAt, true};
        const JpegScan::Status st = scan.feed(buf_.data(), got);
        into += got;
        fileAt += got;
        if (joined && scan.joinContinuity() == JpegScan::Continuity::kImplausible)
          return {Layout::kBroken, joinAt};
        if (st == JpegScan::Status::kEnd) return {Layout::kWhole, scan.endOffset()};
        if (st == JpegScan::Status::kBroken) return {Layout::kBroken, scan.brokenOffset()};
        if (st == JpegScan::Status::kUnsupported) return {};
        if (got < len) return {Layout::kBroken, fileAt, true};
        step = std::min(kRead, step * 2);
      }
      if (!last) save(runs, piece + 1, scan);
    }
    // The pieces ended while the data still held up: the file goes on past them.
    return {Layout::kBroken, fileAt, true};
  }
  uint64_t bytesChecked() const override { return checked_; }
  bool breaksLate() const override { return true; }
  bool checksJoins() const override { return true; }

 private:
  static constexpr size_t kRead = 256 * 1024;
  static constexpr size_t kMaxSaved = 64;
  struct Saved {
    std::vector<StoredRun> runs;
    JpegScan scan;
  };
  void save(const std::vector<StoredRun>& runs, size_t count, const JpegScan& scan) {
    std::vector<StoredRun> prefix(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(count));
    for (const Saved& s : saved_)
      if (s.runs == prefix) return;
    if (saved_.size() >= kMaxSaved) saved_.erase(saved_.begin());
    saved_.push_back({std::move(prefix), scan});
  }

  SectorReader& source_;
  std::vector<Saved> saved_;
  std::vector<uint8_t> buf_;
  uint64_t checked_ = 0;
};

// The pieces cut to `length` bytes of the file.
std::vector<StoredRun> Trimmed(std::vector<StoredRun> runs, uint64_t length) {
  uint64_t at = 0;
  size_t keep = 0;
  for (; keep < runs.size() && at < length; ++keep) {
    runs[keep].length = std::min(runs[keep].length, length - at);
    at += runs[keep].length;
  }
  runs.resize(keep);
  return runs;
}

class Search {
 public:
  Search(SectorReader& source, LayoutProbe& probe, uint64_t start, const Claims& claims,
         const FragmentOptions& options, FragmentResult& result)
      : probe_(probe), start_(start), claims_(claims), options_(options), result_(result) {
    sourceBytes_ = source.totalSectors() * source.deviceSectorSize();
    firstLayout_ = result.layoutsTried;
  }

  // Cuts the open piece that starts at `pieceStart` (file offset `fixedLength`), whose data
  // proved not to be the file's at file offset `brokenAt`, and seeks the next piece; at most
  // `piecesLeft` more pieces.
  bool extend(std::vector<StoredRun>& fixed, uint64_t fixedLength, uint64_t pieceStart,
              uint64_t brokenAt, uint32_t cluster, uint32_t piecesLeft) {
    if (piecesLeft == 0) return false;
    std::vector<uint64_t> cuts;
    const uint64_t below = brokenAt / cluster * cluster;
    if (probe_.breaksLate()) {
      for (uint64_t k = 0; k < 4 && below >= k * cluster; ++k) cuts.push_back(below - k * cluster);
    } else {
      const uint64_t above = (brokenAt + cluster - 1) / cluster * cluster;
      for (uint64_t k = 0; k < 8; ++k) cuts.push_back(above + k * cluster);
      if (below != above) cuts.push_back(below);
    }
    for (const uint64_t cut : cuts) {
      if (cut <= fixedLength) continue;
      fixed.push_back({pieceStart, cut - fixedLength});
      const bool found = seek(fixed, cut, cluster, piecesLeft);
      fixed.pop_back();
      if (found || spent()) return found;
    }
    return false;
  }

  bool spent() {
    if (!result_.stopped && options_.stopRequested && result_.layoutsTried % 64 == 0 &&
        options_.stopRequested())
      result_.stopped = true;
    return result_.stopped || result_.layoutsTried - firstLayout_ >= options_.maxLayouts ||
           probe_.bytesChecked() >= options_.maxBytesChecked;
  }

 private:
  // Pieces that held up for a while are followed further, the longest-lived first, this many
  // at each step.
  static constexpr size_t kBranches = 6;

  bool inOwnPieces(const std::vector<StoredRun>& fixed, uint64_t at) const {
    for (const StoredRun& r : fixed)
      if (at >= r.offset && at < r.offset + r.length) return true;
    return false;
  }

  // Where a piece from `at` must end at the latest: the next claimed byte, the next piece of
  // the file itself, the end of the source.
  uint64_t pieceEnd(const std::vector<StoredRun>& fixed, uint64_t at) const {
    uint64_t end = std::min(claims_.nextFrom(at), sourceBytes_);
    for (const StoredRun& r : fixed)
      if (r.offset > at) end = std::min(end, r.offset);
    return end;
  }

  // Tries each free cluster as the start of the piece that follows `fixed` (`length` bytes):
  // ahead of the break, then back from the header. A piece with which the file ends whole is
  // taken at once; only when none does are the pieces that held up for a while followed on.
  bool seek(std::vector<StoredRun>& fixed, uint64_t length, uint32_t cluster, uint32_t piecesLeft) {
    const StoredRun last = fixed.back();
    const uint64_t from = last.offset + last.length + cluster;  // a gap of a cluster at least
    const uint64_t aheadEnd = std::min(sourceBytes_, from + options_.aheadBytes);
    const uint64_t behindEnd = start_ > options_.behindBytes ? start_ - options_.behindBytes : 0;
    std::vector<std::pair<uint64_t, uint64_t>> heldUp;  // (valid bytes, piece start)
    // One check of a piece at `at`, with at most `cap` of its bytes looked at. True when the
    // file ends whole with it; `pastEnd` tells that the piece held up to its very end (the next
    // claimed byte, or the next piece of the file).
    enum class Try { kWhole, kFailed, kHeldUp, kLookedOnly, kToItsEnd };
    auto tryAt = [&](uint64_t at, uint64_t cap, uint64_t& pieceTo) {
      uint64_t end = pieceEnd(fixed, at);
      if (options_.maximum && length < options_.maximum)
        end = std::min(end, at + (options_.maximum - length));
      pieceTo = end;
      if (end <= at) return Try::kFailed;
      fixed.push_back({at, end - at});
      ++result_.layoutsTried;
      const LayoutCheck r = probe_.check(fixed, cap);
      fixed.pop_back();
      if (r.verdict == Layout::kWhole && r.validBytes > length) {
        fixed.push_back({at, end - at});
        result_.whole = true;
        result_.runs = Trimmed(fixed, r.validBytes);
        result_.length = r.validBytes;
        fixed.pop_back();
        return Try::kWhole;
      }
      if (r.verdict != Layout::kBroken) return Try::kFailed;
      if (r.ranOut && r.validBytes >= length + (end - at)) {
        heldUp.emplace_back(r.validBytes, at);
        return Try::kToItsEnd;
      }
      if (r.ranOut && cap < end - at) return Try::kLookedOnly;
      if (r.validBytes >= length + (probe_.breaksLate() ? cluster : 1)) {
        heldUp.emplace_back(r.validBytes, at);
        return Try::kHeldUp;
      }
      return Try::kFailed;
    };
    auto free = [&](uint64_t at) { return !claims_.holds(at) && !inOwnPieces(fixed, at); };
    // A file written into the holes others left goes on at the start of a hole: the free
    // clusters right after claimed ones are tried first, each to its end.
    std::vector<uint64_t> starts, others;
    auto sort = [&](uint64_t at) {
      if (!free(at)) return;
      const bool afterClaimed = at >= cluster && !free(at - cluster) && at != from;
      (afterClaimed ? starts : others).push_back(at);
    };
    for (uint64_t at = from; at < aheadEnd && starts.size() + others.size() < options_.maxLayouts;
         at += cluster)
      sort(at);
    for (uint64_t at = start_;
         at >= behindEnd + cluster && starts.size() + others.size() < options_.maxLayouts;) {
      at -= cluster;
      sort(at);
    }
    uint64_t pieceTo = 0;
    for (const uint64_t at : starts) {
      if (tryAt(at, UINT64_MAX, pieceTo) == Try::kWhole) return true;
      if (spent()) return false;
    }
    // Then every other free cluster: a first look, and the pieces that hold up that far to
    // their end. A piece that holds up to the end of its stretch stands for the clusters after
    // it in that stretch: a piece that starts later in it would only be a shorter one.
    uint64_t skipTo = 0;
    for (const uint64_t at : others) {
      if (at < skipTo && at > from) continue;
      Try t = tryAt(at, options_.firstLook, pieceTo);
      if (t == Try::kLookedOnly) t = tryAt(at, UINT64_MAX, pieceTo);
      if (t == Try::kWhole) return true;
      if (t == Try::kToItsEnd) skipTo = pieceTo;
      if (spent()) return false;
    }
    if (piecesLeft <= 1) return false;
    std::sort(heldUp.begin(), heldUp.end(), std::greater<>());
    if (heldUp.size() > kBranches) heldUp.resize(kBranches);
    for (const auto& [valid, at] : heldUp) {
      if (extend(fixed, length, at, valid, cluster, piecesLeft - 1)) return true;
      if (spent()) return false;
    }
    return false;
  }

  LayoutProbe& probe_;
  uint64_t start_;
  const Claims& claims_;
  const FragmentOptions& options_;
  FragmentResult& result_;
  uint64_t sourceBytes_ = 0;
  uint32_t firstLayout_ = 0;  // layouts tried before this cluster size's search
};

}  // namespace

std::unique_ptr<LayoutProbe> MakeLayoutProbe(SectorReader& source, uint32_t sectorSize, int type,
                                             ProgressCallback progress, void* progressUser) {
  if (type == kTypeJpeg) return std::make_unique<JpegProbe>(source);
  if (!WalkForType(type)) return nullptr;
  return std::make_unique<WalkProbe>(source, sectorSize, type, progress, progressUser);
}

FragmentResult FollowFragments(SectorReader& source, LayoutProbe& probe, uint64_t start,
                               uint64_t brokenAt, const Claims& claims,
                               const FragmentOptions& options) {
  FragmentResult result;
  uint32_t smallest = UINT32_MAX;
  for (const uint32_t cluster : options.clusterSizes)
    if (cluster) smallest = std::min(smallest, cluster);
  for (const uint32_t cluster : options.clusterSizes) {
    if (cluster == 0 || !probe.checksJoins()) continue;
    Search search(source, probe, start, claims, options, result);
    std::vector<StoredRun> fixed;
    if (search.extend(fixed, 0, start, brokenAt, cluster, options.maxPieces - 1)) return result;
    if (search.spent()) break;
  }
  // Not whole: what is sure of the first piece. A format that tells a break late may have
  // passed over some bytes of what follows the piece: the part before the last whole cluster
  // below the break is kept.
  const uint32_t unit =
      probe.breaksLate() && !options.clusterSizes.empty()
          ? *std::max_element(options.clusterSizes.begin(), options.clusterSizes.end())
          : 1;
  uint64_t sure = brokenAt / unit * unit;
  if (sure == 0 && smallest != UINT32_MAX) sure = brokenAt / smallest * smallest;
  result.length = sure ? sure : brokenAt;
  return result;
}

}  // namespace kestrune::carving
