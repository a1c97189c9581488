// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A JPEG checker that decodes the entropy-coded data as it is fed, to tell where a carved
// JPEG's bytes stop being that JPEG: the markers and tables are parsed, every Huffman code of
// every scan is decoded against the file's own tables and every block's coefficient count,
// restart sequence and scan length are checked, so that bytes of another file (or of another
// JPEG) fail within a few hundred bytes of where they begin.
//
// Usage: feed the file's bytes in order from its first byte (the FF D8 marker), in pieces of
// any size; each call consumes all it is given unless it ends the check:
//
//   JpegScan scan;
//   while (scan.feed(piece.data(), piece.size()) == JpegScan::Status::kMore) piece = next();
//   // kEnd: scan.endOffset() is just past the end-of-image marker.
//   // kBroken: scan.brokenOffset() is where the data proved not to be this file's.
//   // kUnsupported: a variant not checked here (arithmetic coding, lossless, hierarchical,
//   //               12-bit samples, a scan whose Huffman tables the file does not hold).
//
// Snapshots: a JpegScan is cheap to copy (a few hundred bytes and the DC rows below; the
// tables are shared between
// copies and replaced, never changed, when a later segment defines them again). A copy taken
// between two feeds is the state at that byte, and feeding the copy other bytes tests
// whether they continue the file, without touching the original:
//
//   JpegScan at = scan;                        // e.g. at the end of a cluster
//   if (at.feed(candidate) != JpegScan::Status::kBroken) ...  // candidate may follow
//
// Joins: bytes of another picture drawn with the same tables (the photos of one camera all
// are) decode without a fault for a long way, so a snapshot fed them cannot tell them from the
// file's own by the codes alone. markJoin() on a snapshot, just before the bytes of a
// candidate piece, has the picture's own content judge them: the DC value of each block
// decoded after the join is set against the block above it, decoded before the join; bytes
// of the file go on its picture, another picture's do not (see joinContinuity()):
//
//   JpegScan at = scan;
//   at.markJoin();
//   at.feed(candidate);
//   if (at.status() == kBroken || at.joinContinuity() == Continuity::kImplausible) ...
//
// To this end the scan keeps the last two DC values of each block column of the scan's
// components, some 4 KiB for a 12-megapixel photo, which a copy copies (see kMaxDcCells).
//
// The answer for bytes fed is the same whatever the pieces were, except that a fault in the
// last few bytes of a piece may be told only when more bytes come (the decoder waits until it
// holds a whole code and its value bits, at most four bytes). The object is not thread-safe;
// copies may be used on different threads (the shared tables are only read).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrune::carving {

class JpegScan {
 public:
  enum class Status : uint8_t { kMore, kEnd, kBroken, kUnsupported };

  JpegScan();

  // Consumes the next bytes of the file. Once the answer is other than kMore it stays so and
  // further bytes are not looked at.
  Status feed(const uint8_t* data, size_t n);

  Status status() const { return status_; }
  // Bytes consumed: the file offset of the next byte to feed (at kEnd, endOffset()).
  uint64_t offset() const { return pos_; }
  // At kEnd: the file offset just past the end-of-image marker.
  uint64_t endOffset() const { return status_ == Status::kEnd ? pos_ : 0; }
  // At kBroken: the file offset of the byte at which the data stopped fitting (the decode
  // finds a fault at most a few bytes after the byte that caused it: within the byte holding
  // the last bit of the code that could not be, or the marker that came too early).
  uint64_t brokenOffset() const { return status_ == Status::kBroken ? fault_ : 0; }
  // At kBroken: true when the data decoded without a fault up to the end-of-image marker, which
  // came before the picture was complete (a scan's MCUs or an image's components still due):
  // what was fed is JPEG data up to its end, this file's own tail or another file's, with
  // blocks missing before it.
  bool endedEarly() const { return status_ == Status::kBroken && endedEarly_; }
  // True once the first scan's entropy-coded data has begun (the headers held up).
  bool scanStarted() const { return scans_ > 0; }
  // True inside a segment that is passed over by its length unread (an APPn or comment
  // block): the bytes fed there are not checked.
  bool inUncheckedSegment() const { return phase_ == Phase::kSkip; }
  // True while in entropy-coded data with nothing of an MCU decoded (bits of the next one
  // may already sit in the decoder).
  bool atMcuBoundary() const;
  // Progress in the current scan: MCUs decoded and the MCUs the scan holds (0 before the
  // first scan). A progressive refinement scan of AC coefficients counts as decoded when it
  // ends (see jpeg_scan.cpp: its data is checked by its markers only).
  uint64_t mcusDecoded() const { return mcu_; }
  uint64_t totalMcus() const { return mcuTotal_; }
  uint32_t scans() const { return scans_; }

  // How the blocks decoded since markJoin() continue the picture decoded before it.
  enum class Continuity : uint8_t {
    kUndecided,    // too few blocks yet, no join marked, or the join is where DC values are
                   // not decoded (headers, progressive AC scans)
    kPlausible,    // the blocks go on the picture as its own do
    kImplausible,  // their DC values jump from the blocks above them as the picture's don't
  };
  // The join is at the current offset: the blocks whose DC value is decoded from here on are
  // measured against those decoded before. A later call moves the join.
  void markJoin();
  // Decided once an MCU row has been decoded past the join (every block column has then a
  // block below the join to set against the one above it), or at the end of the scan.
  Continuity joinContinuity() const { return joinVerdict_; }
  // What the verdict is made of, for calibration: sums of absolute DC differences and their
  // counts. `across`: a block after the join and the block above it, from before the join;
  // `before`: vertical neighbours both before the join (the row above the join); `after`:
  // neighbours, left or above, both after the join.
  struct JoinMeasure {
    uint64_t across = 0, before = 0, after = 0;
    uint32_t acrossN = 0, beforeN = 0, afterN = 0;
    // The picture's largest vertical step of late: the mean absolute difference between the
    // blocks of an MCU row and those above them, the highest of the rows before the join,
    // fading by an eighth a row.
    double peak = 0;
    uint32_t n = 0;
    bool decided = false;
  };
  const JoinMeasure& joinMeasure() const { return join_; }

  // Bounds on what the file may claim.
  static constexpr uint32_t kMaxComponents = 4;
  static constexpr uint32_t kMaxSampling = 4;
  static constexpr uint32_t kMaxBlocksPerMcu = 10;
  static constexpr uint32_t kFastBits = 9;
  // DC values kept (two for each block column of the scan's components): 64 KiB at most in a
  // copy; a wider picture (over some 20000 pixels) is not judged at its joins.
  static constexpr uint32_t kMaxDcCells = 32768;

  struct Tables;  // Huffman tables and the frame, shared between copies (jpeg_scan.cpp)

 private:
  enum class Phase : uint8_t {
    kStart,       // the FF D8 of the start of image
    kMarker,      // the FF of the next marker
    kMarkerCode,  // the marker's code (fill FF bytes skipped)
    kLength,      // a segment's two length bytes
    kSkip,        // a segment skipped by its length
    kSegment,     // a segment collected to be parsed
    kEntropy,     // entropy-coded data
  };
  enum class ScanKind : uint8_t { kSequential, kDcFirst, kDcRefine, kAcFirst, kAcRefine };

  Status fail(uint64_t at);
  Status failEarly(uint64_t at);
  Status unsupported();
  Status marker(uint8_t code, uint64_t at);
  Status segment();
  Status frame();
  Status huffman();
  Status startScan();
  Status entropy(const uint8_t* data, const uint8_t*& p, const uint8_t* end, uint64_t base);
  Status skipRefinement(const uint8_t* data, const uint8_t*& p, const uint8_t* end, uint64_t base);

  bool joinBlock(int32_t dc, const int16_t* cell, uint64_t mcu, uint32_t blk, uint32_t mcuCol);
  void decideJoin();

  std::shared_ptr<const Tables> tables_;
  std::vector<uint8_t> segment_;  // the segment being collected; empty outside headers

  uint64_t pos_ = 0;
  uint64_t fault_ = 0;
  bool endedEarly_ = false;
  Status status_ = Status::kMore;
  Phase phase_ = Phase::kStart;
  uint8_t segMarker_ = 0;
  uint8_t lengthBytes_ = 0;
  uint32_t segLeft_ = 0;
  uint64_t markerAt_ = 0;  // file offset of the FF of the marker being read

  // The current scan.
  ScanKind kind_ = ScanKind::kSequential;
  uint8_t blocksPerMcu_ = 0;
  uint8_t blockComp_[kMaxBlocksPerMcu] = {};  // component of each block of an MCU (scan index)
  uint8_t dcTable_[kMaxComponents] = {};      // table slots, by the scan's component index
  uint8_t acTable_[kMaxComponents] = {};
  uint8_t scanComps_ = 0;
  uint8_t scanFrameComp_[kMaxComponents] = {};  // frame index of each scan component
  uint8_t ss_ = 0, se_ = 63, ah_ = 0, al_ = 0;
  uint8_t dcDone_ = 0;   // frame components whose DC coefficients a scan has given
  uint8_t seenAny_ = 0;  // frame components that were in some scan
  uint64_t refined_[kMaxComponents] = {};  // progressive: coefficients brought to full precision
  uint32_t scans_ = 0;
  uint64_t mcuTotal_ = 0;
  uint64_t mcu_ = 0;
  uint32_t restartInterval_ = 0;
  uint32_t sinceRestart_ = 0;
  uint32_t restarts_ = 0;  // restart markers passed in this scan
  uint8_t nextRestart_ = 0;

  // The decoder, resumable at any code: where in the MCU it is and the bits it holds.
  uint8_t block_ = 0;          // block of the MCU
  uint8_t k_ = 0;              // next coefficient of the block (0: its DC)
  bool atRestart_ = false;     // an MCU ended where a restart marker or the scan's end is due
  bool ff_ = false;            // an FF byte of the data was consumed, its follower not yet
  uint8_t pendingMarker_ = 0;  // a marker met in the data (0: none); its FF at markerAt_
  int32_t bits_ = 0;
  uint64_t buf_ = 0;  // bits from the top
  int32_t pred_[kMaxComponents] = {};
  uint32_t eobRun_ = 0;

  // DC rows: for each block column of each of the scan's components, its last DC value and
  // the one above it ([2 * column], [2 * column + 1]); empty in scans without DC values.
  std::vector<int16_t> dcRows_;
  uint32_t rowMcus_ = 0;                      // MCUs of an MCU row
  uint32_t mcuCol_ = 0;                       // MCU column of the next MCU
  uint16_t cellOf_[kMaxBlocksPerMcu] = {};    // each block's cell in the MCU at column 0
  uint16_t cellStep_[kMaxBlocksPerMcu] = {};  // and how far it moves per MCU column
  uint8_t blockH_[kMaxBlocksPerMcu] = {};     // the block's component's blocks across an MCU
  uint8_t blockV_[kMaxBlocksPerMcu] = {};     // and down
  uint8_t blockX_[kMaxBlocksPerMcu] = {};     // the block's place in them
  uint8_t blockY_[kMaxBlocksPerMcu] = {};

  // The vertical steps of the MCU row under way (sum and count) and their faded peak over
  // the rows before, in sixteenths.
  uint64_t rowSum_ = 0;
  uint32_t rowN_ = 0;
  uint32_t peak16_ = 0;

  // The join being measured: the index (MCU * blocks per MCU + block) of the first block whose
  // DC value comes after it.
  bool joinOpen_ = false;
  uint64_t joinSeq_ = 0;
  JoinMeasure join_;
  Continuity joinVerdict_ = Continuity::kUndecided;
};

}  // namespace kestrune::carving
