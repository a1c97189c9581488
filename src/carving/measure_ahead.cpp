// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/measure_ahead.h"

#include <algorithm>

#include "carving/signature_catalogue.h"
#include "carving/text_carving.h"
#include "carving/types.h"

namespace kestrune {
namespace {

// Rules that read what the sweep carved before them, or that add to it.
bool RunsOnlyInOrder(int type) { return type == carving::kTypeTs || type == carving::kTypeMts; }

}  // namespace

MeasureAhead::MeasureAhead(AheadSource& ring, SectorReader& source, uint32_t sectorSize,
                           unsigned threads, FileSystemTest fileSystems)
    : ring_(ring),
      source_(source),
      sectorSize_(sectorSize ? sectorSize : 512),
      fileSystems_(std::move(fileSystems)) {
  const unsigned n = std::max(1u, threads);
  states_ = std::make_unique<ThreadState[]>(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(states_[i]); });
}

MeasureAhead::~MeasureAhead() {
  ring_.stopAhead();
  for (std::thread& t : threads_) t.join();
}

uint64_t MeasureAhead::takenCount() const { return taken_.load(std::memory_order_relaxed); }

std::string MeasureAhead::describe() const {
  std::string out;
  for (size_t i = 0; i < threads_.size(); ++i) {
    const uint64_t stretch = states_[i].stretch.load(std::memory_order_relaxed);
    const uint64_t measuring = states_[i].measuring.load(std::memory_order_relaxed);
    out += "thread ahead " + std::to_string(i + 1) + ": ";
    if (stretch == kNone)
      out += "waiting for a stretch";
    else
      out += "looking at the stretch from sector " + std::to_string(stretch);
    if (measuring != kNone)
      out += ", measuring the candidate at sector " + std::to_string(measuring);
    out += "\n";
  }
  out += "sweep: passed sector " + std::to_string(passed_.load(std::memory_order_relaxed)) + ", " +
         std::to_string(takenCount()) + " answers taken\n";
  return out;
}

MeasureAhead::Stretch* MeasureAhead::stretchAt(uint64_t sector) {
  passTo(sector);
  if (at_ && sector >= at_->first && sector < at_->end()) return at_.get();
  if (!at_ && sector < retry_) return nullptr;
  at_.reset();
  std::lock_guard hold(mu_);
  // Stretches the sweep has passed are of no use any more.
  while (!stretches_.empty() && stretches_.begin()->second->end() <= sector)
    stretches_.erase(stretches_.begin());
  auto it = stretches_.upper_bound(sector);
  if (it == stretches_.begin() || sector >= std::prev(it)->second->end()) {
    // Not taken yet: the sweep classifies a few sectors itself before it asks again.
    retry_ = sector + 64;
    return nullptr;
  }
  at_ = std::prev(it)->second;
  return at_.get();
}

bool MeasureAhead::take(uint64_t sector, int type, uint64_t& length, bool& broken) {
  retry_ = 0;  // a candidate is worth the look, however recently the last one failed
  Stretch* s = stretchAt(sector);
  if (!s) return false;
  std::unique_lock lock(s->mu);
  const Answer* a = nullptr;
  for (;;) {
    const auto it = std::lower_bound(s->answers.begin(), s->answers.end(), sector,
                                     [](const Answer& x, uint64_t at) { return x.sector < at; });
    if (it != s->answers.end() && it->sector == sector) {
      if (it->done) {
        a = &*it;
        break;
      }
    } else if (it != s->answers.end() || s->complete) {
      return false;  // the thread went past the sector and found nothing to measure there
    }
    // Being measured, or not reached yet (the thread is on its way, and the sweep is as
    // quick to wait for it as to measure the file itself).
    s->sweepWaits = true;
    const bool woken = s->cv.wait_for(lock, kSweepWaitSlice) == std::cv_status::no_timeout;
    s->sweepWaits = false;
    if (!woken) {
      // A Stop reaches the sweep here too, however long the thread takes.
      lock.unlock();
      const bool stop = ring_.sweepWaited();
      lock.lock();
      if (stop) return false;
    }
  }
  if (!a->usable || a->type != type) return false;
  length = a->length;
  broken = a->broken;
  taken_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint32_t MeasureAhead::inertRun(uint64_t sector, uint32_t most) {
  Stretch* s = stretchAt(sector);
  if (!s) return 0;
  uint64_t i = sector - s->first;
  const uint64_t end = std::min<uint64_t>(s->ready.load(std::memory_order_acquire), i + most);
  const uint64_t from = i;
  while (i < end && s->inertAt(i)) ++i;
  return static_cast<uint32_t>(i - from);
}

uint64_t MeasureAhead::coveredAt(uint64_t sector) {
  std::lock_guard hold(coversMu_);
  const uint64_t passed = passed_.load(std::memory_order_relaxed);
  while (!covers_.empty() && covers_.begin()->second <= passed) covers_.erase(covers_.begin());
  auto it = covers_.lower_bound(sector);
  if (it == covers_.begin()) return 0;
  --it;
  return it->second > sector ? it->second : 0;
}

void MeasureAhead::cover(uint64_t first, uint64_t after) {
  {
    std::lock_guard hold(coversMu_);
    covers_[first] = after;
  }
  const uint64_t length = after - first;
  if (first >> kFirstBits || length >> (64 - kFirstBits)) return;  // too far or too long to pack
  const uint64_t k = recentCount_.fetch_add(1, std::memory_order_relaxed);
  recent_[k % kRecentCovers].store(first | length << kFirstBits, std::memory_order_release);
}

uint64_t MeasureAhead::recentCoverEnd(uint64_t sector, uint64_t& seen) const {
  if (recentCount_.load(std::memory_order_relaxed) == seen) return 0;
  // One that started before this sector may cover it. (None starts inside the caller's
  // stretch: only its thread looks at it.) A slot overwritten meanwhile still holds a file
  // that was measured, and any such file may be stepped over.
  const uint64_t now = recentCount_.load(std::memory_order_acquire);
  uint64_t end = 0;
  for (uint64_t k = now - std::min<uint64_t>(now - seen, kRecentCovers); k < now; ++k) {
    const uint64_t v = recent_[k % kRecentCovers].load(std::memory_order_acquire);
    const uint64_t first = v & ((uint64_t{1} << kFirstBits) - 1), after = first + (v >> kFirstBits);
    if (first <= sector && sector < after) end = std::max(end, after);
  }
  seen = now;
  return end;
}

void MeasureAhead::run(ThreadState& state) {
  CarveContext ctx;
  ctx.sectorSize = sectorSize_;
  ctx.source = &source_;  // for its size: nothing is read through it here
  ctx.ahead = true;
  ctx.tsFollowUp = false;
  const std::unique_ptr<AheadWindow> window = ring_.aheadWindow();
  ctx.window = window.get();
  AheadBlock block;
  // The window gives back what it keeps before the next stretch is asked for: a thread that
  // waits keeps nothing of the ring.
  for (; ring_.nextAhead(block); window->release()) {
    state.stretch.store(block.first, std::memory_order_relaxed);
    measureStretch(ctx, *window, block, state);
    state.stretch.store(kNone, std::memory_order_relaxed);
  }
}

void MeasureAhead::measureStretch(CarveContext& ctx, AheadWindow& window, const AheadBlock& block,
                                  ThreadState& state) {
  const uint32_t ss = sectorSize_;
  auto stretch = std::make_shared<Stretch>();
  stretch->first = block.first;
  stretch->count = block.sectors;
  const uint32_t words = (block.sectors + 63) / 64;
  stretch->inert = std::make_unique<std::atomic<uint64_t>[]>(words);
  {
    std::lock_guard hold(mu_);
    stretches_.emplace(block.first, stretch);
  }
  uint64_t inert = 0;  // the bits of the current 64 sectors
  auto handOver = [&](uint32_t upTo) {
    stretch->inert[(upTo - 1) / 64].store(inert, std::memory_order_relaxed);
    stretch->ready.store(upTo, std::memory_order_release);
    inert = 0;
  };
  // The sweep is woken only when it waits for this stretch.
  auto tell = [&stretch](std::unique_lock<std::mutex>& lock) {
    const bool wake = stretch->sweepWaits;
    lock.unlock();
    if (wake) stretch->cv.notify_all();
  };
  // A text is measured from the sector where it starts, not again from each sector inside it;
  // after one, the sweep looks for the next where it ended. Whether the sector before the
  // stretch is text is asked only when the first sector looked at is text itself (the copy
  // takes the ring's lock).
  int textBefore = block.first > 0 ? -1 : 0;  // -1: not asked yet
  auto before = [&] {
    if (textBefore < 0) {
      std::vector<uint8_t> prior(ss);
      textBefore = window.copyAt((block.first - 1) * ss, prior.data(), ss) == ss &&
                   carving::IsTextStart(Bytes(prior.data(), ss));
    }
    return textBefore == 1;
  };
  // Inside a file measured here (or before, in an earlier stretch) the sweep steps over the
  // sectors: none of them is looked at again.
  uint64_t seen = recentCount_.load(std::memory_order_acquire);
  uint64_t resumes = coveredAt(block.first);
  for (uint32_t i = 0; i < block.sectors; ++i) {
    if (i > 0 && i % 64 == 0) handOver(i);
    const uint64_t abs = block.first + i;
    if (abs < passed_.load(std::memory_order_relaxed)) continue;  // the sweep is there already
    if (i % 16 == 0) resumes = std::max(resumes, recentCoverEnd(abs, seen));
    if (abs < resumes) continue;
    const Bytes rest(block.data + static_cast<size_t>(i) * ss,
                     static_cast<size_t>(block.sectors - i) * ss);
    const Bytes sector = rest.first(ss);
    // Plain text that goes on from the sector before: inside a text, no candidate to look for
    // (a guess; a wrong one only leaves a candidate to the sweep).
    if (textBefore != 0 && carving::IsPlainTextSector(sector) && before()) continue;
    if (fileSystems_ && fileSystems_(rest)) {
      textBefore = 0;
      continue;
    }
    ctx.startSector = ctx.currentSector = abs;
    ctx.offered = rest;
    ctx.missed = false;
    ctx.carveBroken = false;
    const int type = CandidateType(ctx, sector);
    const bool detectionMissed = ctx.missed;
    const bool text = type == kNoType && carving::IsTextStart(sector);
    const bool textStart = text && (abs == resumes || !before());
    textBefore = text;
    if (type == kNoType && !text) {
      if (!detectionMissed) inert |= uint64_t{1} << (i % 64);
      continue;
    }
    if (type == kNoType ? !textStart : RunsOnlyInOrder(type)) continue;
    const SignatureEntry* row = type == kNoType ? nullptr : entryForType(type);
    if (type != kNoType && (!row || !row->rule.measure)) continue;
    const int key = type == kNoType ? carving::kTypeText : type;
    {
      std::unique_lock lock(stretch->mu);
      Answer& begun = stretch->answers.emplace_back();
      begun.sector = abs;
      begun.type = key;
      tell(lock);
    }
    state.measuring.store(abs, std::memory_order_relaxed);
    Answer a;
    a.sector = abs;
    a.type = key;
    ctx.currentSector = ctx.startSector;
    if (row) {
      a.length = row->rule.measure(ctx, sector, row->rule.maximum);
    } else {
      a.length = carving::MeasureText(ctx, sector, carving::ClassifyText(sector),
                                      carving::kTextMaximum);
    }
    a.broken = ctx.carveBroken;
    a.usable = !ctx.missed;
    // The sweep steps over what it carves by its length, unless the length came from a header
    // (which may lie): the next sector it looks at is the one after the file.
    uint64_t after = 0;
    if (a.usable && a.length > 0 && !LengthFromHeader(key)) {
      after = abs + (a.length + ss - 1) / ss;
      resumes = after;
      cover(abs, after);
    }
    a.done = true;
    state.measuring.store(kNone, std::memory_order_relaxed);
    std::unique_lock lock(stretch->mu);
    stretch->answers.back() = a;
    tell(lock);
  }
  ctx.offered = {};  // the stretch goes back to the ring
  if (block.sectors > 0) handOver(block.sectors);
  std::unique_lock lock(stretch->mu);
  stretch->complete = true;
  tell(lock);
}

}  // namespace kestrune
