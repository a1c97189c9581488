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
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

MeasureAhead::~MeasureAhead() {
  ring_.stopAhead();
  for (std::thread& t : threads_) t.join();
}

uint64_t MeasureAhead::takenCount() const {
  std::lock_guard hold(mu_);
  return taken_;
}

bool MeasureAhead::take(uint64_t sector, int type, uint64_t& length, bool& broken) {
  std::unique_lock lock(mu_);
  if (sector > passed_.load(std::memory_order_relaxed))
    passed_.store(sector, std::memory_order_relaxed);
  // Only this thread erases: the iterator stays valid while it waits.
  answers_.erase(answers_.begin(), answers_.lower_bound(sector));
  while (!covers_.empty() && covers_.begin()->second <= sector) covers_.erase(covers_.begin());
  const auto it = answers_.find(sector);
  if (it == answers_.end()) return false;
  if (!it->second.done) {
    sweepWaits_ = true;
    doneCv_.wait(lock, [&] { return it->second.done; });
    sweepWaits_ = false;
  }
  const Answer a = it->second;
  answers_.erase(it);
  if (!a.usable || a.type != type) return false;
  length = a.length;
  broken = a.broken;
  ++taken_;
  return true;
}

uint32_t MeasureAhead::inertRun(uint64_t sector, uint32_t most) {
  if (!inertAt_ || sector < inertFirst_ || sector >= inertFirst_ + inertAt_->count) {
    if (!inertAt_ && sector < inertRetry_) return 0;
    inertAt_ = nullptr;
    std::lock_guard hold(mu_);
    if (sector > passed_.load(std::memory_order_relaxed))
      passed_.store(sector, std::memory_order_relaxed);
    // Stretches the sweep has passed are of no use any more.
    while (!inert_.empty() && inert_.begin()->first + inert_.begin()->second.count <= sector)
      inert_.erase(inert_.begin());
    auto it = inert_.upper_bound(sector);
    if (it == inert_.begin() || sector >= std::prev(it)->first + std::prev(it)->second.count) {
      // Not looked at yet: the sweep classifies a few sectors itself before it asks again.
      inertRetry_ = sector + 64;
      return 0;
    }
    --it;
    inertAt_ = &it->second;
    inertFirst_ = it->first;
  }
  uint64_t i = sector - inertFirst_;
  const uint64_t end = std::min<uint64_t>(inertAt_->count, i + most);
  const uint64_t from = i;
  while (i < end && inertAt_->at(i)) ++i;
  return static_cast<uint32_t>(i - from);
}

void MeasureAhead::begin(uint64_t sector, int type) {
  std::lock_guard hold(mu_);
  Answer& a = answers_[sector];
  a = Answer{};
  a.type = type;
}

uint64_t MeasureAhead::coveredAt(uint64_t sector) const {
  std::lock_guard hold(mu_);
  auto it = covers_.lower_bound(sector);
  if (it == covers_.begin()) return 0;
  --it;
  return it->second > sector ? it->second : 0;
}

void MeasureAhead::finish(uint64_t sector, const Answer& answer, uint64_t after) {
  {
    std::lock_guard hold(mu_);
    if (after > sector) covers_[sector] = after;
    const auto it = answers_.find(sector);
    if (it == answers_.end()) return;  // the sweep went past it meanwhile
    it->second = answer;
    it->second.done = true;
    if (!sweepWaits_) return;  // a wake-up per answer would cost more than most walks
  }
  doneCv_.notify_all();
}

void MeasureAhead::run() {
  CarveContext ctx;
  ctx.sectorSize = sectorSize_;
  ctx.source = &source_;  // for its size: nothing is read through it here
  ctx.ahead = true;
  ctx.tsFollowUp = false;
  const std::unique_ptr<AheadWindow> window = ring_.aheadWindow();
  ctx.window = window.get();
  AheadBlock block;
  while (ring_.nextAhead(block)) {
    measureStretch(ctx, *window, block);
    ring_.releaseAhead(block);
  }
}

void MeasureAhead::measureStretch(CarveContext& ctx, AheadWindow& window,
                                  const AheadBlock& block) {
  const uint32_t ss = sectorSize_;
  Inert inert;
  inert.count = block.sectors;
  inert.bits.assign((block.sectors + 63) / 64, 0);
  // A text is measured from the sector where it starts, not again from each sector inside it;
  // after one, the sweep looks for the next where it ended.
  bool textBefore = false;
  if (block.first > 0) {
    std::vector<uint8_t> before(ss);
    textBefore = window.copyAt((block.first - 1) * ss, before.data(), ss) == ss &&
                 carving::IsTextStart(Bytes(before.data(), ss));
  }
  // Inside a file measured here (or before, in an earlier stretch) the sweep steps over the
  // sectors: none of them is looked at again.
  uint64_t resumes = coveredAt(block.first);
  for (uint32_t i = 0; i < block.sectors; ++i) {
    const uint64_t abs = block.first + i;
    if (abs < passed_.load(std::memory_order_relaxed)) continue;  // the sweep is there already
    if (abs < resumes) continue;
    const Bytes rest(block.data + static_cast<size_t>(i) * ss,
                     static_cast<size_t>(block.sectors - i) * ss);
    const Bytes sector = rest.first(ss);
    // Plain text that goes on from the sector before: inside a text, no candidate to look for
    // (a guess; a wrong one only leaves a candidate to the sweep).
    if (textBefore && carving::IsPlainTextSector(sector)) continue;
    if (fileSystems_ && fileSystems_(rest)) {
      textBefore = false;
      continue;
    }
    ctx.startSector = ctx.currentSector = abs;
    ctx.offered = rest;
    ctx.missed = false;
    ctx.carveBroken = false;
    const int type = CandidateType(ctx, sector);
    const bool detectionMissed = ctx.missed;
    const bool text = type == kNoType && carving::IsTextStart(sector);
    const bool textStart = text && (!textBefore || abs == resumes);
    textBefore = text;
    if (type == kNoType && !text) {
      if (!detectionMissed) inert.bits[i / 64] |= uint64_t{1} << (i % 64);
      continue;
    }
    if (type == kNoType ? !textStart : RunsOnlyInOrder(type)) continue;
    const SignatureEntry* row = type == kNoType ? nullptr : entryForType(type);
    if (type != kNoType && (!row || !row->rule.measure)) continue;
    const int key = type == kNoType ? carving::kTypeText : type;
    begin(abs, key);
    Answer a;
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
    }
    finish(abs, a, after);
  }
  ctx.offered = {};  // the stretch goes back to the ring
  std::lock_guard hold(mu_);
  if (block.first + block.sectors > passed_.load(std::memory_order_relaxed))
    inert_.emplace(block.first, std::move(inert));
}

}  // namespace kestrune
