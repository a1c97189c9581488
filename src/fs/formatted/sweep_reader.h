// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sequential reading for the sweep: a reader thread fills a ring of blocks ahead of the
// classifier, so that reading and classifying overlap and the bytes are still in the cache
// when they are looked at. Chunks are served with the sectors each really got: as far as the
// first unreadable sector. Around bad sectors the block is read again in pieces and past them,
// so that a bad sector costs that sector only, not the rest of its 64 KiB.
//
// The same ring serves the length rules of the carving engine (as its CarveWindow): a carved
// file's bytes are looked at where the sweep read them, and the read-ahead goes on past the
// file's end, where the sweep goes on after stepping over it. So each sector is read once,
// whether the classifier or a structure walk looks at it first.
//
// Threads, and the rules they keep (all state is guarded by mu_ unless a rule says otherwise;
// checkInvariants() asserts what can be checked at a point, in builds with
// KESTRUNE_INVARIANTS; the ring's tests run under ThreadSanitizer in CI):
//
//  Threads: the sweep (one: chunk, bytesAt, copyAt, and MeasureAhead::take), the readers (run,
//  one per SectorReader), and the walk threads ahead of the sweep (MeasureAhead: nextAhead and
//  their windows).
//  R1 A slot is Free, Reading or Full. Only a reader makes a slot Reading (under the lock) and
//     writes its bytes (without the lock), then makes it Full. A Full slot's bytes change only
//     when a reader takes the slot again.
//  R2 A Full slot is read without the lock by whoever keeps it: the sweep through chunkPin_ and
//     viewPin_ (only the sweep's thread moves them) and a walk thread through `lent` (a stretch,
//     or its window's pin). A reader never takes a slot that is pinned or lent.
//  R3 Lending is bounded: at most lendCap_ = slots - 2 - readers slots are lent at once. So when
//     the sweep asks for a block (demand_), a reader always finds a slot: 2 pinned, lendCap_
//     lent and readers - 1 being read by the other readers leave one. (Before this rule, six
//     walk threads could keep every slot of a small ring lent while they waited for a block
//     that no reader could read: the device scan hung.)
//  R4 A walk thread keeps nothing while it waits for a stretch: nextAhead gives back the
//     stretch it held, and its window is released before it asks (MeasureAhead::run). Walk
//     threads wait only for a block being read (it ends) or for a stretch; they never wait for
//     the sweep. The sweep waits for a walk thread only in MeasureAhead::take, for a stretch
//     that thread holds and is measuring. So no wait closes a circle.
//  R5 Who wakes whom:
//     - the sweep asks for a block neither held nor being read: it sets demand_ and wakes one
//       idle reader (all readers wait for the same thing);
//     - a reader filled a block, all of it or as far as its reads went (a failed read leaves
//       its sectors marked unread; the block is full all the same): it wakes the sweep and the
//       walk threads that wait for a block being read (readyCv_), and one walk thread that
//       waits for a stretch (stretchCv_), which wakes the next when it finds more;
//     - a walk thread hands a stretch back (nextAhead, releaseAhead) or its window moves or is
//       released: that is a slot that stops being lent when it was the last lend (below);
//     - a slot stops being lent: a reader that found no slot is woken (workCv_), and one walk
//       thread that waits because lending was at its cap (stretchCv_);
//     - the sweep moves on to another block: a reader is woken once half of what it may read
//       ahead is free (refill).
//  R6 Every wait ends on a cancel and on the ring's end: cancel() and the destructor set their
//     flag and wake all three condition variables, and a reader stops between its reads of a
//     block. The sweep's own waits last at most kSweepWaitSlice each; after each it asks its
//     stop check (the scan's progress callback), so a Stop reaches it within that even if no
//     thread woke it, and it watches for a stall: no block filled and nothing being read for
//     the watch's stallAfter, which it reports with every thread's state (describe()).
//
//  After the sweep, when the ring is gone, the carved files that broke are followed across
//  their gaps on threads of their own (FollowInBatches, carving/file_type_recovery.cpp):
//  F1 The search threads share nothing they write: each has its own reader and its own probe,
//     and writes only its own file's answer. They read the device through one BlockCacheSource,
//     whose reads take turns under its lock, and the claims, which no one changes while they
//     run (a batch is searched against the claims as they stood before it).
//  F2 Only the thread that drives the scan touches the scan log, the claims and the front end:
//     it takes the answers of a batch in the files' order once all its threads are joined, and
//     asks the scan's progress callback every 20 ms while they run. A Stop sets the flag the
//     threads ask between layouts; the batch ends and nothing more is taken.
//  F3 A batch holds a fixed number of files, whatever the number of threads, so the findings
//     are the same on every machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "carving/carve_context.h"
#include "storage/sector_reader.h"

namespace kestrune {

class SweepReader final : public CarveWindow, public AheadSource {
 public:
  SweepReader(SectorReader& reader, uint32_t bytesPerSector, size_t blockBytes,
              size_t ringBlocks = 16);
  // With several readers of the same source (each opened on its own, sharing one map of bad
  // sectors), as many threads fill the ring side by side: a page-cached image is read about
  // as fast as the kernel copies it on each of them, where one thread would be bound by a
  // single core's copy.
  SweepReader(const std::vector<SectorReader*>& readers, uint32_t bytesPerSector,
              size_t blockBytes, size_t ringBlocks = 16);
  ~SweepReader();
  SweepReader(const SweepReader&) = delete;
  SweepReader& operator=(const SweepReader&) = delete;

  // Faults the ring's memory in from `threads` threads at once, before anything is read: the
  // readers would otherwise fault it in one page after another as they first fill each block,
  // which (where the host backs memory only once it is touched) slows the start of a sweep to
  // a fraction of its speed. Call before the first chunk.
  void prefault(unsigned threads);
  // Read-ahead never goes past this absolute sector (the end of the region being swept).
  void setLimit(uint64_t absoluteEnd);
  // The bytes of up to `count` sectors from absolute sector `first`; `sectorsRead` tells how
  // many of them were read: as far as the first unreadable sector or the end of the block
  // that holds `first` (0 when the first sector cannot be read). Valid until the next call.
  const uint8_t* chunk(uint64_t first, uint32_t count, uint32_t& sectorsRead);

  // The carving engine's view of the ring: up to `len` bytes at absolute byte `offset`, as far
  // as one block holds them. Bytes ahead of what is read are read (the ring moves on to them);
  // bytes behind it that the ring no longer holds give an empty span, and the caller reads
  // them itself. Valid until the next call of either kind.
  Bytes bytesAt(uint64_t offset, size_t len) override;
  // Copies of what the ring holds (or reads next anyway) for the detectors' own reads; the
  // views handed out stay valid.
  size_t copyAt(uint64_t offset, uint8_t* dst, size_t len) override;

  // The ring lent to the length rules run ahead of the sweep (MeasureAhead): the stretches
  // read and not yet passed, in order, and windows that never move the read-ahead.
  bool nextAhead(AheadBlock& block) override;
  void releaseAhead(AheadBlock& block) override;
  std::unique_ptr<AheadWindow> aheadWindow() override;
  void stopAhead() override;

  // Sector reads the reader thread made, in sectors (the benchmarks and tests count them).
  uint64_t sectorsFetched() const;

  // What the sweep's own waits ask and tell, from the sweep's thread.
  struct Watch {
    // True when the sweep is to stop (asked after each slice of a wait).
    std::function<bool()> stopRequested;
    // No block filled and nothing being read for `stallAfter` while the sweep waits: told
    // once, with describe()'s text, until something moves again (then `moving`).
    std::function<void(const std::string& states)> stalled;
    std::function<void()> moving;
    std::chrono::milliseconds stallAfter{15000};
  };
  void setWatch(Watch watch);
  // Ends every wait on the ring, now and later, from any thread: the sweep's calls answer as
  // for what is not held, the walk threads get no more stretches, the readers stop.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Each thread's state and the ring's, one line each, for a report of a stall.
  std::string describe() const;
  bool sweepWaited() override;

 private:
  enum class State : uint8_t { kFree, kReading, kFull };
  struct Block {
    uint64_t start = 0;
    uint32_t count = 0;
    State state = State::kFree;
    // Left uninitialised: zeroing megabytes of ring before the first read would only delay
    // it, and every byte handed out has been read into it.
    uint8_t* data = nullptr;  // page-aligned, inside the ring's memory
    std::vector<uint8_t> ok;  // per sector: 1 when it was read
    bool whole = false;       // every sector was read
    uint32_t lent = 0;        // stretches and views lent to threads ahead of the sweep
    uint64_t end() const { return start + count; }
  };
  void readBlock(SectorReader& reader, Block& b, uint64_t start, uint32_t count);
  void run(SectorReader& reader, size_t index);
  // The full block holding `sector`, or -1 (lock held).
  int held(uint64_t sector) const;
  bool inFlight(uint64_t sector) const;
  // Blocks read or being read that reach past the consumer's position.
  size_t ahead() const;
  // A slot the reader may fill next: a free one, else the oldest one behind the consumer, else
  // (for a block the consumer waits for) the one farthest ahead; -1 when none may be taken.
  int slotToFill() const;
  // Waits until `sector` is in a full block and returns that block, reading it first when it
  // lies at or past the reader's position or `restart` allows going back; -1 when it is behind
  // and not held (lock held).
  int await(std::unique_lock<std::mutex>& lock, uint64_t sector, bool restart);
  void wakeWorker() {
    if (workersWaiting_ > 0) workCv_.notify_one();
  }
  // The sweep's thread waits on readyCv_ for at most one slice; false when it is to stop.
  // `since` is when the caller's wait began (set on the first slice).
  bool sweepWait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point& since);
  // Between slices of a wait of the sweep's: asks the stop check (with the lock given up) and
  // watches for a stall. True when the sweep is to stop (the ring is cancelled then).
  bool afterSlice(std::unique_lock<std::mutex>& lock);
  // A slot gets its first lend or loses its last (R3, R5).
  bool mayLend(const Block& b) const { return b.lent > 0 || lentBlocks_ < lendCap_; }
  void lend(Block& b) {
    if (b.lent++ == 0) ++lentBlocks_;
  }
  void checkInvariants() const;
  void cancelLocked();
  std::string describeLocked() const;
  bool ended() const { return stop_ || cancelled_.load(std::memory_order_relaxed); }
  // After the consumer moved on: the reader is woken once half of what it may read ahead is
  // free, so that it reads several blocks per wake-up instead of one.
  void refill() {
    if (workersWaiting_ > 0 && ahead() * 2 <= depth_) workCv_.notify_all();
  }
  class Peek;
  // A window's view at `offset` for a thread ahead of the sweep: only what is held, waiting
  // only for a block being read; `pin` is the block it keeps lent.
  Bytes peekAt(int& pin, uint64_t offset, size_t len);
  size_t peekCopy(uint64_t offset, uint8_t* dst, size_t len);
  // Copies what the ring holds of `len` bytes at `offset`, waiting for blocks being read; for
  // the sweep (copyAt) also for the block next in line, which it asks to be read.
  size_t copyHeld(std::unique_lock<std::mutex>& lock, uint64_t offset, uint8_t* dst, size_t len,
                  bool sweep);
  void unpin(int& pin);
  // Sectors that can be read from `first` on in the block.
  static uint32_t readableFrom(const Block& b, uint64_t first);
  // A block was read: the consumer and the threads that wait for a block being read are all
  // woken; of the threads that wait for a stretch, one (it wakes the next when it finds more):
  // a wake-up for each of them on every block would keep them queueing on the lock.
  void readyNotify() {
    if (consumerWaits_ || aheadWaiting_ > 0) readyCv_.notify_all();
    if (stretchWaiting_ > 0) stretchCv_.notify_one();
  }
  const uint8_t* serve(const Block& b, uint64_t first, uint32_t count, uint32_t& sectorsRead) const;
  Bytes view(const Block& b, uint64_t offset, size_t len) const;

  uint32_t bps_;
  uint32_t blockSectors_;
  uint32_t pieceSectors_;
  std::vector<Block> ring_;
  // One mapping for every block.
  void* memory_ = nullptr;
  size_t memoryBytes_ = 0;
  mutable std::mutex mu_;
  // The reader waits on one, the consumer on the other; each is woken only when it waits and
  // what it waits for may have changed (a wake-up per chunk would cost more than the reads).
  std::condition_variable workCv_, readyCv_;
  std::condition_variable stretchCv_;  // threads ahead of the sweep that wait for a stretch
  size_t workersWaiting_ = 0;
  bool consumerWaits_ = false;
  uint64_t cursor_ = 0;  // the sector the consumer looks at now
  uint64_t sweepCursor_ = 0;  // the sector of the sweep's chunk
  uint64_t next_ = 0;    // where the reader goes on
  uint64_t limit_ = 0;
  size_t depth_ = 1;     // how many blocks the reader may hold ahead now (up to the ring)
  bool demand_ = false;  // the consumer waits for the block at next_
  int chunkPin_ = -1;    // the block of the last chunk, kept while the classifier reads it
  int viewPin_ = -1;     // the block of the last view, kept while a length rule reads it
  uint64_t fetched_ = 0;
  std::atomic<uint64_t> blocksRead_{0};  // blocks the readers have filled, for spinning waiters
  uint64_t aheadNext_ = 0;  // where the threads ahead of the sweep go on
  size_t aheadWaiting_ = 0;    // threads ahead of the sweep that wait for a block being read
  size_t stretchWaiting_ = 0;
  bool starved_ = false;  // a reader waits for a slot to fill
  bool aheadStopped_ = false;
  bool stop_ = false;
  std::atomic<bool> cancelled_{false};
  size_t lendCap_ = 1;     // R3
  size_t lentBlocks_ = 0;  // slots with lent > 0
  size_t capWaiting_ = 0;  // walk threads that wait for a stretch because of the cap
  // What each reader does now, for describe(): the block it reads, or kIdle.
  static constexpr uint64_t kIdle = UINT64_MAX;
  std::vector<uint64_t> readerAt_;
  size_t readersBusy() const {
    return static_cast<size_t>(
        std::count_if(readerAt_.begin(), readerAt_.end(), [](uint64_t at) { return at != kIdle; }));
  }
  Watch watch_;
  // The stall watch of the sweep's waits: since when nothing moved, at which count of filled
  // blocks, and when the sweep last waited (a wait after a pause starts a new watch).
  std::chrono::steady_clock::time_point stillSince_{}, lastSlice_{};
  uint64_t stillMark_ = 0;
  bool stallTold_ = false;  // the stall since stillSince_ was reported
  std::vector<std::thread> workers_;
};

}  // namespace kestrune
