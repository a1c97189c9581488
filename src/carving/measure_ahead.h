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
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

 private:
  struct Answer {
    int type = 0;
    uint64_t length = 0;
    bool broken = false;
    bool done = false;
    bool usable = false;
  };
  // The sectors of one stretch the threads found nothing in, a bit each.
  struct Inert {
    uint32_t count = 0;
    std::vector<uint64_t> bits;
    bool at(uint64_t i) const { return (bits[i / 64] >> (i % 64)) & 1; }
  };
  void run();
  void measureStretch(CarveContext& ctx, AheadWindow& window, const AheadBlock& block);
  void begin(uint64_t sector, int type);
  // `after`: the sector after the file, where the sweep goes on once it takes the answer (0
  // when it looks at the sector after the first).
  void finish(uint64_t sector, const Answer& answer, uint64_t after);
  // The end of a file measured before that covers `sector`, or 0.
  uint64_t coveredAt(uint64_t sector) const;

  AheadSource& ring_;
  SectorReader& source_;
  uint32_t sectorSize_;
  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  std::map<uint64_t, Answer> answers_;
  std::map<uint64_t, uint64_t> covers_;  // the files measured: first sector → the one after
  uint64_t taken_ = 0;
  bool sweepWaits_ = false;  // the sweep waits for an answer
  std::atomic<uint64_t> passed_{0};  // the sweep is at or past this sector
  FileSystemTest fileSystems_;
  std::map<uint64_t, Inert> inert_;  // by first sector; only the sweep's thread erases
  const Inert* inertAt_ = nullptr;   // the stretch the sweep looked at last, and its first sector
  uint64_t inertFirst_ = 0;
  uint64_t inertRetry_ = 0;          // nothing known before this sector: asked again from there
  std::vector<std::thread> threads_;
};

}  // namespace kestrune
