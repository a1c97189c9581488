// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the clusters of deleted FAT and exFAT files lie once their chains are gone. A deleted
// file is read on from its first cluster (the contiguous read) unless that read runs into
// clusters another file holds; then it may be read through the clusters that remain (the
// free-cluster read). Which read stands is decided here, for all the deleted files of a volume
// at once, so that no two files are given the same cluster.
//
// The rules, in the order they are applied:
//  - Taken from the start: the clusters in use (the FAT, the allocation bitmap; nothing on a
//    reformatted volume), the clusters of files whose place is known (a standing chain, a
//    contiguous exFAT file), and the first cluster of every found file.
//  - A file whose contiguous read meets no taken cluster is placed there (its clusters are
//    certain and taken too); it is not checked.
//  - The others are in conflict. Their free-cluster read takes the file's first cluster, then
//    the untaken clusters after it (on at cluster 2 past the volume's last, once), within a
//    window. When the format can check itself, the check decides: a free-cluster read that is
//    whole is placed and its clusters taken, first the earliest files, then, in a second round,
//    the others against what the first round took; a contiguous read that is whole stands.
//  - A free-cluster read that cannot be checked is placed only when it is unique: no other
//    unplaced file in conflict has a free-cluster read that reaches into the same stretch of
//    clusters (from its first to its last cluster), and every cluster it passes over is held
//    for sure (in use, a known place, a placement found whole), never only by another deleted
//    file's first cluster or contiguous read. Two files that would compete for the same
//    clusters are both left to their contiguous read and are not called placed.
//  - A file whose reads can be checked and neither is whole cannot be rebuilt: the longer
//    valid first part of the two is what is known of it.
// Memory is a few bits a cluster and a few words a file; time is one pass over each file's
// window (skipping taken clusters 64 at a time) and a sort of the files in conflict.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/found_file.h"

namespace kestrune::placement {

// One bit a cluster, clusters 0 .. limit - 1.
class ClusterBits {
 public:
  void Reset(uint32_t limit);
  uint32_t limit() const { return limit_; }
  void Set(uint32_t c) {
    if (c < limit_) words_[c / 64] |= uint64_t{1} << (c % 64);
  }
  bool Test(uint32_t c) const { return c >= limit_ || ((words_[c / 64] >> (c % 64)) & 1) != 0; }
  // The first clear bit at or after c, or limit() when there is none.
  uint32_t NextClear(uint32_t c) const;

 private:
  std::vector<uint64_t> words_;
  uint32_t limit_ = 0;
};

enum class Verdict { kWhole, kBroken, kUnknown };
struct Check {
  Verdict verdict = Verdict::kUnknown;
  uint64_t validBytes = 0;  // kBroken: the bytes that hold up
};
// Checks a file (by its handle) laid out on these clusters, in order.
using CheckFn = std::function<Check(uint32_t handle, const std::vector<uint32_t>& clusters)>;

struct Outcome {
  enum Kind {
    kFreeClusters,  // read through the free clusters: `clusters`
    kIncomplete,    // not rebuilt; the first `validBytes` of `clusters` hold up
    kUnplaced,      // in conflict, left to its contiguous read (not placed)
  };
  uint32_t handle = 0;
  Kind kind = kUnplaced;
  std::vector<uint32_t> clusters;
  uint64_t validBytes = 0;
};

class Placer {
 public:
  // Bounds: files taken into account, and how far past its own clusters a free-cluster read
  // may reach.
  static constexpr size_t kMaxFiles = 4'000'000;
  static constexpr uint64_t kWindowSlack = 1024;

  // Data clusters are 2 .. limit - 1.
  explicit Placer(uint32_t limit);
  // A cluster in use, or held by a file whose place is known.
  void Take(uint32_t c) {
    taken_.Set(c);
    hard_.Set(c);
  }
  void TakeRun(uint32_t first, uint64_t count);
  // A deleted file to place: `clusters` clusters from `first`. `sureStart`: its first cluster
  // is its own for certain (no other file may read it).
  void Add(uint32_t handle, uint32_t first, uint64_t clusters, bool sureStart = true);
  // Decides every file's read. `check` may be empty (nothing can be checked); `stop` is asked
  // between files, and a true answer ends the placement (false returned, `out` partial).
  // `out` has an entry for every file in conflict; the others read contiguously.
  bool Run(const CheckFn& check, const std::function<bool()>& stop, std::vector<Outcome>& out);

  // The contiguous read of a file as its engines read it: on from `first`, once on at
  // cluster 2 past the last cluster. Empty when the file is longer than the volume.
  static std::vector<uint32_t> ContiguousRead(uint32_t first, uint64_t clusters, uint32_t limit);

 private:
  struct File {
    uint32_t handle, first;
    uint64_t clusters;
    bool sureStart;
  };
  // The free-cluster read of f against what is taken now; empty when the window holds too
  // few free clusters. `last` is the distance from `first` of its last cluster.
  std::vector<uint32_t> FreeRead(const File& f, uint64_t* last) const;
  bool TakeAll(const std::vector<uint32_t>& clusters);
  // True when every cluster the read passes over is held for sure (in use, a known place, a
  // placement the format's check found whole), not only by another deleted file's guess.
  bool SkipsOnlyHeld(const std::vector<uint32_t>& read) const;

  uint32_t limit_;
  ClusterBits taken_;
  ClusterBits hard_;  // taken for sure: not another deleted file's first cluster or guess
  std::vector<File> files_;
};

// The pieces of the first `bytes` of a file on `clusters`, cluster 2 at absolute sector `base`,
// `spc` sectors a cluster of `bps` bytes; neighbouring clusters are one piece.
std::vector<StoredRun> RunsOf(const std::vector<uint32_t>& clusters, uint64_t base, uint32_t spc,
                              uint32_t bps, uint64_t bytes);

}  // namespace kestrune::placement
