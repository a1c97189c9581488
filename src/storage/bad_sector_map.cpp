// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/bad_sector_map.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/result_codes.h"
#include "core/unique_fd.h"

namespace kestrune {

// Keeps two lists of byte ranges under one lock, those that failed to read and those put off, and
// moves them to and from text files. A range marked bad here also leaves the deferred list, so a
// failed retry settles it. Readers get at a map through a registry keyed by the identity of the
// opened file or device, which hands holders of the same key the same object. The mapfile
// functions at the end share the line writer and parser with save and load, but work on a plain
// RescueMap and touch neither lock nor registry.
void BadSectorMap::add(uint64_t offset, uint64_t length) {
  std::lock_guard hold(mu_);
  AddRange(ranges_, {offset, length});
  RemoveRange(deferred_, {offset, length});
}

void BadSectorMap::defer(uint64_t offset, uint64_t length) {
  std::lock_guard hold(mu_);
  AddRange(deferred_, {offset, length});
}

void BadSectorMap::undefer(uint64_t offset, uint64_t length) {
  std::lock_guard hold(mu_);
  RemoveRange(deferred_, {offset, length});
}

namespace {

// The first range of a sorted list that meets [offset, offset + length).
const ByteRange* FirstIn(const std::vector<ByteRange>& list, uint64_t offset, uint64_t length) {
  // Searching by end finds the first range that stops after `offset`, so one that began earlier
  // still counts. With ranges [0, 512) and [1024, 1536), a query at 512 for 512 bytes lands on the
  // second, whose start 1024 is not below 1024, so nothing is met.
  auto it = std::upper_bound(list.begin(), list.end(), offset,
                             [](uint64_t o, const ByteRange& r) { return o < r.end(); });
  if (it == list.end() || it->offset >= offset + length) return nullptr;
  return &*it;
}

}  // namespace

// The range comes back whole, not cut to the query: with {100, 50} bad, asking for 10 bytes at 120
// gives {100, 50}, so callers must allow for a start before `offset`. When a bad and a deferred
// range start together, the bad one is reported.
bool BadSectorMap::firstBad(uint64_t offset, uint64_t length, ByteRange& bad,
                            bool* deferred) const {
  std::lock_guard hold(mu_);
  // Without this, an empty query inside a range would still report it, since that range starts
  // before `offset`.
  if (length == 0) return false;
  const ByteRange* b = FirstIn(ranges_, offset, length);
  const ByteRange* d = FirstIn(deferred_, offset, length);
  if (!b && !d) return false;
  // The one that starts first (a deferred range never overlaps a bad one).
  const bool isDeferred = !b || (d && d->offset < b->offset);
  bad = isDeferred ? *d : *b;
  if (deferred) *deferred = isDeferred;
  return true;
}

bool BadSectorMap::empty() const {
  std::lock_guard hold(mu_);
  return ranges_.empty() && deferred_.empty();
}

std::vector<ByteRange> BadSectorMap::ranges() const {
  std::lock_guard hold(mu_);
  return ranges_;
}

std::vector<ByteRange> BadSectorMap::deferredRanges() const {
  std::lock_guard hold(mu_);
  return deferred_;
}

std::vector<ByteRange> BadSectorMap::unreadable() const {
  std::lock_guard hold(mu_);
  // Merged into a copy, so the two member lists stay apart.
  std::vector<ByteRange> all = ranges_;
  for (const ByteRange& r : deferred_) AddRange(all, r);
  return all;
}

// Deferred bytes are left out, but a missing tail is counted, because setMissingTail passes it
// through add.
uint64_t BadSectorMap::badBytes() const {
  std::lock_guard hold(mu_);
  uint64_t n = 0;
  for (const ByteRange& r : ranges_) n += r.length;
  return n;
}

void BadSectorMap::setMissingTail(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  // add takes the lock itself and std::mutex is not recursive, so it has to return before the lock
  // is taken here.
  add(offset, length);
  std::lock_guard hold(mu_);
  missingTail_ = {offset, length};
}

ByteRange BadSectorMap::missingTail() const {
  std::lock_guard hold(mu_);
  return missingTail_;
}

void BadSectorMap::countFailedRead() {
  std::lock_guard hold(mu_);
  ++failedReads_;
}

uint64_t BadSectorMap::failedReads() const {
  std::lock_guard hold(mu_);
  return failedReads_;
}

void BadSectorMap::timeFailedSector(uint64_t nanoseconds) {
  std::lock_guard hold(mu_);
  // Counted apart from failedReads_, so that failures nobody timed do not pull the mean down. Two
  // timed failures of 3e9 and 1e9 ns give 2.0 seconds.
  ++timedFailures_;
  failureNanos_ += nanoseconds;
}

double BadSectorMap::secondsPerFailedSector() const {
  std::lock_guard hold(mu_);
  return timedFailures_
             ? static_cast<double>(failureNanos_) / 1e9 / static_cast<double>(timedFailures_)
             : 0.0;
}

namespace {

int32_t WriteText(const std::string& path, const std::string& text) {
  // Written beside and renamed over, so that a killed run leaves the old file or the new one.
  const std::string tmp = path + ".new";
  UniqueFd fd = UniqueFd::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!fd) return FromErrno(errno);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted call is repeated, and one that takes nothing ends the loop as a full disk.
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is worked out before unlink, which may overwrite errno.
      const int32_t rc = n < 0 ? FromErrno(errno) : kDiskFull;
      ::unlink(tmp.c_str());
      return rc;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return FromErrno(errno);
  return kOk;
}

std::string Line(uint64_t pos, uint64_t size, char status) {
  char buf[64];
  // Eight hex digits are a minimum, not a limit: larger values widen the field, and two full
  // 64-bit numbers still fit the buffer. Position 4096, size 512 and '-' give "0x00001000
  // 0x00000200  -".
  std::snprintf(buf, sizeof buf, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, size, status);
  return buf;
}

// The data lines of a mapfile: position, size, status; the status line comes first.
struct MapLines {
  bool haveStatus = false;
  uint64_t currentPos = 0;
  char currentStatus = '?';
  struct Block {
    uint64_t pos, size;
    char status;
  };
  std::vector<Block> blocks;
};

int32_t ParseMap(const std::string& path, MapLines& out) {
  std::ifstream in(path);
  if (!in) return kFileNotFound;
  std::string line;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;
    auto number = [](const std::string& s, uint64_t& v) {
      if (s.empty()) return false;
      char* end = nullptr;
      // strtoull sets errno on overflow but never clears it, so an old value would make a good
      // number look bad. Base 0 takes both hex with 0x and decimal.
      errno = 0;
      v = std::strtoull(s.c_str(), &end, 0);
      return errno == 0 && end && *end == '\0';
    };
    uint64_t x = 0, y = 0;
    // The first line that is neither blank nor a comment is the status line, with a position and a
    // one-character status; a third field there is ignored. A file without such a line is refused.
    if (!out.haveStatus) {
      if (!number(a, x) || b.size() != 1) return kInvalidParameter;
      out.haveStatus = true;
      out.currentPos = x;
      out.currentStatus = b[0];
      continue;
    }
    if (!number(a, x) || !number(b, y) || c.size() != 1 ||
        std::string("?*/-+").find(c[0]) == std::string::npos)
      return kInvalidParameter;
    out.blocks.push_back({x, y, c[0]});
  }
  return out.haveStatus ? kOk : kInvalidParameter;
}

}  // namespace

int32_t BadSectorMap::save(const std::string& path) const {
  std::string text = "# Unreadable sectors of the scanned device (GNU ddrescue mapfile lines)\n";
  text += "0x00000000  ?  1\n";
  // The end a cut copy lacks is not the device's: it is measured again at each open, from
  // the copy then opened (a loop device over another file may carry the same key later).
  std::vector<ByteRange> bad = ranges();
  if (const ByteRange tail = missingTail(); tail.length != 0) RemoveRange(bad, tail);
  for (const ByteRange& r : bad) text += Line(r.offset, r.length, '-');
  for (const ByteRange& r : deferredRanges()) text += Line(r.offset, r.length, '*');
  return WriteText(path, text);
}

int32_t BadSectorMap::load(const std::string& path) {
  MapLines lines;
  // Parsing ends before the lock is taken and anything is added, so a malformed file leaves the
  // map unchanged and readers do not wait on file access.
  if (int32_t rc = ParseMap(path, lines); rc != kOk) return rc;
  std::lock_guard hold(mu_);
  for (const auto& b : lines.blocks) {
    if (b.status == '-') AddRange(ranges_, {b.pos, b.size});
    if (b.status == '*') AddRange(deferred_, {b.pos, b.size});
  }
  // Done after all lines are in, so that a sector listed as both bad and deferred ends up bad
  // whatever the order of the lines, or if it was already known.
  for (const ByteRange& r : ranges_) RemoveRange(deferred_, r);
  return kOk;
}

namespace {

std::mutex gRegistryMu;
// Weak pointers let a map die with its last holder; the registry alone keeps none alive.
std::map<std::string, std::weak_ptr<BadSectorMap>>& Registry() {
  static std::map<std::string, std::weak_ptr<BadSectorMap>> maps;
  return maps;
}

}  // namespace

std::shared_ptr<BadSectorMap> SharedBadSectorMap(const std::string& key) {
  if (key.empty()) return std::make_shared<BadSectorMap>();
  std::lock_guard hold(gRegistryMu);
  auto& maps = Registry();
  // Forget maps no reader holds any more.
  for (auto it = maps.begin(); it != maps.end();)
    it = it->second.expired() ? maps.erase(it) : std::next(it);
  // Lookup and creation happen under one hold of the registry lock, so two threads opening the
  // same key cannot each make a map.
  if (auto found = maps[key].lock()) return found;
  auto made = std::make_shared<BadSectorMap>();
  maps[key] = made;
  return made;
}

std::shared_ptr<BadSectorMap> FindBadSectorMap(const std::string& key) {
  if (key.empty()) return nullptr;
  std::lock_guard hold(gRegistryMu);
  auto& maps = Registry();
  // find, unlike operator[], adds no entry for an unknown key. An expired entry also gives
  // nullptr, through lock().
  auto it = maps.find(key);
  return it == maps.end() ? nullptr : it->second.lock();
}

std::string BadSectorKeyForFd(int fd) {
  struct stat st {};
  // A failure gives an empty key, for which SharedBadSectorMap makes an unshared map.
  if (::fstat(fd, &st) != 0) return {};
  char buf[160];
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    std::snprintf(buf, sizeof buf, "blk:%" PRIu64 ":%" PRIu64, static_cast<uint64_t>(st.st_rdev),
                  bytes);
  } else {
    // Size and modification time are part of the key, so a file changed in either gets a new map
    // instead of the old contents' bad ranges.
    std::snprintf(buf, sizeof buf, "file:%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRId64 ".%09ld",
                  static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec);
  }
  return buf;
}

std::string BadSectorKeyForPath(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return {};
  return BadSectorKeyForFd(fd.get());
}

int32_t WriteRescueMap(const std::string& path, const RescueMap& map) {
  std::string text = "# Mapfile. Created by kestrune-cli image\n";
  text += "# current_pos  current_status  current_pass\n";
  const uint64_t o = map.origin;
  const uint64_t upTo = std::min(map.copiedUpTo, map.size);
  char status[64];
  std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n", o + upTo,
                map.finished ? '+' : '?');
  text += status;
  text += "#      pos        size  status\n";
  // The stretch before the origin is written as untried because ReadRescueMap wants blocks that
  // run on from position 0 without a gap.
  if (o) text += Line(0, o, '?');
  std::vector<std::pair<ByteRange, char>> marked;
  for (const ByteRange& r : map.bad) marked.push_back({r, '-'});
  for (const ByteRange& r : map.deferred) marked.push_back({r, '*'});
  std::sort(marked.begin(), marked.end(),
            [](const auto& a, const auto& b) { return a.first.offset < b.first.offset; });
  // `at` is how far the lines reach, counted from the copy's start. With origin 8192, size 4096,
  // copiedUpTo 3072 and {1024, 512} bad, the lines after the leading '?' are 8192+1024 '+',
  // 9216+512 '-', 9728+1536 '+' and 11264+1024 '?'.
  uint64_t at = 0;
  for (const auto& [r, status] : marked) {
    if (r.offset >= upTo) break;
    if (r.offset < at) continue;
    if (r.offset > at) text += Line(o + at, r.offset - at, '+');
    const uint64_t end = std::min(r.end(), upTo);
    text += Line(o + r.offset, end - r.offset, status);
    at = end;
  }
  if (upTo > at) text += Line(o + at, upTo - at, '+');
  if (map.size > upTo) text += Line(o + upTo, map.size - upTo, '?');
  return WriteText(path, text);
}

int32_t ReadRescueMap(const std::string& path, uint64_t origin, RescueMap& map) {
  MapLines lines;
  if (int32_t rc = ParseMap(path, lines); rc != kOk) return rc;
  // Reset only once the file has parsed. A refusal further down can leave the map partly filled,
  // so it is usable only after kOk.
  map = RescueMap{};
  map.origin = origin;
  // What was tried is the leading run of finished and bad blocks from the origin on;
  // anything not finished after it is tried again.
  uint64_t expect = 0;
  bool open = true;
  bool started = false;
  for (const auto& b : lines.blocks) {
    if (b.pos != expect) return kInvalidParameter;
    expect = b.pos + b.size;
    if (expect <= origin) continue;
    // A block that straddles the origin is refused: the map must have a boundary exactly where
    // this copy starts.
    if (!started && b.pos != origin) return kInvalidParameter;
    started = true;
    const uint64_t rel = b.pos - origin;
    if (open && b.status != '?') {
      if (b.status == '-') AddRange(map.bad, {rel, b.size});
      if (b.status == '*' || b.status == '/') AddRange(map.deferred, {rel, b.size});
      map.copiedUpTo = rel + b.size;
    } else {
      // The first '?' closes the tried run for good. Later blocks still have to be contiguous and
      // still count towards the size, but their marks are dropped.
      open = false;
    }
  }
  if (!started) return kInvalidParameter;
  // Size comes from the end of the last block, and `finished` from the blocks, not from the status
  // line. The map written in the example above reads back as size 4096, copiedUpTo 3072, not
  // finished.
  map.size = expect - origin;
  map.finished = map.copiedUpTo == map.size && map.size != 0;
  return kOk;
}

}  // namespace kestrune
