// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A source that keeps the blocks read through it: for work that reads the same places of a
// device again and again in small pieces (the search that follows a broken file across gaps
// tries each place with several cuts, in several rounds). On a slow device every read costs
// its round trip; here a place is read from the device once, a block at a time, as long as
// the cache holds it. Reads go through the reader below, with its map of unreadable sectors:
// what it cannot read comes back short and is not kept.
//
// Thread-safe: its reads take turns under its lock, so that the readers of several threads
// may share it, each attached to a SourceView of it.
#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune {

class BlockCacheSource final : public ByteSource {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;

  // `below` must outlive this source; at most `maxBytes` are kept (the least recently used
  // blocks go first).
  BlockCacheSource(SectorReader& below, uint64_t maxBytes)
      : below_(below),
        sourceBytes_(below.totalSectors() * below.deviceSectorSize()),
        maxBlocks_(std::max<uint64_t>(1, maxBytes / kBlockBytes)) {}

  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
    const std::lock_guard<std::mutex> hold(mu_);
    auto* out = static_cast<uint8_t*>(dst);
    size_t done = 0;
    while (done < len && offset + done < sourceBytes_) {
      const uint64_t at = offset + done;
      const uint64_t block = at / kBlockBytes;
      const std::vector<uint8_t>* bytes = find(block);
      if (!bytes) bytes = load(block);
      const uint64_t into = at - block * kBlockBytes;
      if (into >= bytes->size()) break;  // unreadable from here on in this block
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, bytes->size() - into));
      std::copy(bytes->begin() + static_cast<std::ptrdiff_t>(into),
                bytes->begin() + static_cast<std::ptrdiff_t>(into + n), out + done);
      done += n;
      if (bytes->size() < kBlockBytes && into + n == bytes->size()) break;
    }
    return static_cast<int64_t>(done);
  }

  uint64_t deviceReads() const {
    const std::lock_guard<std::mutex> hold(mu_);
    return deviceReads_;
  }

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    std::list<uint64_t>::iterator use;
  };
  const std::vector<uint8_t>* find(uint64_t block) {
    const auto it = blocks_.find(block);
    if (it == blocks_.end()) return nullptr;
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return &it->second.bytes;
  }
  const std::vector<uint8_t>* load(uint64_t block) {
    if (blocks_.size() >= maxBlocks_) {
      blocks_.erase(uses_.back());
      uses_.pop_back();
    }
    std::vector<uint8_t> bytes(
        static_cast<size_t>(std::min<uint64_t>(kBlockBytes, sourceBytes_ - block * kBlockBytes)));
    size_t got = 0;
    below_.ReadBytes(bytes.data(), bytes.size(), block * kBlockBytes, &got);
    ++deviceReads_;
    bytes.resize(got);
    uses_.push_front(block);
    Entry& e = blocks_[block];
    e.bytes = std::move(bytes);
    e.use = uses_.begin();
    return &e.bytes;
  }

  mutable std::mutex mu_;  // guards all below, and the reads of below_
  SectorReader& below_;
  uint64_t sourceBytes_;
  uint64_t maxBlocks_;
  std::unordered_map<uint64_t, Entry> blocks_;
  std::list<uint64_t> uses_;  // most recently used first
  uint64_t deviceReads_ = 0;
};

// A source that reads another one it does not own (which must outlive it): a reader attached
// to it shares that source with other readers.
class SourceView final : public ByteSource {
 public:
  explicit SourceView(ByteSource& shared) : shared_(shared) {}
  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override {
    return shared_.ReadAt(dst, len, offset);
  }

 private:
  ByteSource& shared_;
};

}  // namespace kestrune
