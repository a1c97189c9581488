// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The unreadable sectors of one device or image file, as far as they are known: every sector
// whose read failed once is remembered here, so that nothing asks the device for it again
// (the scan's engines, the sweep, previews, recovery and image copies share one map per
// device). The map is kept with the scan job ("badsectors" in its folder) and read again
// when the job is resumed or its results are used by a later run.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/read_damage.h"

namespace kestrune {

constexpr const char* kBadSectorFileName = "badsectors";

class BadSectorMap {
 public:
  // Marks bytes [offset, offset + length) unreadable.
  void add(uint64_t offset, uint64_t length);
  // Leaves bytes [offset, offset + length) for later: the first pass met a run of bad sectors
  // there and skipped ahead, the way ddrescue does, so that everything easy is read first.
  // Until they are tried (SectorReader::ReadDeferred, or a recovery that needs them) they
  // are treated as unreadable.
  void defer(uint64_t offset, uint64_t length);
  void undefer(uint64_t offset, uint64_t length);
  // The first known-bad or deferred range that meets [offset, offset + length): true and
  // `bad` set (*deferred tells which), or false.
  bool firstBad(uint64_t offset, uint64_t length, ByteRange& bad, bool* deferred = nullptr) const;
  bool empty() const;  // nothing bad and nothing deferred
  std::vector<ByteRange> ranges() const;  // the bad ranges
  std::vector<ByteRange> deferredRanges() const;
  // What could not be read so far: the bad ranges and the deferred ones.
  std::vector<ByteRange> unreadable() const;
  uint64_t badBytes() const;
  // An image file shorter than the volume it holds: the bytes from its end to the volume's
  // end, marked unreadable, and remembered apart so that the shortfall can be told.
  void setMissingTail(uint64_t offset, uint64_t length);
  ByteRange missingTail() const;
  // Read calls that failed on the device (each bad sector costs one or two of them).
  void countFailedRead();
  uint64_t failedReads() const;
  // A failed read of one sector that took `nanoseconds`: what a bad region costs per sector.
  void timeFailedSector(uint64_t nanoseconds);
  // The mean time of the timed ones, 0 when none was timed.
  double secondsPerFailedSector() const;

  // Stored as lines of a GNU ddrescue map ("0x… 0x… -", deferred ones "*"); loading adds to
  // what is known.
  int32_t save(const std::string& path) const;
  int32_t load(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::vector<ByteRange> ranges_;
  std::vector<ByteRange> deferred_;
  ByteRange missingTail_;
  uint64_t failedReads_ = 0;
  uint64_t timedFailures_ = 0, failureNanos_ = 0;
};

// The map of the device or image with this key, shared by every reader that has it open
// (made when none is open). An empty key gives a map of its own.
std::shared_ptr<BadSectorMap> SharedBadSectorMap(const std::string& key);
// The map of an open key, or nullptr when no reader holds it.
std::shared_ptr<BadSectorMap> FindBadSectorMap(const std::string& key);
// The key of what a path opens (a block device by its device number and size, a file by its
// identity, size and time), or "" when it cannot be looked at.
std::string BadSectorKeyForPath(const std::string& path);
std::string BadSectorKeyForFd(int fd);

// GNU ddrescue's mapfile: the copy's current position, and every byte of [0, size) as copied
// ('+'), not tried yet ('?') or unreadable ('-').
// Positions in the file are those of the source (a partition's copy starts at its offset on
// the disk, `origin`); the fields here count from the copy's start.
struct RescueMap {
  uint64_t origin = 0;
  uint64_t size = 0;
  uint64_t copiedUpTo = 0;          // everything before it was tried
  std::vector<ByteRange> bad;       // inside [0, copiedUpTo)
  std::vector<ByteRange> deferred;  // tried once and left for the last pass ("*")
  bool finished = false;
};
int32_t WriteRescueMap(const std::string& path, const RescueMap& map);
// 0 and the map (of a copy starting at `origin`), or an error when the file is missing or
// not a map of this form.
int32_t ReadRescueMap(const std::string& path, uint64_t origin, RescueMap& map);

}  // namespace kestrune
