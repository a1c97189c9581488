// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Length rules run ahead of the sweep. Walking a candidate's structure (inflating a gzip
// stream, checking every PNG chunk's CRC, following a text to its end) costs far more than
// classifying a sector, and the sweep waits for each answer before it goes on. Threads of
// this kind take the stretches the read-ahead has read, in order, find the candidates in them
// the way the sweep will, and measure each one on the bytes the ring holds; the sweep, when it
// reaches a candidate, takes the answer instead of walking the file itself.
//
// An answer is used only where it is the sweep's own: for the type the sweep finds there, from
// the same bytes, and with no byte read past what the ring holds (a rule that wants more, or
// meets an unreadable sector, leaves the candidate to the sweep). The rules whose answer
// depends on what the sweep carved before (transport streams) are never run ahead.
//
// Threads: the sweep (take, inertRun) and the walk threads (run). What they share is guarded
// per stretch by the stretch's lock (answers, complete, sweepWaits), by mu_ (the map of
// stretches) and coversMu_; `inert`, `ready`, `recent_` and `passed_` are atomics written by
// one side. A walk thread never waits for the sweep; the sweep waits in take only for the
// thread that holds the stretch (it wakes the sweep whenever it adds or finishes an answer
// while the sweep waits, and when it completes the stretch), in slices of kSweepWaitSlice
// after each of which it asks the ring whether to stop. The ring's side of these threads (what
// they may keep lent, what they wait for) is written down in fs/formatted/sweep_reader.h.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "carving/carve_context.h"

namespace kestrune {

class MeasureAhead {
 public:
  // Whether the sweep's file-system tests take a sector (they come before carving, and a
  // sector one of them takes is no candidate): `rest` is the sector and what follows it. Must
  // look at the bytes only: it runs on the threads ahead of the sweep.
  using FileSystemTest = std::function<bool(Bytes rest)>;

  // `source` is the sweep's reader, asked only for its size.
  MeasureAhead(AheadSource& ring, SectorReader& source, uint32_t sectorSize, unsigned threads,
               FileSystemTest fileSystems = {});
  ~MeasureAhead();
  MeasureAhead(const MeasureAhead&) = delete;
  MeasureAhead& operator=(const MeasureAhead&) = delete;

  // The answer for a candidate of `type` at absolute `sector`, waited for while a thread is
  // still measuring it; false when there is none to use. Answers for sectors before `sector`
  // are dropped: the sweep has passed them.
  bool take(uint64_t sector, int type, uint64_t& length, bool& broken);

  // How many sectors from `sector` on (at most `most`) hold nothing for the sweep: no
  // file-system structure, no candidate of any type, no start of a text. 0 when `sector` is not
  // one of them or was not looked at yet. For the sweep's thread only.
  uint32_t inertRun(uint64_t sector, uint32_t most);

  // Answers the sweep took.
  uint64_t takenCount() const;

  // Each walk thread's state, one line each, for a report of a stall.
  std::string describe() const;

 private:
  // What each walk thread does, for describe(): the stretch it holds and the candidate it
  // measures (kNone when it has none).
  static constexpr uint64_t kNone = UINT64_MAX;
  struct ThreadState {
    std::atomic<uint64_t> stretch{kNone};
    std::atomic<uint64_t> measuring{kNone};
  };
  // A candidate a thread measures, by its first sector.
  struct Answer {
    uint64_t sector = 0;
    int type = 0;
    uint64_t length = 0;
    bool broken = false;
    bool done = false;
    bool usable = false;
  };
  // What one thread finds in the stretch it was lent. Each stretch has a lock of its own: the
  // sweep and the thread that measures it meet there, and the threads never meet each other.
  struct Stretch {
    uint64_t first = 0;
    uint32_t count = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Answer> answers;  // in the order of their sectors
    bool complete = false;        // looked at to its end: no answer comes any more
    bool sweepWaits = false;
    // The sectors the thread found nothing in, a bit each, handed over 64 at a time as it goes
    // (the sweep may catch up with a stretch still being looked at): bits below `ready` are
    // final.
    std::unique_ptr<std::atomic<uint64_t>[]> inert;
    std::atomic<uint32_t> ready{0};
    uint64_t end() const { return first + count; }
    bool inertAt(uint64_t i) const {
      return (inert[i / 64].load(std::memory_order_relaxed) >> (i % 64)) & 1;
    }
  };
  void run(ThreadState& state);
  void measureStretch(CarveContext& ctx, AheadWindow& window, const AheadBlock& block,
                      ThreadState& state);
  // The stretch that holds `sector`, for the sweep's thread; nullptr when no thread has
  // taken it (yet).
  Stretch* stretchAt(uint64_t sector);
  void passTo(uint64_t sector) {
    if (sector > passed_.load(std::memory_order_relaxed))
      passed_.store(sector, std::memory_order_relaxed);
  }
  // The end of a file measured before that covers `sector`, or 0.
  uint64_t coveredAt(uint64_t sector);
  void cover(uint64_t first, uint64_t after);
  // The furthest end of the files measured since the `seen`-th that cover `sector`, or 0;
  // `seen` becomes the count now.
  uint64_t recentCoverEnd(uint64_t sector, uint64_t& seen) const;

  AheadSource& ring_;
  SectorReader& source_;
  uint32_t sectorSize_;
  FileSystemTest fileSystems_;
  std::atomic<uint64_t> passed_{0};  // the sweep is at or past this sector
  std::atomic<uint64_t> taken_{0};
  std::mutex mu_;  // guards stretches_; taken once per stretch
  std::map<uint64_t, std::shared_ptr<Stretch>> stretches_;  // by first sector
  std::shared_ptr<Stretch> at_;  // the stretch the sweep looked at last
  uint64_t retry_ = 0;  // no stretch was there before this sector: asked again from there
  std::mutex coversMu_;
  std::map<uint64_t, uint64_t> covers_;  // the files measured: first sector → the one after
  // The files measured last, as first sector (low 40 bits) and length in sectors (high 24):
  // read without a lock, each new one once by each thread, so that a file another thread was
  // still walking when this one took its stretch is stepped over once it is measured.
  static constexpr size_t kRecentCovers = 256;
  static constexpr int kFirstBits = 40;
  std::array<std::atomic<uint64_t>, kRecentCovers> recent_{};
  std::atomic<uint64_t> recentCount_{0};
  std::unique_ptr<ThreadState[]> states_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune
