// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Following a carved file across the places its pieces lie. A file whose structure walk broke
// after a valid first part is continued from each cluster that no other found file claims:
// ahead of the break first, then before the file's header (pieces written out of order), and
// again from each further break, for files in three or more pieces and files intertwined with
// others. A way of joining is taken only when the format's own check runs across the join to
// the file's end (the CRCs match, the entropy-coded data decodes to the last block, the offsets
// land on structures): never on a guess. The search is bounded per file in the layouts it tries
// and the bytes it checks, so that a hostile image cannot make it run away.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "carving/layout_check.h"
#include "core/found_file.h"
#include "storage/sector_reader.h"

namespace kestrune::carving {

// Byte ranges [first, second) of the source that found files hold: a piece may not start in one,
// and a piece ends where the next one begins.
class Claims {
 public:
  void add(uint64_t begin, uint64_t end);
  // Sorts and joins what was added; before any lookup.
  void seal();
  bool holds(uint64_t offset) const;
  // The first claimed byte at or after `offset` (UINT64_MAX when none).
  uint64_t nextFrom(uint64_t offset) const;
  // True when some byte of [begin, end) is claimed.
  bool overlaps(uint64_t begin, uint64_t end) const { return begin < end && nextFrom(begin) < end; }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

// What checks one file's layouts: asked again and again for layouts that share their first
// pieces, it may keep what it worked out for those.
class LayoutProbe {
 public:
  virtual ~LayoutProbe() = default;
  // The last piece may run on past the file's end: kWhole's validBytes is the file's length.
  // kBroken's validBytes is where the data proved not to be the file's (it may lag behind the
  // real end of a piece, by the format's detection delay).
  // `lastPieceCap`: at most this many bytes of the last piece are looked at (a probe that
  // cannot stop early looks at all of them).
  virtual LayoutCheck check(const std::vector<StoredRun>& runs,
                            uint64_t lastPieceCap = UINT64_MAX) = 0;
  // Bytes checked so far, for the search's budget.
  virtual uint64_t bytesChecked() const = 0;
  // True when the format tells a break late (entropy-coded data): cuts are then sought at or
  // before the point of the break; else at or after it (the last valid structure).
  virtual bool breaksLate() const = 0;
  // True when the format's check is strong enough to tell a right join from a wrong one (a
  // CRC over every chunk, every block of the picture decoded and counted). Files of other
  // types are not joined: they keep their sure first part.
  virtual bool checksJoins() const = 0;
  // True when a wrong next piece costs only its first bytes to tell.
  virtual bool cheapTries() const = 0;
  // Where the format can also judge a join by what the data means (a picture going on across
  // it), whether that judgement rejects a piece (on by default) or is left aside: the search
  // tries without it when it found nothing with it, as the judgement can be wrong.
  virtual void judgeJoins(bool) {}
  // Pieces the judgement rejected so far.
  virtual uint64_t judgedOut() const { return 0; }
  // True when the format's data is compressed or entropy-coded: a sector of one byte over and
  // over (an empty stretch of the disk) never lies in it.
  virtual bool compressed() const = 0;
  // The file's first bytes that the check of its contiguous read found valid: layouts whose
  // first piece holds them need not check them again at full cost.
  virtual void setCheckedPrefix(uint64_t) {}
};

// True for the types whose check tells a right join from a wrong one: those the search joins,
// and whose found files are sure enough to keep other files' pieces out of their clusters.
bool ChecksJoins(int type);

// The cluster of a source whose file system is not known, from where the files found on it
// begin (their first bytes, in bytes): the largest power of two up to 64 KiB at which nearly
// all of them begin at the same remainder, when that is too many to be chance; else `sector`.
uint32_t InferCluster(const std::vector<uint64_t>& starts, uint32_t sector);

// The probe for a catalogue type: a resumable one for JPEG, else the type's walk run again over
// each layout. nullptr when the type has no walk.
std::unique_ptr<LayoutProbe> MakeLayoutProbe(SectorReader& source, uint32_t sectorSize, int type,
                                             ProgressCallback progress = nullptr,
                                             void* progressUser = nullptr);

struct FragmentOptions {
  // Cluster sizes a piece may be cut at, each searched in turn: the volume's when it is known,
  // else the sector (every larger cluster is made of whole sectors).
  std::vector<uint32_t> clusterSizes{512};
  bool clusterKnown = false;
  // A file that cannot be completed keeps its first piece up to a multiple of this below the
  // break (a format that tells breaks late may have passed over a few bytes that are not its
  // own): the volume's cluster when it is known, else the sector.
  uint32_t sureUnit = 512;
  uint64_t aheadBytes = 64ull << 20;   // how far past the break a next piece is sought
  uint64_t behindBytes = 32ull << 20;  // how far before the header
  uint32_t maxPieces = 6;
  // Per file and cluster size.
  uint32_t maxLayouts = 50000;
  uint64_t maxBytesChecked = 64ull << 20;
  // Each candidate piece is first looked at this far; only those that hold up so far are
  // followed to their end, the nearest first.
  uint64_t firstLook = 64 * 1024;
  uint64_t maximum = 0;  // the type's largest file (0: no limit)
  // Asked every few layouts: true ends the search (the scan is being stopped).
  std::function<bool()> stopRequested;
};

struct FragmentResult {
  bool whole = false;           // runs hold the whole file, checked to its end
  std::vector<StoredRun> runs;  // whole: the file's pieces, trimmed to its length
  uint64_t length = 0;          // whole: the file's length; else the sure first part
  uint32_t layoutsTried = 0;
  bool stopped = false;  // the probe's progress callback asked to stop
};

// Follows the file that starts at byte `start` and whose data proved not to be its own at
// `brokenAt` (the probe's point of the break for the contiguous read).
// The sure first part of a file that broke at `brokenAt` and cannot be completed: what
// FollowFragments answers as its length when it finds no whole layout.
uint64_t SurePart(const LayoutProbe& probe, uint64_t brokenAt, const FragmentOptions& options);

// `reach`: the probe's LayoutCheck::reach for that break.
FragmentResult FollowFragments(SectorReader& source, LayoutProbe& probe, uint64_t start,
                               uint64_t brokenAt, const Claims& claims,
                               const FragmentOptions& options, uint64_t reach = 0);

}  // namespace kestrune::carving
