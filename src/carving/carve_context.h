// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The state one classification shares between the detectors and the length rules: where to
// read further sectors, the scan's progress values and callback, the two stream flags and
// the carved transport-stream ranges that carry over from one classification to the next.
// Each carving engine owns one; checkExtension builds a short-lived one of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/found_file.h"
#include "core/le.h"
#include "core/recovery_engine.h"
#include "storage/sector_reader.h"

namespace kestrune {

// "No type": what a detector answers when it does not recognise the bytes.
constexpr int kNoType = 49;

constexpr size_t kCarveChunkBytes = 65536;

// How long the sweep's thread waits on the ring or on the threads ahead of it before it asks
// again whether to stop: a Stop takes effect within this, whatever the other threads are doing.
constexpr auto kSweepWaitSlice = std::chrono::milliseconds(100);

// Bytes of the source that the sweep has read, or reads anyway as it goes on: the length rules
// look at a candidate's data there instead of reading it a second time.
class CarveWindow {
 public:
  // Up to `len` bytes at absolute byte `offset` (as many as lie together in the window); an
  // empty span when the window does not have them, and the caller reads them itself. Valid
  // until the next call.
  virtual Bytes bytesAt(uint64_t offset, size_t len) = 0;
  // Copies what the window has of `len` bytes at `offset` into `dst`, from the front: the
  // count copied. Views handed out by bytesAt stay valid.
  virtual size_t copyAt(uint64_t offset, uint8_t* dst, size_t len) = 0;

 protected:
  ~CarveWindow() = default;
};

class MeasureAhead;

// A window for a thread that looks at the sweep's bytes ahead of the sweep: it never moves the
// read-ahead, and answers only from what is read already (or being read now).
class AheadWindow : public CarveWindow {
 public:
  virtual ~AheadWindow() = default;
  // Gives back what the window keeps lent (views handed out end): called before the thread
  // waits for its next stretch, so that a waiting thread holds nothing of the ring.
  virtual void release() = 0;
};

// A stretch of sectors the sweep has read and not yet passed, lent to a thread ahead of it.
struct AheadBlock {
  uint64_t first = 0;     // absolute sector
  uint32_t sectors = 0;   // readable sectors from `first` on
  const uint8_t* data = nullptr;
  int slot = -1;  // -1 once given back
};

// What the sweep's read-ahead lends to the length rules run ahead of it.
class AheadSource {
 public:
  // The next stretch past the one handed out before (or past where the sweep is now, when it
  // went on farther), waited for while it is read. False once stopAhead() was called or the
  // sweep reads nothing more. The stretch is kept until releaseAhead, or until `block` is
  // passed to nextAhead again: the stretch it still holds is given back first.
  virtual bool nextAhead(AheadBlock& block) = 0;
  virtual void releaseAhead(AheadBlock& block) = 0;
  virtual std::unique_ptr<AheadWindow> aheadWindow() = 0;
  // Wakes and ends every nextAhead that waits, now and later.
  virtual void stopAhead() = 0;
  // For the sweep's own thread, each time one of its waits on the threads ahead has lasted
  // kSweepWaitSlice: true when it is to stop waiting (the scan is being stopped; every thread
  // waiting on the ring has been woken to see it). It also watches for a sweep that no longer
  // moves.
  virtual bool sweepWaited() = 0;

 protected:
  ~AheadSource() = default;
};

struct CarveContext {
  uint32_t sectorSize = 512;
  SectorReader* source = nullptr;
  uint64_t startSector = 0;    // first sector of the candidate file
  uint64_t currentSector = 0;  // the sector the detectors look at

  // Progress of the running scan, as it stood when the carve began.
  uint64_t scannedAtCarve = 0;
  uint64_t totalToScan = 0;
  int32_t remainingSeconds = -1;
  uint64_t filesFound = 0;
  ProgressCallback progress = nullptr;
  void* progressUser = nullptr;
  uint32_t weight = 0;
  int32_t lastProgressAnswer = 0;

  bool tsFollowUp = true;
  bool previousWasMts = false;
  std::vector<std::pair<uint64_t, uint64_t>> tsRanges;  // carved TS streams, first..last sector

  // The length rules' chunk buffer and the detectors' own buffer are kept apart: a detector
  // runs as a boundary test while the chunk it tests still sits in the chunk buffer.
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> scratch;
  // The window of the structure walks (FileBytes); apart from both, as a walk may run the
  // boundary test on a sector it holds.
  std::vector<uint8_t> walk;

  // The bytes the sweep offered with the candidate's first sector (the rest of its chunk),
  // valid while the candidate is measured: the walks start from them instead of reading them
  // again.
  Bytes offered;
  // The sweep's window on the source, while the sweep runs (else nullptr).
  CarveWindow* window = nullptr;

  // Lengths worked out ahead of the sweep on other threads (nullptr when none are): the
  // sweep takes a candidate's answer from there instead of walking the file itself.
  MeasureAhead* measured = nullptr;
  // Set on the context of a thread that runs ahead of the sweep: it reads nothing from the
  // source, and `missed` tells that a rule wanted bytes the window does not hold (its answer
  // is then left to the sweep).
  bool ahead = false;
  bool missed = false;

  // When set, the candidate's bytes are these pieces of the source in order (a file put
  // together from several places) instead of the run from startSector on; the walks read them
  // through it as one file. Only outside the sweep.
  const std::vector<StoredRun>* layout = nullptr;
  // With a layout: its first bytes up to here were checked already, as the start of the
  // contiguous read (the structures inside them need no costly check again).
  uint64_t layoutChecked = 0;

  // Set by a length rule whose walk found the file's structure broken: the length then ends
  // at the last valid point, and the record says the content does not match its signature.
  bool carveBroken = false;
  // The sectors before this one belong to a carved file whose length came from its header;
  // the sweep still offers them (the header may lie), but no text file starts inside it.
  uint64_t coveredUntil = 0;

  // What a sector leaves behind when nothing starts in it: the stream flags as after any
  // classification that carved nothing (the sweep calls it for sectors it steps over).
  void passedEmptySector() {
    tsFollowUp = true;
    previousWasMts = false;
  }

  // Reads `count` sectors from `first` into the scratch buffer (grown as needed). False on any
  // failure or when fewer sectors came.
  bool readScratch(uint64_t first, uint32_t count, size_t frontSpare = 0);
  // Reads `len` bytes at a byte offset into the scratch buffer; false when not all came.
  bool readScratchBytes(uint64_t offset, size_t len);
  Bytes scratchBytes(size_t offset, size_t len) const {
    return Bytes(scratch.data() + offset, len);
  }
};

}  // namespace kestrune
