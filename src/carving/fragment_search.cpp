// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/fragment_search.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "carving/crc32.h"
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

// Budgets of the probes that walk the whole file again for each layout.
constexpr uint32_t kWalkedLayouts = 3000;
constexpr uint64_t kWalkedBytes = 48ull << 20;

// Runs the type's walk again over every layout asked about.
class WalkProbe final : public LayoutProbe {
 public:
  WalkProbe(SectorReader& source, uint32_t sectorSize, int type, ProgressCallback progress,
            void* user)
      : source_(source), sectorSize_(sectorSize), type_(type), progress_(progress), user_(user) {}
  LayoutCheck check(const std::vector<StoredRun>& runs, uint64_t) override {
    const LayoutCheck r =
        CheckLayout(source_, sectorSize_, type_, runs, progress_, user_, checkedPrefix_);
    checked_ += r.validBytes + sectorSize_;
    return r;
  }
  uint64_t bytesChecked() const override { return checked_; }
  bool breaksLate() const override { return false; }
  bool cheapTries() const override { return false; }
  bool compressed() const override { return false; }
  void setCheckedPrefix(uint64_t bytes) override { checkedPrefix_ = bytes; }
  // Walks whose end a wrong piece reaches only by chance.
  bool checksJoins() const override { return ChecksJoins(type_); }

 private:
  SectorReader& source_;
  uint32_t sectorSize_;
  int type_;
  ProgressCallback progress_;
  void* user_;
  uint64_t checked_ = 0;
  uint64_t checkedPrefix_ = 0;
};

uint64_t LengthOf(const std::vector<StoredRun>& runs) {
  uint64_t n = 0;
  for (const StoredRun& r : runs) n += r.length;
  return n;
}

// A PNG's chunks checked as they are fed: each chunk's length and type plausible and its CRC
// over type and data, up to the end chunk. The CRC tells a break only at the end of the chunk
// that holds it: the break may lie anywhere in that chunk.
class PngChunks {
 public:
  enum class Status : uint8_t { kMore, kEnd, kBroken, kUnsupported };

  Status feed(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n && status_ == Status::kMore;) {
      switch (phase_) {
        case Phase::kSignature:
          if (data[i] != kSignature[got_]) return fail(pos_ + 1, 8);
          take(1, i);
          if (got_ == 8) next(Phase::kHeader);
          break;
        case Phase::kHeader:
          head_[got_] = data[i];
          take(1, i);
          if (got_ == 8) {
            left_ = (uint32_t{head_[0]} << 24) | (uint32_t{head_[1]} << 16) |
                    (uint32_t{head_[2]} << 8) | head_[3];
            for (int k = 4; k < 8; ++k) {
              const uint8_t c = head_[k];
              if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return fail(pos_, 8);
            }
            if (left_ > kMaxChunk) return fail(pos_, 8);
            chunkAt_ = pos_ - 8;
            crc_ = Crc32(0, Bytes(head_ + 4, 4));
            end_ = head_[4] == 'I' && head_[5] == 'E' && head_[6] == 'N' && head_[7] == 'D';
            next(left_ ? Phase::kData : Phase::kCrc);
          }
          break;
        case Phase::kData: {
          const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
          crc_ = Crc32(crc_, Bytes(data + i, k));
          left_ -= static_cast<uint32_t>(k);
          pos_ += k;
          i += k;
          if (left_ == 0) next(Phase::kCrc);
          break;
        }
        case Phase::kCrc:
          stored_ = (stored_ << 8) | data[i];
          take(1, i);
          if (got_ == 4) {
            if (stored_ != crc_) return fail(pos_, pos_ - chunkAt_);
            if (end_) {
              status_ = Status::kEnd;
              return status_;
            }
            checked_ = pos_;
            next(Phase::kHeader);
          }
          break;
      }
    }
    return status_;
  }
  uint64_t offset() const { return pos_; }
  uint64_t endOffset() const { return status_ == Status::kEnd ? pos_ : 0; }
  uint64_t brokenOffset() const { return status_ == Status::kBroken ? fault_ : 0; }
  // The end chunk comes only after every chunk before it checked.
  bool endedEarly() const { return false; }
  // How far before the break (or, while the data holds up, before what was fed last) the
  // bytes are not yet checked: the chunk that was being read.
  uint64_t breakReach() const { return status_ == Status::kBroken ? reach_ : pos_ - checked_; }
  // A wrong piece is told only at the end of its chunk.
  static constexpr bool kCheapTries = false;
  bool inUncheckedSegment() const { return false; }
  // Every byte is under a CRC: a join needs no judging of its own.
  void markJoin() {}
  bool joinImplausible() const { return false; }

 private:
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr uint32_t kMaxChunk = 0x7FFFFFFFu;
  enum class Phase : uint8_t { kSignature, kHeader, kData, kCrc };
  Status fail(uint64_t at, uint64_t reach) {
    fault_ = at;
    reach_ = reach;
    status_ = Status::kBroken;
    return status_;
  }
  void take(size_t k, size_t& i) {
    got_ += static_cast<uint32_t>(k);
    pos_ += k;
    i += k;
  }
  void next(Phase p) {
    phase_ = p;
    got_ = 0;
    stored_ = 0;
  }

  Status status_ = Status::kMore;
  Phase phase_ = Phase::kSignature;
  uint32_t got_ = 0;
  uint8_t head_[8] = {};
  uint32_t left_ = 0;
  uint32_t crc_ = 0, stored_ = 0;
  bool end_ = false;
  uint64_t pos_ = 0, fault_ = 0, chunkAt_ = 0, reach_ = 0;
  uint64_t checked_ = 0;  // the end of the last chunk whose CRC held
};

// A JPEG's break has no reach of its own: the decoder finds most faults within a few hundred
// bytes (the search's usual delay covers what decodes for some KiB first).
struct JpegFeed : JpegScan {
  uint64_t breakReach() const { return 0; }
  // A camera's other pictures decode with the same tables: beside its codes, the picture a
  // piece tried next makes must go on this one's.
  bool joinImplausible() const { return joinContinuity() == Continuity::kImplausible; }
  // A wrong piece fails within its first bytes, whatever the cut.
  static constexpr bool kCheapTries = true;
};

// A format checked as it is fed (`Scan`: JpegFeed or PngChunks), with the checker's state kept
// after the pieces of the layouts asked about, so that each next piece tried costs only its
// own bytes.
template <class Scan>
class ResumableProbe final : public LayoutProbe {
 public:
  explicit ResumableProbe(SectorReader& source)
      : source_(source), sourceBytes_(source.totalSectors() * source.deviceSectorSize()) {}

  LayoutCheck check(const std::vector<StoredRun>& runs, uint64_t lastPieceCap) override {
    if (runs.empty()) return {};
    // The longest layout checked before that this one goes on from.
    Scan scan;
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
      // A join inside a block the format does not check could lie anywhere in it: not taken.
      if (piece > 0 && into == 0 && scan.inUncheckedSegment()) return {Layout::kBroken, fileAt};
      const bool last = piece + 1 == runs.size();
      // The piece tried next to the ones fixed so far is judged across its join too.
      const bool joined = last && piece > 0;
      if (joined) {
        scan.markJoin();
        joinAt = fileAt;
      }
      size_t step = last ? 512 : kRead;
      // Never past the end of the source (a read across it gives nothing at all).
      const uint64_t avail = sourceBytes_ > r.offset ? sourceBytes_ - r.offset : 0;
      const uint64_t upTo = std::min(last ? std::min(r.length, lastPieceCap) : r.length, avail);
      while (into < upTo) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(step, upTo - into));
        buf_.resize(len);
        // A read may come back short (the reader's largest call): read on until the piece
        // part is in or the source ends.
        size_t got = 0;
        while (got < len) {
          size_t n = 0;
          source_.ReadBytes(buf_.data() + got, len - got, r.offset + into + got, &n);
          if (n == 0) break;
          got += n;
        }
        checked_ += got;
        if (got == 0) return {Layout::kBroken, fileAt, true, scan.breakReach()};
        const typename Scan::Status st = scan.feed(buf_.data(), got);
        into += got;
        fileAt += got;
        if (joined && judge_ && scan.joinImplausible()) {
          ++judgedOut_;
          return {Layout::kBroken, joinAt};
        }
        if (st == Scan::Status::kEnd) return {Layout::kWhole, scan.endOffset()};
        if (st == Scan::Status::kBroken)
          return {Layout::kBroken, scan.brokenOffset(), false, scan.breakReach(),
                  scan.endedEarly()};
        if (st == Scan::Status::kUnsupported) return {};
        if (got < len) return {Layout::kBroken, fileAt, true, scan.breakReach()};
        step = std::min(kRead, step * 2);
      }
      if (!last) save(runs, piece + 1, scan);
    }
    // The pieces ended while the data still held up: the file goes on past them.
    return {Layout::kBroken, fileAt, true, scan.breakReach()};
  }
  uint64_t bytesChecked() const override { return checked_; }
  bool breaksLate() const override { return true; }
  bool checksJoins() const override { return true; }
  bool cheapTries() const override { return Scan::kCheapTries; }
  bool compressed() const override { return true; }
  void judgeJoins(bool on) override { judge_ = on; }
  uint64_t judgedOut() const override { return judgedOut_; }

 private:
  static constexpr size_t kRead = 256 * 1024;
  static constexpr size_t kMaxSaved = 320;
  struct Saved {
    std::vector<StoredRun> runs;
    Scan scan;
  };
  void save(const std::vector<StoredRun>& runs, size_t count, const Scan& scan) {
    std::vector<StoredRun> prefix(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(count));
    for (const Saved& s : saved_)
      if (s.runs == prefix) return;
    if (saved_.size() >= kMaxSaved) saved_.erase(saved_.begin());
    saved_.push_back({std::move(prefix), scan});
  }

  SectorReader& source_;
  uint64_t sourceBytes_;
  bool judge_ = true;
  uint64_t judgedOut_ = 0;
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
      : source_(source),
        probe_(probe),
        start_(start),
        claims_(claims),
        options_(options),
        result_(result) {
    sourceBytes_ = source.totalSectors() * source.deviceSectorSize();
    firstLayout_ = result.layoutsTried;
    firstBytes_ = probe.bytesChecked();
  }

  // Cuts the open piece that starts at `pieceStart` (file offset `fixedLength`), whose data
  // proved not to be the file's at file offset `brokenAt`, and seeks the next piece; at most
  // `piecesLeft` more pieces.
  bool extend(std::vector<StoredRun>& fixed, uint64_t fixedLength, uint64_t pieceStart,
              uint64_t brokenAt, uint64_t reach, uint32_t cluster, uint32_t piecesLeft) {
    if (piecesLeft == 0) return false;
    std::vector<uint64_t> cuts;
    const uint64_t below = brokenAt / cluster * cluster;
    if (probe_.breaksLate()) {
      // Entropy-coded data of another file may decode for a while before it fails: the cuts
      // reach back 8 KiB (four clusters at least).
      const uint64_t back = std::min<uint64_t>(
          kMostCuts, std::max<uint64_t>(4, (reach ? reach : kLateReach) / cluster + 1));
      for (uint64_t k = 0; k < back && below >= k * cluster; ++k)
        cuts.push_back(below - k * cluster);
    } else {
      const uint64_t above = (brokenAt + cluster - 1) / cluster * cluster;
      for (uint64_t k = 0; k < 8; ++k) cuts.push_back(above + k * cluster);
      if (below != above) cuts.push_back(below);
    }
    std::erase_if(cuts, [&](uint64_t cut) { return cut <= fixedLength; });
    if (cuts.empty()) return false;
    // Where on the source the open piece's data stopped fitting.
    const uint64_t wall = pieceStart + (brokenAt - fixedLength);
    return seek(fixed, fixedLength, pieceStart, cuts, cluster, piecesLeft, wall);
  }

  // Asks whether to stop at most every kPollEvery: on a slow device a few tries may take long.
  bool pollStop() {
    if (result_.stopped || !options_.stopRequested) return result_.stopped;
    // (The clock itself is asked only every few calls: the places are listed fast.)
    if (++polls_ % kPollClockEvery != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPoll_ < kPollEvery) return false;
    lastPoll_ = now;
    result_.stopped = options_.stopRequested();
    return result_.stopped;
  }

  bool spent() {
    return pollStop() || result_.layoutsTried - firstLayout_ >= options_.maxLayouts ||
           result_.layoutsTried >= share_ ||
           probe_.bytesChecked() - firstBytes_ >= options_.maxBytesChecked;
  }

 private:
  // Pieces that held up for a while are followed further, the longest-lived first, this many
  // at each step.
  static constexpr size_t kBranches = 6;
  static constexpr uint64_t kLateReach = 8192;
  static constexpr uint64_t kMostCuts = 256;
  static constexpr uint64_t kFarPast = 16 * 1024;
  // How far past the place above it a place below is decoded to be taken as going on as
  // that one did.
  static constexpr uint64_t kJoinLook = 4096;
  static constexpr size_t kNearCuts = 2;
  static constexpr uint64_t kBehindLook = 2048;
  static constexpr uint64_t kUniformBlock = 64 * 1024;
  // How far from the break and the header (in clusters) the places tried before the pieces
  // that held up are followed on: near, farther, then all.
  static constexpr uint64_t kRings[] = {64, 1024, 8192};
  static constexpr size_t kBehindOrdered = 256;
  static constexpr auto kPollEvery = std::chrono::milliseconds(50);

  bool inOwnPieces(const std::vector<StoredRun>& fixed, uint64_t at) const {
    for (const StoredRun& r : fixed)
      if (at >= r.offset && at < r.offset + r.length) return true;
    return false;
  }

  // True when a join of `runs` could lie a cluster earlier or later with the file still whole:
  // the bytes about the join are then not checked by the format (the inside of a header block
  // skipped by its length), and which of them are the file's is a guess.
  bool ambiguous(const std::vector<StoredRun>& runs, uint64_t length, uint32_t cluster) {
    for (size_t j = 1; j < runs.size(); ++j) {
      for (const bool earlier : {true, false}) {
        std::vector<StoredRun> moved = runs;
        StoredRun& before = moved[j - 1];
        StoredRun& after = moved[j];
        if (earlier) {
          if (before.length <= cluster || after.offset < cluster) continue;
          before.length -= cluster;
          after.offset -= cluster;
          after.length += cluster;
        } else {
          if (after.length <= cluster) continue;
          before.length += cluster;
          after.offset += cluster;
          after.length -= cluster;
        }
        ++result_.layoutsTried;
        const LayoutCheck r = probe_.check(moved);
        if (r.verdict == Layout::kWhole && r.validBytes == length) return true;
      }
    }
    return false;
  }

  // The places before the header, nearest first as they come, reordered: the file's own bytes
  // decode on from any of their clusters, so of a stretch of places that all hold up a little
  // way the first (lowest), where a piece would begin, goes to `stretchStarts`, to be tried to
  // its end with the starts of holes; the other places follow, those that hold up first.
  void orderBehind(std::vector<uint64_t>& places, size_t first, uint64_t cut,
                   std::vector<StoredRun>& fixed, uint64_t fixedLength, uint64_t pieceStart,
                   uint32_t cluster, std::vector<uint64_t>& stretchStarts) {
    if (!probe_.cheapTries() || places.size() - first < 2) return;
    std::vector<uint64_t> holding, failing;
    std::vector<uint64_t> stretch;  // holding places next to each other, highest first
    auto endStretch = [&] {
      if (stretch.empty()) return;
      stretchStarts.push_back(stretch.back());
      holding.insert(holding.end(), stretch.begin(), stretch.end() - 1);
      stretch.clear();
    };
    // For the pieces after the second, only the places nearest the header are looked at
    // (each search step does this again); those farther keep their order, after them.
    const size_t looked =
        std::min(places.size(), fixed.empty() ? places.size() : first + kBehindOrdered);
    fixed.push_back({pieceStart, cut - fixedLength});
    for (size_t i = first; i < looked; ++i) {
      const uint64_t at = places[i];
      uint64_t end = pieceEnd(fixed, at);
      bool holds = false;
      if (end > at && !spent()) {
        fixed.push_back({at, end - at});
        ++result_.layoutsTried;
        const LayoutCheck r = probe_.check(fixed, kBehindLook);
        fixed.pop_back();
        holds =
            r.verdict == Layout::kWhole ||
            (r.verdict == Layout::kBroken && r.validBytes >= cut + std::min(end - at, kBehindLook));
      }
      if (holds && !stretch.empty() && stretch.back() != at + cluster) endStretch();
      if (holds) {
        stretch.push_back(at);
      } else {
        endStretch();
        failing.push_back(at);
      }
    }
    endStretch();
    fixed.pop_back();
    std::vector<uint64_t> farther(places.begin() + static_cast<std::ptrdiff_t>(looked),
                                  places.end());
    places.resize(first);
    places.insert(places.end(), holding.begin(), holding.end());
    places.insert(places.end(), failing.begin(), failing.end());
    places.insert(places.end(), farther.begin(), farther.end());
  }

  // True when the sector at `at` is one byte over and over (an empty stretch of the disk), for a
  // format whose data never is: such a place is not tried (empty space decodes on and on).
  bool uniform(uint64_t at) {
    if (!probe_.compressed()) return false;
    // Each place is looked at once per search (the steps of a search list the places again),
    // and read with the places about it: one read of kUniformBlock for the sectors it holds.
    const auto known = uniform_.find(at);
    if (known != uniform_.end()) return known->second;
    const uint64_t block = at / kUniformBlock * kUniformBlock;
    std::vector<uint8_t> bytes(kUniformBlock);
    size_t got = 0;
    source_.ReadBytes(bytes.data(), bytes.size(), block, &got);
    for (uint64_t off = 0; off + 512 <= kUniformBlock; off += 512) {
      const uint8_t* sector = bytes.data() + off;
      bool same = off + 512 <= got;
      for (size_t i = 1; same && i < 512; ++i) same = sector[i] == sector[0];
      uniform_.emplace(block + off, same);
    }
    const auto now = uniform_.find(at);
    return now != uniform_.end() && now->second;
  }

  // Where a piece from `at` must end at the latest: the next claimed byte, the next piece of
  // the file itself, the end of the source.
  uint64_t pieceEnd(const std::vector<StoredRun>& fixed, uint64_t at) const {
    uint64_t end = std::min(claims_.nextFrom(at), sourceBytes_);
    for (const StoredRun& r : fixed)
      if (r.offset > at) end = std::min(end, r.offset);
    return end;
  }

  // Tries each free cluster as the start of the piece that follows the open one (from
  // `pieceStart`, after `fixed`), with the open piece cut at each of `cuts` (file offsets):
  // ahead of the break, then back from the header, the nearest first, and for each place every
  // cut. A piece with which the file ends whole is taken at once; only when none does are the
  // pieces that held up for a while followed on.
  bool seek(std::vector<StoredRun>& fixed, uint64_t fixedLength, uint64_t pieceStart,
            const std::vector<uint64_t>& cuts, uint32_t cluster, uint32_t piecesLeft,
            uint64_t wall) {
    const uint64_t shortest = *std::min_element(cuts.begin(), cuts.end()) - fixedLength;
    const uint64_t from = pieceStart + shortest + cluster;  // a gap of a cluster at least
    // The second piece is sought as far as the options say; later ones only within the
    // farther ring (pieces of one file lie near one another, and each wrong branch of the
    // search would else try the whole disk again).
    const uint64_t span = fixed.empty() ? UINT64_MAX : kRings[std::size(kRings) - 1] * cluster;
    const uint64_t ahead = std::min(options_.aheadBytes, span);
    const uint64_t behind = std::min(options_.behindBytes, span);
    const uint64_t aheadEnd = std::min(sourceBytes_, from + ahead);
    const uint64_t behindEnd = start_ > behind ? start_ - behind : 0;
    // A piece that held up: the farther its data went on past the join, the likelier it is the
    // file's next piece.
    struct HeldUp {
      uint64_t valid, at, reach, cut;
      // The data ran on to the format's end mark too early: a tail of the file (or of
      // another), with pieces missing between; tried after the pieces that broke on a fault.
      bool early = false;
      // The bytes past the join that the format has checked.
      uint64_t past() const { return valid - std::min(valid, reach + cut); }
      bool operator>(const HeldUp& o) const {
        if (early != o.early) return !early;
        // Of cuts that hold up as far past the join, the one that keeps more of the open
        // piece: the data before it decoded as the file's.
        if (past() != o.past()) return past() > o.past();
        return valid > o.valid;
      }
    };
    std::vector<HeldUp> heldUp;
    size_t followed = 0;  // held-up pieces followed on at once
    // A piece whose data went on far past the join is followed on at once, before the other
    // places are tried (at most kBranches of them at this step).
    auto followNow = [&](bool start) {
      if (heldUp.empty() || piecesLeft <= 1 || followed >= kBranches) return false;
      const HeldUp h = heldUp.back();
      // Before the header lie the file's own earlier bytes too, which decode on for long from
      // any cluster: there only the start of a stretch is followed at once.
      if (h.early || h.past() < kFarPast || (h.at < start_ && !start)) return false;
      ++followed;
      heldUp.pop_back();
      // With half of what is left: the places not tried yet and the branches followed later
      // share the other half.
      const uint64_t outer = share_;
      const uint64_t end = std::min<uint64_t>(outer, firstLayout_ + options_.maxLayouts);
      const uint64_t used = result_.layoutsTried;
      if (end > used) share_ = used + (end - used) / 2;
      fixed.push_back({pieceStart, h.cut - fixedLength});
      const bool found = extend(fixed, h.cut, h.at, h.valid, h.reach, cluster, piecesLeft - 1);
      fixed.pop_back();
      share_ = outer;
      return found;
    };
    enum class Try { kWhole, kFailed, kHeldUp, kLookedOnly, kToItsEnd };
    // One check: the open piece cut at `cut`, then a piece at `at` with at most `cap` of its
    // bytes looked at. `pieceTo` is where that piece must end at the latest.
    auto tryAt = [&](uint64_t cut, uint64_t at, uint64_t cap, uint64_t& pieceTo) {
      const uint64_t length = cut;
      fixed.push_back({pieceStart, cut - fixedLength});
      uint64_t end = pieceEnd(fixed, at);
      if (options_.maximum && length < options_.maximum)
        end = std::min(end, at + (options_.maximum - length));
      pieceTo = end;
      Try t = Try::kFailed;
      if (end > at && !inOwnPieces(fixed, at) && at != pieceStart + (cut - fixedLength)) {
        fixed.push_back({at, end - at});
        ++result_.layoutsTried;
        const LayoutCheck r = probe_.check(fixed, cap);
        if (r.verdict == Layout::kWhole && r.validBytes > length) {
          std::vector<StoredRun> runs = Trimmed(fixed, r.validBytes);
          if (!ambiguous(runs, r.validBytes, cluster)) {
            result_.whole = true;
            result_.runs = std::move(runs);
            result_.length = r.validBytes;
            t = Try::kWhole;
          }
        } else if (r.verdict == Layout::kBroken) {
          // A place between the cut and the point where the open piece broke holds bytes the
          // open piece has read on through already: the file's own, as a rule. Put after a
          // shorter cut they only hold up as long as before, and stand for nothing new; a
          // piece that really begins there (after a gap of a few clusters the data passed
          // through) goes on past that point.
          const bool sameWall = at > pieceStart && at < wall &&
                                at + (r.validBytes - std::min(r.validBytes, cut)) < wall + cluster;
          if (sameWall) {
            // Not held up.
          } else if (r.ranOut && r.validBytes >= length + (end - at)) {
            heldUp.push_back({r.validBytes, at, r.reach, cut});
            t = Try::kToItsEnd;
          } else if (r.ranOut && cap < end - at) {
            t = Try::kLookedOnly;
          } else if (r.validBytes - std::min(r.validBytes, r.reach) >=
                     length + (probe_.breaksLate() ? cluster : 1)) {
            heldUp.push_back({r.validBytes, at, r.reach, cut, r.endedEarly});
            t = Try::kHeldUp;
          }
        }
        fixed.pop_back();
      }
      fixed.pop_back();
      return t;
    };
    auto free = [&](uint64_t at) {
      return !claims_.holds(at) && !inOwnPieces(fixed, at) &&
             !(at >= pieceStart && at < pieceStart + shortest) && !uniform(at);
    };
    // A file written into the holes others left goes on at the start of a hole: the free
    // clusters right after claimed ones are tried first, each to its end.
    std::vector<uint64_t> starts, others;
    const size_t most = options_.maxLayouts;
    auto sort = [&](uint64_t at) {
      if (!free(at)) return;
      const bool afterClaimed = at >= cluster && claims_.holds(at - cluster);
      (afterClaimed ? starts : others).push_back(at);
    };
    for (uint64_t at = from; at < aheadEnd && starts.size() + others.size() < most; at += cluster) {
      if (pollStop()) return false;
      sort(at);
    }
    const size_t firstBehind = others.size();
    for (uint64_t at = start_; at >= behindEnd + cluster && starts.size() + others.size() < most;) {
      if (pollStop()) return false;
      at -= cluster;
      sort(at);
    }
    orderBehind(others, firstBehind, cuts.front(), fixed, fixedLength, pieceStart, cluster, starts);
    // Ahead and behind taken in turn by how far they lie (from the break, from the header), so
    // that a piece written before the header is reached before the whole disk ahead is tried.
    {
      std::vector<uint64_t> merged;
      merged.reserve(others.size());
      size_t a = 0, b = firstBehind;
      while (a < firstBehind || b < others.size()) {
        const bool takeAhead =
            b == others.size() ||
            (a < firstBehind && others[a] - from <= start_ - std::min(start_, others[b]));
        merged.push_back(takeAhead ? others[a++] : others[b++]);
      }
      others = std::move(merged);
    }
    uint64_t pieceTo = 0;
    // Then every other free cluster: a first look, and the pieces that hold up that far to
    // their end. A piece that holds up to the end of its stretch stands for the clusters after
    // it in that stretch: a piece that starts later in it would only be a shorter one.
    std::vector<std::pair<uint64_t, uint64_t>> skip(cuts.size());  // (from, to), per cut
    // The pieces that held up are followed on when the places near the break and the header
    // are tried, then again when those farther off are, and last: a file's pieces lie near
    // one another as a rule, and a piece that held up a short way (a piece of a cluster or
    // two) is then followed without every place of the disk being tried first.
    auto distance = [&](uint64_t at) { return at >= from ? at - from : start_ - at; };
    std::vector<uint64_t> followedPlaces;
    auto followHeldUp = [&]() {
      if (piecesLeft <= 1 || heldUp.empty()) return false;
      std::sort(heldUp.begin(), heldUp.end(), std::greater<>());
      // The nearest places that held up, in turn with those that held up the farthest: the
      // next piece of a file written in order lies near, but a place inside a later piece
      // of the file's own (its data decodes on from anywhere) may hold up farther.
      // Near, only those that held up past a whole cluster (a piece hemmed in to a cluster by
      // what lies after it holds up to its end, whatever it holds).
      std::vector<const HeldUp*> nearest;
      for (const HeldUp& h : heldUp)
        if (!h.early) nearest.push_back(&h);
      std::stable_sort(nearest.begin(), nearest.end(), [&](const HeldUp* a, const HeldUp* b) {
        return distance(a->at) < distance(b->at);
      });
      // One branch a place, with the cut it went farthest with: the other cuts of the open
      // piece put before the same place are likelier wrong.
      std::vector<HeldUp> branches;
      size_t byNear = 0, byPast = 0;
      while (branches.size() < kBranches && (byNear < nearest.size() || byPast < heldUp.size())) {
        const bool near =
            branches.size() % 2 == 0 ? byNear < nearest.size() : byPast == heldUp.size();
        const HeldUp& h = near ? *nearest[byNear++] : heldUp[byPast++];
        if (std::find(followedPlaces.begin(), followedPlaces.end(), h.at) != followedPlaces.end())
          continue;
        followedPlaces.push_back(h.at);
        branches.push_back(h);
      }
      std::erase_if(heldUp, [&](const HeldUp& h) {
        return std::find(followedPlaces.begin(), followedPlaces.end(), h.at) !=
               followedPlaces.end();
      });
      // Each branch gets its share of the layouts left, so that a wrong first branch
      // cannot spend them all on the levels below it.
      for (size_t b = 0; b < branches.size(); ++b) {
        const HeldUp& h = branches[b];
        const uint64_t outer = share_;
        const uint64_t end = std::min<uint64_t>(outer, firstLayout_ + options_.maxLayouts);
        const uint64_t used = result_.layoutsTried;
        if (end > used) share_ = used + (end - used) / (branches.size() - b);
        fixed.push_back({pieceStart, h.cut - fixedLength});
        const bool found = extend(fixed, h.cut, h.at, h.valid, h.reach, cluster, piecesLeft - 1);
        fixed.pop_back();
        share_ = outer;
        if (found) return true;
        if (spent()) return false;
      }
      return false;
    };
    // Where a wrong piece costs only its first bytes, every place is tried first with the
    // cuts nearest the break (a picture's decoding fails within a few hundred bytes of other
    // data, so one of them is the piece's end as a rule), and only then with those farther
    // back: a piece far off is reached before the budget is spent on cuts that are not.
    const size_t nearCuts =
        probe_.cheapTries() ? std::min<size_t>(cuts.size(), kNearCuts) : cuts.size();
    for (int pass = 0; pass < 2; ++pass) {
      const size_t c0 = pass == 0 ? 0 : nearCuts;
      const size_t c1 = pass == 0 ? nearCuts : cuts.size();
      if (c0 >= c1) break;
      for (const uint64_t at : starts) {
        bool followedHere = false;  // as below
        for (size_t c = c0; c < c1; ++c) {
          const uint64_t cut = cuts[c];
          if (followedHere && probe_.cheapTries()) break;
          Try t = tryAt(cut, at, options_.firstLook, pieceTo);
          if (t == Try::kLookedOnly) {
            t = tryAt(cut, at, UINT64_MAX, pieceTo);
            followedHere = t == Try::kToItsEnd || (t == Try::kHeldUp && !heldUp.back().early);
          }
          if (t == Try::kWhole || (t == Try::kHeldUp && followNow(true))) return true;
          if (spent()) return false;
        }
      }
      size_t ring = 0;
      // Before the header the places come downwards: of a stretch of data that decodes on (a
      // piece of the file's own, say), each place would be decoded again over the bytes of the
      // one above it. The last place followed far there: where its data broke on the source,
      // and with which cut. A place just below it that decodes into it is taken to go on as
      // it did.
      struct Stream {
        uint64_t place = UINT64_MAX, brokeAt = 0, reach = 0;
        size_t cut = 0;
        bool early = false;
      } stream;
      for (const uint64_t at : others) {
        while (ring < std::size(kRings) && distance(at) >= kRings[ring] * cluster) {
          ++ring;
          if (followHeldUp()) return true;
          if (spent()) return false;
        }
        if (probe_.cheapTries() && at < start_ && at < stream.place &&
            stream.place - at <= kFarPast && at + cluster <= stream.place && stream.cut >= c0 &&
            stream.cut < c1) {
          const size_t c = stream.cut;
          const uint64_t into = stream.place - at + kJoinLook;
          if (tryAt(cuts[c], at, into, pieceTo) == Try::kLookedOnly) {
            heldUp.push_back(
                {cuts[c] + (stream.brokeAt - at), at, stream.reach, cuts[c], stream.early});
            stream.place = at;
            if (spent()) return false;
            continue;
          }
        }
        // Once a piece from here was followed to where it broke on a fault (or to its end),
        // the other cuts before it are not tried where a wrong piece fails within its first
        // bytes whatever the cut: data that decodes on for a long way from here would only be
        // decoded again to the same place.
        bool followedHere = false;
        for (size_t c = c0; c < c1; ++c) {
          if (at > skip[c].first && at < skip[c].second) continue;
          if (followedHere && probe_.cheapTries()) break;
          Try t = tryAt(cuts[c], at, options_.firstLook, pieceTo);
          if (t == Try::kLookedOnly) {
            t = tryAt(cuts[c], at, UINT64_MAX, pieceTo);
            followedHere = t == Try::kToItsEnd || (t == Try::kHeldUp && !heldUp.back().early);
            if (at < start_ && (t == Try::kToItsEnd || t == Try::kHeldUp)) {
              const HeldUp& h = heldUp.back();
              stream = {at, at + (h.valid - h.cut), h.reach, c, h.early};
            }
          }
          if (t == Try::kWhole || (t == Try::kHeldUp && followNow(false))) return true;
          std::pair<uint64_t, uint64_t> over{0, 0};
          if (t == Try::kToItsEnd) over = {at, pieceTo};
          // A piece that decoded far on from here before it failed is another stream of the
          // same kind: the places it ran over are passed over.
          if (t == Try::kHeldUp && !heldUp.empty() && heldUp.back().past() >= kFarPast &&
              at > pieceStart)
            over = {at, at + heldUp.back().past()};
          // Where a wrong piece fails within its first bytes whatever the cut, the places run
          // over are passed over with every cut.
          if (over.second > over.first) {
            if (probe_.cheapTries()) {
              for (auto& range : skip)
                if (range.second < over.second) range = over;
            } else {
              skip[c] = over;
            }
          }
          if (spent()) return false;
        }
      }
      // The pieces that held up with these cuts are followed before the other cuts are tried.
      if (followHeldUp()) return true;
      if (spent()) return false;
    }
    return false;
  }

  SectorReader& source_;
  LayoutProbe& probe_;
  uint64_t start_;
  const Claims& claims_;
  const FragmentOptions& options_;
  FragmentResult& result_;
  uint64_t sourceBytes_ = 0;
  std::unordered_map<uint64_t, bool> uniform_;
  std::chrono::steady_clock::time_point lastPoll_{};
  static constexpr uint32_t kPollClockEvery = 64;
  uint32_t polls_ = 0;
  uint32_t firstLayout_ = 0;     // layouts tried before this cluster size's search
  uint64_t share_ = UINT64_MAX;  // where the branch being followed must stop (layouts tried)
  uint64_t firstBytes_ = 0;      // bytes checked before it
};

}  // namespace

// JPEG decoded to its last block; PNG chunk CRCs, ZIP member CRCs with the central
// directory's offsets, SQLite's page headers up to the stated page count.
bool ChecksJoins(int type) {
  return type == kTypeJpeg || type == kTypePng || type == kTypeSqlite || IsZipFamily(type);
}

std::unique_ptr<LayoutProbe> MakeLayoutProbe(SectorReader& source, uint32_t sectorSize, int type,
                                             ProgressCallback progress, void* progressUser) {
  if (type == kTypeJpeg) return std::make_unique<ResumableProbe<JpegFeed>>(source);
  if (type == kTypePng) return std::make_unique<ResumableProbe<PngChunks>>(source);
  if (!WalkForType(type)) return nullptr;
  return std::make_unique<WalkProbe>(source, sectorSize, type, progress, progressUser);
}

namespace {

// A whole layout with short pieces in its middle (a cluster or two each) may be a picture's
// decoder running through a few sectors of another picture drawn with the same tables and
// getting back in step: where the piece after them, begun as many bytes earlier, also makes
// the file whole, those are the file's own bytes, and the layout with fewer pieces is taken.
void Simplify(LayoutProbe& probe, FragmentResult& result, uint32_t cluster) {
  std::vector<StoredRun>& runs = result.runs;
  // Set against a layout the format's check took: by the check alone, as that one may have
  // been taken without the judgement of its joins.
  probe.judgeJoins(false);
  // A picture's own data decodes on in any order of its pieces (the codes fall back in step
  // within a few bytes): pieces after the first that lie next to each other on the source in
  // another order than the layout's are one piece where that layout is whole too.
  if (runs.size() > 2) {
    std::vector<StoredRun> rest(runs.begin() + 1, runs.end());
    std::sort(rest.begin(), rest.end(),
              [](const StoredRun& a, const StoredRun& b) { return a.offset < b.offset; });
    std::vector<StoredRun> ordered{runs.front()};
    for (const StoredRun& r : rest) {
      if (ordered.size() > 1 && ordered.back().offset + ordered.back().length == r.offset) {
        ordered.back().length += r.length;
      } else {
        ordered.push_back(r);
      }
    }
    if (ordered.size() < runs.size()) {
      ++result.layoutsTried;
      const LayoutCheck r = probe.check(ordered);
      if (r.verdict == Layout::kWhole && r.validBytes == result.length) runs = std::move(ordered);
    }
  }
  for (size_t i = 1; i + 1 < runs.size();) {
    size_t j = i;
    uint64_t shortBytes = 0;
    while (j + 1 < runs.size() && runs[j].length <= 2 * uint64_t{cluster}) {
      shortBytes += runs[j].length;
      ++j;
    }
    if (j == i) {
      ++i;
      continue;
    }
    // The piece after them takes their bytes: begun up to their length (and a cluster or
    // two, where the decoder got back in step inside it) earlier, and ending where it ends
    // or that much later.
    bool simplified = false;
    const uint64_t most = shortBytes / cluster + 2;
    for (uint64_t k = 0; k <= most && !simplified; ++k) {
      for (const uint64_t grow : {shortBytes, shortBytes + k * cluster}) {
        if (runs[j].offset < k * cluster) break;
        std::vector<StoredRun> simpler(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(i));
        simpler.push_back({runs[j].offset - k * cluster, runs[j].length + grow});
        simpler.insert(simpler.end(), runs.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                       runs.end());
        // The longer piece must not run into the pieces before or after it.
        const StoredRun& piece = simpler[i];
        bool apart = true;
        for (size_t o = 0; o < simpler.size(); ++o)
          if (o != i && piece.offset < simpler[o].offset + simpler[o].length &&
              simpler[o].offset < piece.offset + piece.length)
            apart = false;
        if (!apart) continue;
        ++result.layoutsTried;
        const LayoutCheck r = probe.check(simpler);
        if (r.verdict == Layout::kWhole && r.validBytes == result.length) {
          runs = std::move(simpler);
          simplified = true;
          break;
        }
      }
    }
    if (!simplified) i = j;
  }
  probe.judgeJoins(true);
  // Pieces that now follow on from one another on the source are one.
  std::vector<StoredRun> joined;
  for (const StoredRun& r : runs) {
    if (!joined.empty() && joined.back().offset + joined.back().length == r.offset) {
      joined.back().length += r.length;
    } else {
      joined.push_back(r);
    }
  }
  runs = std::move(joined);
}

}  // namespace

uint32_t InferCluster(const std::vector<uint64_t>& starts, uint32_t sector) {
  if (sector == 0) return sector;
  const uint64_t n = starts.size();
  // The most starts that share a remainder by `cluster`, when nearly all do (a tenth may begin
  // elsewhere: a file found inside another, a header met by chance); else 0.
  auto sharing = [&](uint64_t cluster) -> uint64_t {
    std::unordered_map<uint64_t, uint64_t> remainders;
    uint64_t top = 0;
    for (const uint64_t at : starts) top = std::max(top, ++remainders[at % cluster]);
    return top >= 2 && top + n / 10 >= n ? top : 0;
  };
  // The first grid the starts lie on far too often for chance: of starts at any sector, `top`
  // share a remainder by a grid 2^bits sectors wide about once in 2^(bits * (top - 2))
  // sources, which must be below one in ten thousand.
  uint64_t c = 0;
  uint32_t bits = 1;
  for (uint64_t wider = uint64_t{sector} * 2; wider <= 65536; wider *= 2, ++bits) {
    const uint64_t top = sharing(wider);
    if (top == 0) return sector;
    if ((top - 2) * bits > 13) {
      c = wider;
      break;
    }
  }
  if (c == 0) return sector;
  // Then each grid twice as wide that they also lie on, while that is less than once in 256
  // times chance: a few starts on a grid of 4 KiB often share one of 8 KiB as well. A cluster
  // taken too small costs only time; one taken too large loses pieces.
  while (c < 65536) {
    const uint64_t top = sharing(c * 2);
    if (top < 9) break;
    c *= 2;
  }
  return static_cast<uint32_t>(c);
}

uint64_t SurePart(const LayoutProbe& probe, uint64_t brokenAt, const FragmentOptions& options) {
  // A format that tells a break late may have passed over some bytes of what follows the
  // piece: the part before the last whole cluster below the break is kept.
  uint32_t smallest = UINT32_MAX;
  for (const uint32_t cluster : options.clusterSizes)
    if (cluster) smallest = std::min(smallest, cluster);
  const uint32_t unit = probe.breaksLate() && options.sureUnit ? options.sureUnit : 1;
  uint64_t sure = brokenAt / unit * unit;
  if (sure == 0 && smallest != UINT32_MAX) sure = brokenAt / smallest * smallest;
  return sure ? sure : brokenAt;
}

FragmentResult FollowFragments(SectorReader& source, LayoutProbe& probe, uint64_t start,
                               uint64_t brokenAt, const Claims& claims,
                               const FragmentOptions& given, uint64_t reach) {
  FragmentResult result;
  FragmentOptions options = given;
  probe.setCheckedPrefix(brokenAt);
  if (!probe.breaksLate()) {
    // A probe that walks the whole file again for every layout is given far fewer of them.
    options.maxLayouts = std::min<uint32_t>(options.maxLayouts, kWalkedLayouts);
    options.maxBytesChecked = std::min<uint64_t>(options.maxBytesChecked, kWalkedBytes);
  }
  // Where each try costs much and the cluster is not known, the common cluster of 4 KiB is
  // searched first: eight times fewer places and cuts.
  std::vector<uint32_t> sizes = options.clusterSizes;
  if (!options.clusterKnown && !probe.cheapTries() && sizes.size() == 1 && sizes[0] < 4096 &&
      4096 % sizes[0] == 0)
    sizes.insert(sizes.begin(), 4096);
  for (const uint32_t cluster : sizes) {
    if (cluster == 0 || !probe.checksJoins()) continue;
    // With the format's judgement of joins first, then, with half the budget, without it.
    const uint64_t judgedBefore = probe.judgedOut();
    for (const bool judge : {true, false}) {
      // Without the judgement the search would only repeat itself if it rejected nothing.
      if (!judge && probe.judgedOut() == judgedBefore) break;
      // Two pieces first, with a quarter of the budget: a file in two pieces is the common
      // case, and a layout of more pieces that the check also passes (small pieces of other
      // data the decode runs through) is then not taken before it.
      bool found = false;
      std::vector<uint32_t> passes{std::min(2u, options.maxPieces)};
      if (options.maxPieces > 2) passes.push_back(options.maxPieces);
      for (const uint32_t pieces : passes) {
        FragmentOptions pass = options;
        if (pieces < options.maxPieces) {
          pass.maxLayouts /= 4;
          pass.maxBytesChecked /= 4;
        }
        if (!judge) {
          pass.maxLayouts /= 2;
          pass.maxBytesChecked /= 2;
        }
        probe.judgeJoins(judge);
        Search search(source, probe, start, claims, pass, result);
        std::vector<StoredRun> fixed;
        found = search.extend(fixed, 0, start, brokenAt, reach, cluster, pieces - 1);
        probe.judgeJoins(true);
        if (found || result.stopped) break;
      }
      if (found) {
        Simplify(probe, result, cluster);
        return result;
      }
      if (result.stopped) break;
    }
    if (result.stopped) break;
  }
  result.length = SurePart(probe, brokenAt, options);
  return result;
}

}  // namespace kestrune::carving
