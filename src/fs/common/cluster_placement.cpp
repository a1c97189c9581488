// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/common/cluster_placement.h"

#include <algorithm>
#include <bit>

namespace kestrune::placement {

namespace {
// Works out which clusters files occupy when just their first cluster and length are known. Known
// runs and candidate files are loaded first; Run then settles the candidates in rounds, from
// contiguous reads that meet nothing taken, through free-cluster reads confirmed by the check, to
// what stays unplaced or incomplete. Two bitmaps carry the state: taken_ blocks clusters for later
// free reads, and hard_ marks the stronger claims, from known runs and confirmed reads. Each round
// depends on what earlier ones marked, so their order decides the result. RunsOf finally turns a
// cluster list into byte runs.
constexpr uint32_t kFirstData = 2;
}  // namespace

void ClusterBits::Reset(uint32_t limit) {
  limit_ = limit;
  // Rounded up to whole words: a limit of 65 needs two.
  words_.assign((size_t{limit} + 63) / 64, 0);
}

uint32_t ClusterBits::NextClear(uint32_t c) const {
  while (c < limit_) {
    // The shift brings in zeros from the top, so 0 means nothing is clear from c to the end of
    // this word, and the search jumps to the next one: from 70 to 128. Bits past limit_ in the
    // last word also look clear, hence the min below.
    const uint64_t free = ~words_[c / 64] >> (c % 64);
    if (free != 0)
      return std::min<uint32_t>(limit_, c + static_cast<uint32_t>(std::countr_zero(free)));
    c = (c / 64 + 1) * 64;
  }
  return limit_;
}

// Clusters 0 and 1 are marked taken, as data starts at 2; the limit is raised to 2 so that both
// exist in the bitmap.
Placer::Placer(uint32_t limit) : limit_(std::max(limit, kFirstData)) {
  taken_.Reset(limit_);
  taken_.Set(0);
  taken_.Set(1);
  hard_.Reset(limit_);
}

void Placer::TakeRun(uint32_t first, uint64_t count) {
  // A run with a start out of range, or longer than the volume, yields an empty list and marks
  // nothing.
  for (const uint32_t c : ContiguousRead(first, count, limit_)) {
    taken_.Set(c);
    hard_.Set(c);
  }
}

void Placer::Add(uint32_t handle, uint32_t first, uint64_t clusters, bool sureStart) {
  // Unusable candidates, and those beyond kMaxFiles, are dropped silently and get no outcome.
  if (first < kFirstData || first >= limit_ || clusters == 0 || files_.size() >= kMaxFiles) return;
  files_.push_back({handle, first, clusters, sureStart});
  // Marked at once, so that no other file's free-cluster read runs through a certain start.
  if (sureStart) taken_.Set(first);
}

// Wraps from the last cluster back to 2: with limit 10, four clusters from 8 are 8, 9, 2, 3. Empty
// when the start or length cannot fit.
std::vector<uint32_t> Placer::ContiguousRead(uint32_t first, uint64_t clusters, uint32_t limit) {
  std::vector<uint32_t> out;
  if (first < kFirstData || first >= limit || clusters > limit - kFirstData) return out;
  out.reserve(static_cast<size_t>(clusters));
  uint64_t c = first;
  for (uint64_t k = 0; k < clusters; ++k, ++c) {
    if (c >= limit) c = kFirstData;  // at most once: the file is shorter than the volume
    out.push_back(static_cast<uint32_t>(c));
  }
  return out;
}

// Collects the file's first cluster and then the next clusters not taken, wrapping once at the end
// of the volume. The result is either complete or empty; `last` receives the distance from the
// first cluster to the last one found.
std::vector<uint32_t> Placer::FreeRead(const File& f, uint64_t* last) const {
  std::vector<uint32_t> out;
  *last = 0;
  if (!f.sureStart && taken_.Test(f.first)) return out;
  // Limits how far the read may stretch, so that a nearly full volume does not yield a file
  // scattered across it.
  const uint64_t window = f.clusters * 4 + kWindowSlack;
  out.push_back(f.first);
  uint32_t c = f.first;
  bool wrapped = false;
  while (out.size() < f.clusters) {
    uint32_t next = c + 1 < limit_ ? taken_.NextClear(c + 1) : limit_;
    if (next >= limit_ && !wrapped) {
      wrapped = true;
      next = taken_.NextClear(kFirstData);
    }
    // After the wrap, coming back to the first cluster means the whole volume has been searched.
    if (next >= limit_ || (wrapped && next >= f.first)) return {};
    // With limit 10 and first 8, cluster 3 lies at 10 - 8 + (3 - 2) = 3, counting 9, 2, 3.
    const uint64_t distance =
        wrapped ? uint64_t{limit_} - f.first + (next - kFirstData) : uint64_t{next} - f.first;
    if (distance > window) return {};
    out.push_back(next);
    *last = distance;
    c = next;
  }
  return out;
}

// True when every cluster the read jumps over is in hard_. A gap that is merely in taken_ rests on
// a weaker claim and does not justify the jump.
bool Placer::SkipsOnlyHeld(const std::vector<uint32_t>& read) const {
  if (read.empty()) return false;
  for (size_t k = 1; k < read.size(); ++k) {
    // The clusters between two of the read's, on the same side of the wrap.
    const uint32_t from = read[k] > read[k - 1] ? read[k - 1] + 1 : kFirstData;
    for (uint32_t c = from; c < read[k]; ++c)
      if (!hard_.Test(c)) return false;
    // The read wrapped here, so the tail of the volume after the previous cluster was skipped too.
    if (read[k] < read[k - 1])
      for (uint32_t c = read[k - 1] + 1; c < limit_; ++c)
        if (!hard_.Test(c)) return false;
  }
  return true;
}

bool Placer::TakeAll(const std::vector<uint32_t>& clusters) {
  // Index 0 is left out because a certain start is already marked by Add. The rest is tested
  // again, since files handled after the read was made may have taken some; on failure nothing is
  // marked.
  for (size_t k = 1; k < clusters.size(); ++k)
    if (taken_.Test(clusters[k])) return false;
  for (const uint32_t c : clusters) taken_.Set(c);
  return true;
}

// Returns false when stopped, with `out` holding the outcomes so far and the bitmaps keeping their
// marks. Files settled by a clean contiguous read get no entry in `out`.
bool Placer::Run(const CheckFn& check, const std::function<bool()>& stop,
                 std::vector<Outcome>& out) {
  out.clear();
  auto checkOf = [&](const File& f, const std::vector<uint32_t>& clusters) {
    return check && !clusters.empty() ? check(f.handle, clusters) : Check{};
  };
  // Files whose contiguous read meets nothing taken: certain, and taken themselves. Files
  // whose first cluster is not certain are held against the certain ones first.
  std::vector<File> conflict;
  std::vector<uint8_t> clean(files_.size(), 0);
  for (const bool sure : {true, false}) {
    for (size_t i = 0; i < files_.size(); ++i) {
      const File& f = files_[i];
      if (f.sureStart != sure) continue;
      const std::vector<uint32_t> read = ContiguousRead(f.first, f.clusters, limit_);
      bool ok = !read.empty();
      // A certain file has its own first cluster marked already, so its test starts at the second.
      for (size_t k = sure ? 1 : 0; k < read.size() && ok; ++k) ok = !taken_.Test(read[k]);
      if (ok)
        clean[i] = 1;
      else
        conflict.push_back(f);
    }
    // Taken after the whole round: the certain reads of one round never meet each other's
    // first cluster, so their order does not matter.
    for (size_t i = 0; i < files_.size(); ++i)
      if (files_[i].sureStart == sure && clean[i])
        for (const uint32_t c : ContiguousRead(files_[i].first, files_[i].clusters, limit_))
          taken_.Set(c);
  }
  std::sort(conflict.begin(), conflict.end(),
            [](const File& a, const File& b) { return a.first < b.first; });

  // First round: the free-cluster reads that the format finds whole, the earliest first.
  struct Left {
    const File* file;
    std::vector<uint32_t> firstRead;
    Check firstCheck;
  };
  std::vector<Left> left;
  for (const File& f : conflict) {
    if (stop && stop()) return false;
    uint64_t last = 0;
    std::vector<uint32_t> read = FreeRead(f, &last);
    const Check c = checkOf(f, read);
    if (c.verdict == Verdict::kWhole && TakeAll(read)) {
      for (const uint32_t x : read) hard_.Set(x);
      out.push_back({f.handle, Outcome::kFreeClusters, std::move(read), 0});
      continue;
    }
    // Points into `conflict`, which must not be changed or reordered from here on.
    left.push_back({&f, std::move(read), c});
  }

  // Second round, against what the first took. A free-cluster read is unique when no other
  // file left here reaches into the stretch of clusters it spans.
  struct Span {
    uint64_t from, to;  // clusters, `to` included
    size_t owner;
  };
  std::vector<std::vector<uint32_t>> reads(left.size());
  std::vector<Span> spans;
  for (size_t i = 0; i < left.size(); ++i) {
    uint64_t last = 0;
    reads[i] = FreeRead(*left[i].file, &last);
    const uint64_t first = left[i].file->first;
    if (reads[i].empty()) {
      // No free-cluster read of its own; its contiguous stretch is what it may still claim.
      last = left[i].file->clusters - 1;
    }
    // A stretch past the end is split in two: limit 10, first 8 and last 3 give 8 to 9 and 2 to 3.
    if (first + last < limit_) {
      spans.push_back({first, first + last, i});
    } else {
      spans.push_back({first, limit_ - 1u, i});
      spans.push_back({kFirstData, kFirstData + (first + last - limit_), i});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<bool> unique(left.size(), true);
  // Every span against the one reaching furthest among those before it.
  uint64_t reach = 0;
  size_t reacher = SIZE_MAX;
  for (const Span& s : spans) {
    // A file's own two halves do not compete with each other, hence the owner test. A meeting
    // costs both files their uniqueness.
    if (reacher != SIZE_MAX && s.from <= reach && reacher != s.owner) {
      unique[s.owner] = false;
      unique[reacher] = false;
    }
    if (reacher == SIZE_MAX || s.to > reach) {
      reach = s.to;
      reacher = s.owner;
    }
  }

  for (size_t i = 0; i < left.size(); ++i) {
    if (stop && stop()) return false;
    const File& f = *left[i].file;
    std::vector<uint32_t>& read = reads[i];
    // The same clusters have been checked in the first round, so that answer is used again.
    const Check free = read == left[i].firstRead ? left[i].firstCheck : checkOf(f, read);
    if (free.verdict == Verdict::kWhole && TakeAll(read)) {
      for (const uint32_t x : read) hard_.Set(x);
      out.push_back({f.handle, Outcome::kFreeClusters, std::move(read), 0});
      continue;
    }
    std::vector<uint32_t> contiguous = ContiguousRead(f.first, f.clusters, limit_);
    const Check straight = checkOf(f, contiguous);
    if (straight.verdict == Verdict::kWhole) {
      out.push_back({f.handle, Outcome::kUnplaced, {}, 0});
      continue;
    }
    if (free.verdict == Verdict::kUnknown && straight.verdict == Verdict::kUnknown) {
      // With no verdict either way, the read must be free of rivals and skip just firmly held
      // clusters. TakeAll stands last because it marks. Unlike a confirmed read, this one does not
      // enter hard_.
      if (unique[i] && SkipsOnlyHeld(read) && TakeAll(read))
        out.push_back({f.handle, Outcome::kFreeClusters, std::move(read), 0});
      else
        out.push_back({f.handle, Outcome::kUnplaced, {}, 0});
      continue;
    }
    // Checked, and neither read is whole: the longer valid first part is what is known.
    const uint64_t freeValid = free.verdict == Verdict::kBroken ? free.validBytes : 0;
    const uint64_t straightValid = straight.verdict == Verdict::kBroken ? straight.validBytes : 0;
    if (freeValid == 0 && straightValid == 0) {
      out.push_back({f.handle, Outcome::kUnplaced, {}, 0});
    } else if (freeValid > straightValid) {
      out.push_back({f.handle, Outcome::kIncomplete, std::move(read), freeValid});
    } else {
      out.push_back({f.handle, Outcome::kIncomplete, std::move(contiguous), straightValid});
    }
  }
  return true;
}

// `base` is the sector of cluster 2. With base 100, spc 8 and bps 512, cluster 5 starts at (100 +
// 3 * 8) * 512 = 63488. For 5000 bytes in clusters 5 and 6, the pieces of 4096 and 904 join into
// one run.
std::vector<StoredRun> RunsOf(const std::vector<uint32_t>& clusters, uint64_t base, uint32_t spc,
                              uint32_t bps, uint64_t bytes) {
  std::vector<StoredRun> runs;
  const uint64_t clusterBytes = uint64_t{spc} * bps;
  for (size_t k = 0; k < clusters.size() && bytes > 0; ++k) {
    // One impossible cluster number voids the whole result, as the subtraction below would wrap
    // around.
    if (clusters[k] < kFirstData) return {};
    const uint64_t at = (base + uint64_t{clusters[k] - kFirstData} * spc) * bps;
    const uint64_t take = std::min(bytes, clusterBytes);
    if (!runs.empty() && runs.back().offset + runs.back().length == at)
      runs.back().length += take;
    else
      runs.push_back({at, take});
    bytes -= take;
  }
  return runs;
}

}  // namespace kestrune::placement
