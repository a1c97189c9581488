// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/formatted/sweep_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/mman.h>

#include "core/result_codes.h"

namespace kestrune {
namespace {

constexpr int kSpinsBeforeSleep = 2;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

SweepReader::SweepReader(SectorReader& reader, uint32_t bytesPerSector, size_t blockBytes,
                         size_t ringBlocks)
    : SweepReader(std::vector<SectorReader*>{&reader}, bytesPerSector, blockBytes, ringBlocks) {}

SweepReader::SweepReader(const std::vector<SectorReader*>& readers, uint32_t bytesPerSector,
                         size_t blockBytes, size_t ringBlocks)
    : bps_(bytesPerSector ? bytesPerSector : 512) {
  pieceSectors_ = std::max<uint32_t>(1, static_cast<uint32_t>(65536 / bps_));
  blockSectors_ = std::max<uint32_t>(pieceSectors_, static_cast<uint32_t>(blockBytes / bps_));
  blockSectors_ -= blockSectors_ % pieceSectors_;
  // Two blocks may be pinned (the classifier's chunk and a length rule's view); the rest read
  // ahead.
  ring_.resize(std::max<size_t>(3 + readers.size(), ringBlocks));
  lendCap_ = ring_.size() - 2 - readers.size();  // R3: at least 1 by the size above
  readerAt_.assign(readers.size(), kIdle);
  // The kernel copies page-cached data several times faster into a page-aligned buffer than
  // into one a few bytes off (as a plain heap block is). Plain pages: a huge page costs far
  // more to fault in where the machine hands memory back and forth (a virtual machine whose
  // host backs memory only once it is touched), and copying into either is as fast.
  constexpr size_t kPage = 4096;
  const size_t stride = (static_cast<size_t>(blockSectors_) * bps_ + kPage - 1) / kPage * kPage;
  memoryBytes_ = stride * ring_.size();
  memory_ = mmap(nullptr, memoryBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory_ == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<uint8_t*>(memory_);
  for (size_t i = 0; i < ring_.size(); ++i) ring_[i].data = base + i * stride;
  for (size_t i = 0; i < readers.size(); ++i)
    workers_.emplace_back([this, r = readers[i], i] { run(*r, i); });
}

SweepReader::~SweepReader() {
  {
    std::lock_guard hold(mu_);
    stop_ = true;
  }
  workCv_.notify_all();
  readyCv_.notify_all();
  stretchCv_.notify_all();
  for (std::thread& t : workers_) t.join();
  if (memory_) munmap(memory_, memoryBytes_);
}

void SweepReader::prefault(unsigned threads) {
  threads = std::max(1u, threads);
  auto* base = static_cast<uint8_t*>(memory_);
  const size_t pages = memoryBytes_ / 4096;
  std::vector<std::thread> touch;
  for (unsigned t = 0; t < threads; ++t) {
    touch.emplace_back([=] {
      for (size_t p = pages * t / threads; p < pages * (t + 1) / threads; ++p) base[p * 4096] = 0;
    });
  }
  for (std::thread& t : touch) t.join();
}

void SweepReader::setLimit(uint64_t absoluteEnd) {
  std::lock_guard hold(mu_);
  limit_ = absoluteEnd;
  next_ = absoluteEnd;  // nothing is read until the first chunk says where
  aheadNext_ = 0;
  demand_ = false;
  depth_ = 1;
}

uint64_t SweepReader::sectorsFetched() const {
  std::lock_guard hold(mu_);
  return fetched_;
}

void SweepReader::readBlock(SectorReader& reader, Block& b, uint64_t start, uint32_t count) {
  b.ok.assign(count, 0);
  b.whole = false;
  uint64_t read = 0;
  if (reader.ReadSectors(count, b.data, start, bps_, &read) == kOk) {
    std::fill(b.ok.begin(), b.ok.end(), 1);
    b.whole = true;
    return;
  }
  // Something in the block failed: read it again piece by piece, and a piece that fails
  // sector by sector past its bad sectors, so that only unreadable sectors are lost.
  const uint32_t pieces = (count + pieceSectors_ - 1) / pieceSectors_;
  // A cancel ends the block between two reads (R6): a failing card may answer each of them
  // only after a long time. What is not read stays marked so.
  for (uint32_t p = 0; p < pieces && !cancelled(); ++p) {
    const uint32_t first = p * pieceSectors_;
    const uint32_t n = std::min(pieceSectors_, count - first);
    uint8_t* dst = b.data + static_cast<size_t>(first) * bps_;
    uint64_t got = 0;
    reader.ReadSectors(n, dst, start + first, bps_, &got);
    std::fill_n(b.ok.begin() + first, got, 1);
    // The call stopped at sector `got`. The next readable sector is found by probing
    // ever farther (1, 2, 4, … sectors on) and narrowing down between the last failed probe
    // and the first good one; from there the rest of the piece is read in one call again. A
    // bad spot costs a few failed reads of its own, a piece that stays bad about log2 of it.
    auto readOne = [&](uint32_t i) {
      uint64_t one = 0;
      const bool ok = reader.ReadSectors(1, dst + static_cast<size_t>(i) * bps_,
                                          start + first + i, bps_, &one) == kOk;
      if (ok) b.ok[first + i] = 1;
      return ok;
    };
    auto readRest = [&](uint32_t from) {
      uint64_t rest = 0;
      reader.ReadSectors(n - from, dst + static_cast<size_t>(from) * bps_, start + first + from,
                          bps_, &rest);
      std::fill_n(b.ok.begin() + first + from, rest, 1);
      return from + static_cast<uint32_t>(rest);
    };
    uint32_t at = static_cast<uint32_t>(got);  // a call that failed may have read nothing at all
    while (at < n && !cancelled()) {
      if (readOne(at)) {
        at = readRest(at + 1);
        continue;
      }
      uint32_t lastBad = at, good = n;
      for (uint32_t step = 1; at + step < n && !cancelled(); step *= 2) {
        if (readOne(at + step)) {
          good = at + step;
          break;
        }
        lastBad = at + step;
      }
      if (good == n) break;  // the rest of the piece is unreadable
      while (good - lastBad > 1 && !cancelled()) {
        const uint32_t mid = lastBad + (good - lastBad) / 2;
        if (readOne(mid)) good = mid;
        else lastBad = mid;
      }
      at = readRest(good);
    }
  }
}

int SweepReader::held(uint64_t sector) const {
  for (size_t i = 0; i < ring_.size(); ++i) {
    const Block& b = ring_[i];
    if (b.state == State::kFull && sector >= b.start && sector < b.end()) return static_cast<int>(i);
  }
  return -1;
}

bool SweepReader::inFlight(uint64_t sector) const {
  for (const Block& b : ring_)
    if (b.state == State::kReading && sector >= b.start && sector < b.end()) return true;
  return false;
}

size_t SweepReader::ahead() const {
  size_t n = 0;
  for (const Block& b : ring_)
    if (b.state != State::kFree && b.end() > cursor_) ++n;
  return n;
}

int SweepReader::slotToFill() const {
  int done = -1, behind = -1, farthest = -1, any = -1;
  for (size_t i = 0; i < ring_.size(); ++i) {
    const Block& b = ring_[i];
    const int slot = static_cast<int>(i);
    if (b.state == State::kFree) return slot;
    if (b.state != State::kFull || slot == chunkPin_ || slot == viewPin_ || b.lent > 0) continue;
    auto later = [&](int other) { return other < 0 || b.start > ring_[other].start; };
    if (b.end() <= sweepCursor_) {
      // The sweep is past it for good.
      if (done < 0 || b.start < ring_[done].start) done = slot;
    } else if (b.end() <= cursor_) {
      // A length rule is past it. Should its file turn out shorter, the sweep goes on right
      // after its chunk: the blocks nearest to it are kept longest.
      if (later(behind)) behind = slot;
    } else if (b.start > next_) {
      if (later(farthest)) farthest = slot;
    }
    if (later(any)) any = slot;
  }
  if (done >= 0) return done;
  if (behind >= 0) return behind;
  if (!demand_) return -1;
  // The consumer waits for this block: it may take any slot that is not pinned.
  return farthest >= 0 ? farthest : any;
}

void SweepReader::run(SectorReader& reader, size_t index) {
  std::unique_lock lock(mu_);
  for (;;) {
    int slot = -1;
    ++workersWaiting_;
    workCv_.wait(lock, [&] {
      if (ended()) return true;
      // What the ring holds or is reading already is not read again.
      for (int h; next_ < limit_ && ((h = held(next_)) >= 0 || inFlight(next_));) {
        if (h >= 0) {
          next_ = ring_[h].end();
        } else {
          for (const Block& b : ring_)
            if (b.state == State::kReading && next_ >= b.start && next_ < b.end()) next_ = b.end();
        }
        demand_ = false;
      }
      if (next_ >= limit_ || (!demand_ && ahead() >= depth_)) return false;
      slot = slotToFill();
      if (slot < 0) starved_ = true;
      return slot >= 0;
    });
    --workersWaiting_;
    if (ended()) return;
    Block& b = ring_[slot];
    b.start = next_;
    b.count = static_cast<uint32_t>(std::min<uint64_t>(blockSectors_, limit_ - next_));
    b.state = State::kReading;
    next_ = b.end();
    demand_ = false;
    readerAt_[index] = b.start;
    checkInvariants();
    lock.unlock();
    readBlock(reader, b, b.start, b.count);
    lock.lock();
    readerAt_[index] = kIdle;
    b.state = State::kFull;
    fetched_ += b.count;
    blocksRead_.fetch_add(1, std::memory_order_release);
    readyNotify();
  }
}

int SweepReader::await(std::unique_lock<std::mutex>& lock, uint64_t sector, bool restart) {
  const size_t deepest = ring_.size() - 2;
  bool waited = false;
  std::chrono::steady_clock::time_point since{};
  for (;;) {
    if (cancelled()) return -1;
    const int h = held(sector);
    if (h >= 0) {
      // Met where the read-ahead had put it: the consumer goes on in order, so the reader may
      // go farther ahead.
      if (!waited && h != chunkPin_ && h != viewPin_) depth_ = std::min(deepest, depth_ * 2);
      return h;
    }
    if (!inFlight(sector)) {
      if (sector >= limit_) return -1;
      if (sector < next_ && !restart) return -1;
      if (sector != next_) {
        // A jump (a carved file stepped over, a structure walk skipping data): read from here
        // on, one block ahead at first and deeper again as the consumer goes on in order, so
        // that the next jump leaves little read for nothing.
        next_ = sector;
        depth_ = 1;
      } else {
        depth_ = std::min(deepest, depth_ * 2);  // in order, faster than the read-ahead
      }
      demand_ = true;
      wakeWorker();
    }
    waited = true;
    if (!sweepWait(lock, since)) return -1;
  }
}

bool SweepReader::sweepWait(std::unique_lock<std::mutex>& lock,
                            std::chrono::steady_clock::time_point& since) {
  if (since == std::chrono::steady_clock::time_point{}) since = std::chrono::steady_clock::now();
  consumerWaits_ = true;
  readyCv_.wait_for(lock, kSweepWaitSlice);
  consumerWaits_ = false;
  if (cancelled()) return false;
  // Asked once the wait has lasted a slice, counted by the clock and not by the wake-ups:
  // wake-ups for other blocks could otherwise keep a Stop from being seen.
  if (std::chrono::steady_clock::now() - since < kSweepWaitSlice) return true;
  return !afterSlice(lock);
}

bool SweepReader::sweepWaited() {
  std::unique_lock lock(mu_);
  return afterSlice(lock);
}

bool SweepReader::afterSlice(std::unique_lock<std::mutex>& lock) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (now - lastSlice_ < kSweepWaitSlice) return cancelled();
  // Something moved: a block was filled, one is being read, or the sweep did work of its own
  // since it last waited (a pause between two waits longer than a few slices).
  const uint64_t mark = blocksRead_.load(std::memory_order_relaxed);
  const bool moved =
      mark != stillMark_ || readersBusy() > 0 || now - lastSlice_ > 3 * kSweepWaitSlice;
  lastSlice_ = now;
  if (moved) {
    stillMark_ = mark;
    stillSince_ = now;
    stallTold_ = false;
  }
  const bool stall =
      !moved && !stallTold_ && watch_.stalled && now - stillSince_ >= watch_.stallAfter;
  std::string states;
  if (stall) {
    stallTold_ = true;
    states = describeLocked();
  }
  // The watch's calls reach outside (the scan's progress callback): not under the lock.
  lock.unlock();
  if (stall) watch_.stalled(states);
  const bool stop = watch_.stopRequested && watch_.stopRequested();
  lock.lock();
  if (stop && !cancelled()) cancelLocked();
  return cancelled();
}

void SweepReader::setWatch(Watch watch) {
  std::lock_guard hold(mu_);
  watch_ = std::move(watch);
}

void SweepReader::cancel() {
  std::lock_guard hold(mu_);
  cancelLocked();
}

void SweepReader::cancelLocked() {
  cancelled_.store(true, std::memory_order_release);
  workCv_.notify_all();
  readyCv_.notify_all();
  stretchCv_.notify_all();
}

std::string SweepReader::describe() const {
  std::lock_guard hold(mu_);
  return describeLocked();
}

std::string SweepReader::describeLocked() const {
  auto u = [](uint64_t v) { return std::to_string(v); };
  size_t freeSlots = 0, reading = 0, full = 0;
  for (const Block& b : ring_) {
    freeSlots += b.state == State::kFree;
    reading += b.state == State::kReading;
    full += b.state == State::kFull;
  }
  std::string out;
  out += "sweep: at sector " + u(sweepCursor_) + ", looking at " + u(cursor_) +
         (consumerWaits_ ? ", waiting for a block" : "") +
         (demand_ ? ", asked for " + u(next_) : "") + (cancelled() ? ", cancelled" : "") + "\n";
  out += "ring: " + u(ring_.size()) + " slots (" + u(freeSlots) + " free, " + u(reading) +
         " being read, " + u(full) + " full), " + u(lentBlocks_) + " lent (at most " + u(lendCap_) +
         "), read-ahead to " + u(next_) + " of " + u(limit_) + ", depth " + u(depth_) +
         (starved_ ? ", a reader found no slot" : "") + "\n";
  for (size_t i = 0; i < readerAt_.size(); ++i)
    out += "reader " + u(i + 1) + ": " +
           (readerAt_[i] == kIdle ? std::string("waiting for a block to read")
                                  : "reading the block at sector " + u(readerAt_[i])) +
           "\n";
  out += "threads ahead: " + u(stretchWaiting_) + " waiting for a stretch (" + u(capWaiting_) +
         " of them for the lending cap), " + u(aheadWaiting_) +
         " waiting for a block being read, next stretch at " + u(aheadNext_) +
         (aheadStopped_ ? ", stopped" : "") + "\n";
  for (size_t i = 0; i < ring_.size(); ++i) {
    const Block& b = ring_[i];
    if (b.state == State::kFree) continue;
    out += "slot " + u(i) + ": " + (b.state == State::kReading ? "being read " : "full ") +
           u(b.start) + "+" + u(b.count) + (b.lent ? ", lent " + u(b.lent) : "") +
           (static_cast<int>(i) == chunkPin_ ? ", the sweep's chunk" : "") +
           (static_cast<int>(i) == viewPin_ ? ", the sweep's view" : "") + "\n";
  }
  return out;
}

void SweepReader::checkInvariants() const {
#if defined(KESTRUNE_INVARIANTS) || !defined(NDEBUG)
  size_t lentSlots = 0, reading = 0;
  auto fail = [this](const char* rule) {
    std::fprintf(stderr, "sweep ring: %s broken\n%s", rule, describeLocked().c_str());
    std::abort();
  };
  for (size_t i = 0; i < ring_.size(); ++i) {
    const Block& b = ring_[i];
    if (b.lent > 0) {
      ++lentSlots;
      if (b.state != State::kFull) fail("R2 (a lent slot is full)");
    }
    reading += b.state == State::kReading;
  }
  if (lentSlots != lentBlocks_) fail("the count of lent slots");
  if (lentBlocks_ > lendCap_) fail("R3 (lending is bounded)");
  if (reading != readersBusy()) fail("R1 (a reader per slot being read)");
  for (const int pin : {chunkPin_, viewPin_})
    if (pin >= 0 && ring_[pin].state != State::kFull) fail("R2 (a pinned slot is full)");
#endif
}

const uint8_t* SweepReader::chunk(uint64_t first, uint32_t count, uint32_t& sectorsRead) {
  sectorsRead = 0;
  // Most chunks lie in the block of the chunk before: served without the lock (the reader
  // never touches a pinned block, and only this thread moves the pins).
  if (chunkPin_ >= 0 && viewPin_ < 0) {
    const Block& b = ring_[chunkPin_];
    if (first >= b.start && first < b.end()) return serve(b, first, count, sectorsRead);
  }
  std::unique_lock lock(mu_);
  if (cancelled()) return nullptr;
  viewPin_ = -1;  // the sweep asks for its next chunk once the carve before it has ended
  cursor_ = sweepCursor_ = first;
  limit_ = std::max(limit_, first + count);
  const int h = await(lock, first, true);
  if (h != chunkPin_) {
    chunkPin_ = h;
    refill();  // the consumer moved on to another block: those behind it may be refilled
  }
  if (h < 0) return nullptr;
  const Block& b = ring_[h];
  lock.unlock();
  return serve(b, first, count, sectorsRead);
}

uint32_t SweepReader::readableFrom(const Block& b, uint64_t first) {
  const uint64_t off = first - b.start;
  auto n = static_cast<uint32_t>(b.whole ? b.count - off : 0);
  while (off + n < b.count && b.ok[off + n]) ++n;
  return n;
}

bool SweepReader::nextAhead(AheadBlock& out) {
  std::unique_lock lock(mu_);
  unpin(out.slot);  // one lock for giving the last stretch back and taking the next
  for (int spins = 0;;) {
    if (aheadStopped_ || ended()) return false;
    uint64_t at = std::max(aheadNext_, sweepCursor_);
    if (at < limit_) {
      int h = held(at);
      if (h < 0 && !inFlight(at)) {
        // Not read: the sweep jumped past it, or it is the read-ahead's next. The nearest block
        // after it is looked at instead; what lies between is left to the sweep.
        for (size_t i = 0; i < ring_.size(); ++i) {
          const Block& b = ring_[i];
          if (b.state == State::kFull && b.start > at && b.start < limit_ &&
              (h < 0 || b.start < ring_[h].start))
            h = static_cast<int>(i);
        }
        if (h >= 0) at = ring_[h].start;
      }
      if (h >= 0) {
        Block& b = ring_[h];
        const uint32_t n = readableFrom(b, at);
        if (n == 0) {
          aheadNext_ = at + 1;  // an unreadable sector: the sweep's own
          continue;
        }
        if (!mayLend(b)) {
          // R3: the slot stays the sweep's to refill; this thread waits until one is given
          // back (unpin wakes it).
          ++capWaiting_;
          ++stretchWaiting_;
          stretchCv_.wait(lock);
          --stretchWaiting_;
          --capWaiting_;
          continue;
        }
        lend(b);
        checkInvariants();
        out.first = at;
        out.sectors = n;
        out.data = b.data + (at - b.start) * bps_;
        out.slot = h;
        aheadNext_ = at + n;
        if (stretchWaiting_ > 0 && aheadNext_ < limit_ && held(aheadNext_) >= 0)
          stretchCv_.notify_one();  // the next stretch is there too
        return true;
      }
    }
    if (spins++ < kSpinsBeforeSleep) {
      // The readers finish a block every few tens of microseconds while they keep up: a short
      // spin, off the lock, mostly sees the next one come, where sleeping would cost a
      // wake-up and a place in the queue for the lock.
      const uint64_t seen = blocksRead_.load(std::memory_order_acquire);
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (blocksRead_.load(std::memory_order_acquire) == seen &&
             std::chrono::steady_clock::now() < until) {
        for (int k = 0; k < 16; ++k) CpuRelax();
      }
      lock.lock();
      continue;
    }
    ++stretchWaiting_;
    stretchCv_.wait(lock);
    --stretchWaiting_;
  }
}

void SweepReader::releaseAhead(AheadBlock& block) {
  std::lock_guard hold(mu_);
  unpin(block.slot);
}

void SweepReader::unpin(int& pin) {
  if (pin < 0) return;
  Block& b = ring_[pin];
  pin = -1;
  if (b.lent == 0) {
    checkInvariants();
    std::fprintf(stderr, "sweep ring: a slot given back that was not lent\n");
    std::abort();
  }
  if (--b.lent > 0) return;
  --lentBlocks_;
  // A reader that found no slot to fill may take this one now; a thread that waits because
  // lending was at its cap may take another (all of them: the one notify_one would pick might
  // be one that waits for a stretch not read yet).
  if (starved_) {
    starved_ = false;
    if (workersWaiting_ > 0) workCv_.notify_all();
  }
  if (capWaiting_ > 0) stretchCv_.notify_all();
}

void SweepReader::stopAhead() {
  {
    std::lock_guard hold(mu_);
    aheadStopped_ = true;
  }
  readyCv_.notify_all();
  stretchCv_.notify_all();
}

class SweepReader::Peek final : public AheadWindow {
 public:
  explicit Peek(SweepReader& ring) : ring_(ring) {}
  ~Peek() override { release(); }
  void release() override {
    if (pin_ < 0) return;
    std::lock_guard hold(ring_.mu_);
    ring_.unpin(pin_);
  }
  // Within the block this window keeps lent, without the lock: a lent block is not refilled,
  // and only this thread moves the pin.
  Bytes bytesAt(uint64_t offset, size_t len) override {
    if (len == 0) return {};
    if (pin_ >= 0) {
      const Block& b = ring_.ring_[pin_];
      const uint64_t sector = offset / ring_.bps_;
      if (sector >= b.start && sector < b.end()) return ring_.view(b, offset, len);
    }
    return ring_.peekAt(pin_, offset, len);
  }
  size_t copyAt(uint64_t offset, uint8_t* dst, size_t len) override {
    if (pin_ >= 0 && len > 0) {
      const Block& b = ring_.ring_[pin_];
      const uint64_t first = offset / ring_.bps_, last = (offset + len - 1) / ring_.bps_;
      if (first >= b.start && last < b.end()) {
        const Bytes v = ring_.view(b, offset, len);
        std::memcpy(dst, v.data(), v.size());
        return v.size();
      }
    }
    return ring_.peekCopy(offset, dst, len);
  }

 private:
  SweepReader& ring_;
  int pin_ = -1;
};

std::unique_ptr<AheadWindow> SweepReader::aheadWindow() { return std::make_unique<Peek>(*this); }

Bytes SweepReader::peekAt(int& pin, uint64_t offset, size_t len) {
  if (len == 0) return {};
  const uint64_t sector = offset / bps_;
  std::unique_lock lock(mu_);
  for (;;) {
    const int h = held(sector);
    if (h >= 0) {
      if (h != pin) {
        unpin(pin);
        // R3: past the cap the bytes are left to the sweep, as bytes not held are.
        if (!mayLend(ring_[h])) return {};
        pin = h;
        lend(ring_[h]);
      }
      return view(ring_[h], offset, len);
    }
    if (aheadStopped_ || ended() || !inFlight(sector)) {
      unpin(pin);
      return {};
    }
    ++aheadWaiting_;
    readyCv_.wait(lock);
    --aheadWaiting_;
  }
}

size_t SweepReader::peekCopy(uint64_t offset, uint8_t* dst, size_t len) {
  std::unique_lock lock(mu_);
  return copyHeld(lock, offset, dst, len, false);
}

const uint8_t* SweepReader::serve(const Block& b, uint64_t first, uint32_t count,
                                  uint32_t& sectorsRead) const {
  // As far as the first sector that could not be read, or the end of the block.
  sectorsRead = std::min(count, readableFrom(b, first));
  return b.data + (first - b.start) * bps_;
}

Bytes SweepReader::view(const Block& b, uint64_t offset, size_t len) const {
  const uint64_t sector = offset / bps_;
  const size_t within = static_cast<size_t>(offset % bps_);
  const uint64_t off = sector - b.start;
  const uint64_t n = readableFrom(b, sector);
  if (n == 0) return {};
  const size_t avail = static_cast<size_t>(n * bps_) - within;
  return Bytes(b.data + off * bps_ + within, std::min(len, avail));
}

Bytes SweepReader::bytesAt(uint64_t offset, size_t len) {
  if (len == 0) return {};
  const uint64_t sector = offset / bps_;
  // In a pinned block: no lock needed (see chunk).
  for (const int pin : {viewPin_, chunkPin_}) {
    if (pin < 0) continue;
    const Block& b = ring_[pin];
    if (sector >= b.start && sector < b.end()) return view(b, offset, len);
  }
  std::unique_lock lock(mu_);
  cursor_ = sector;
  const int h = await(lock, sector, false);
  if (h < 0) return {};
  if (h != viewPin_) {
    viewPin_ = h;
    refill();
  }
  const Block& b = ring_[h];
  lock.unlock();
  return view(b, offset, len);
}

size_t SweepReader::copyAt(uint64_t offset, uint8_t* dst, size_t len) {
  // The detectors' reads mostly stay in the block of the sweep's chunk: copied from a pinned
  // block without the lock (see chunk).
  if (len > 0) {
    const uint64_t first = offset / bps_, last = (offset + len - 1) / bps_;
    for (const int pin : {chunkPin_, viewPin_}) {
      if (pin < 0) continue;
      const Block& b = ring_[pin];
      if (first < b.start || last >= b.end()) continue;
      const Bytes v = view(b, offset, len);
      std::memcpy(dst, v.data(), v.size());
      return v.size();
    }
  }
  std::unique_lock lock(mu_);
  return copyHeld(lock, offset, dst, len, true);
}

size_t SweepReader::copyHeld(std::unique_lock<std::mutex>& lock, uint64_t offset, uint8_t* dst,
                             size_t len, bool sweep) {
  size_t done = 0;
  std::chrono::steady_clock::time_point since{};
  while (done < len) {
    const uint64_t at = offset + done;
    const uint64_t sector = at / bps_;
    const int h = held(sector);
    if (h < 0) {
      // Only what is held or being read, and for the sweep what is next in line: a probe
      // farther off is left to the caller, so that it does not move the read-ahead away from
      // where the sweep goes on.
      const bool reading = inFlight(sector);
      if (ended()) break;
      if (!reading && (!sweep || sector != next_ || sector >= limit_)) break;
      if (!sweep && aheadStopped_) break;
      if (!reading) {
        demand_ = true;
        wakeWorker();
      }
      if (sweep) {
        if (!sweepWait(lock, since)) break;
      } else {
        ++aheadWaiting_;
        readyCv_.wait(lock);
        --aheadWaiting_;
      }
      continue;
    }
    // Copied under the lock: the reader takes no slot while it is held.
    const Bytes v = view(ring_[h], at, len - done);
    if (v.empty()) break;
    std::memcpy(dst + done, v.data(), v.size());
    done += v.size();
    if (static_cast<uint64_t>(at - ring_[h].start * bps_) + v.size() < uint64_t{ring_[h].count} * bps_ &&
        done < len)
      break;  // stopped at an unreadable sector
  }
  return done;
}

}  // namespace kestrune
