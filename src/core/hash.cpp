// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

thread_local FileDigests* tCurrent = nullptr;

std::string Hex(const unsigned char* p, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(size_t{n} * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

std::string Final(EVP_MD_CTX* ctx) {
  // A copy is finished, so that the running digest can go on after it is read.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  std::string s;
  if (copy && EVP_MD_CTX_copy_ex(copy, ctx) == 1 && EVP_DigestFinal_ex(copy, out, &n) == 1)
    s = Hex(out, n);
  EVP_MD_CTX_free(copy);
  return s;
}

}  // namespace

struct FileDigests::State {
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();

  // Background mode: one thread per digest, each with its queue of the pieces it has still to
  // hash; a piece is shared by both and its buffer kept for the next copy once both are done.
  using Piece = std::shared_ptr<std::vector<uint8_t>>;
  struct Lane {
    EVP_MD_CTX* ctx = nullptr;
    std::deque<Piece> queue;
    size_t queuedBytes = 0;
    bool busy = false;
    std::thread thread;
  };
  Lane lanes[2];
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> spare;
  bool stop = false;

  bool background() const { return lanes[0].thread.joinable(); }
  ~State() {
    if (background()) {
      {
        std::lock_guard hold(lock);
        stop = true;
      }
      changed.notify_all();
      for (Lane& l : lanes) l.thread.join();
    }
    EVP_MD_CTX_free(sha256);
    EVP_MD_CTX_free(md5);
  }
  void init() {
    EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  }
  void start() {
    lanes[0].ctx = sha256;
    lanes[1].ctx = md5;
    for (Lane& l : lanes) l.thread = std::thread([this, &l] { run(l); });
  }
  void run(Lane& lane) {
    std::unique_lock hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return stop || !lane.queue.empty(); });
      if (lane.queue.empty()) return;  // stopped, nothing left
      Piece piece = std::move(lane.queue.front());
      lane.queue.pop_front();
      lane.busy = true;
      hold.unlock();
      EVP_DigestUpdate(lane.ctx, piece->data(), piece->size());
      hold.lock();
      lane.busy = false;
      lane.queuedBytes -= piece->size();
      // The last lane done with a piece keeps its buffer (as many as the queue can hold).
      if (piece.use_count() == 1 && spare.size() < 256) spare.push_back(std::move(*piece));
      piece.reset();
      changed.notify_all();
    }
  }
  // Waits until everything queued is hashed (the contexts are the caller's again).
  void drain() {
    if (!background()) return;
    if (!gathering.empty()) {
      queue(gathering.data(), gathering.size());
      gathering.clear();
    }
    std::unique_lock hold(lock);
    changed.wait(hold, [&] {
      for (const Lane& l : lanes)
        if (!l.queue.empty() || l.busy) return false;
      return true;
    });
  }
  // Pieces are gathered to this size before they are queued: the writers hand over a cluster
  // at a time (4 KiB on a FAT card), and a hand-over per cluster would cost more than hashing.
  static constexpr size_t kPieceBytes = 1u << 20;
  std::vector<uint8_t> gathering;  // the caller's, not yet queued

  void update(const uint8_t* data, size_t len) {
    if (!background()) {
      EVP_DigestUpdate(sha256, data, len);
      EVP_DigestUpdate(md5, data, len);
      return;
    }
    if (len < kPieceBytes) {
      if (gathering.capacity() < kPieceBytes) gathering.reserve(kPieceBytes);
      const size_t take = std::min(len, kPieceBytes - gathering.size());
      gathering.insert(gathering.end(), data, data + take);
      data += take;
      len -= take;
      if (gathering.size() < kPieceBytes) return;
      queue(gathering.data(), gathering.size());
      gathering.clear();
      if (len == 0) return;
      gathering.insert(gathering.end(), data, data + len);
      return;
    }
    if (!gathering.empty()) {
      queue(gathering.data(), gathering.size());
      gathering.clear();
    }
    queue(data, len);
  }
  void queue(const uint8_t* data, size_t len) {
    std::unique_lock hold(lock);
    // Never more than the bound ahead (a piece larger than it waits for empty queues).
    auto room = [&] {
      for (const Lane& l : lanes)
        if (l.queuedBytes != 0 && l.queuedBytes + len > kMaxQueuedBytes) return false;
      return true;
    };
    changed.wait(hold, room);
    std::vector<uint8_t> buffer;
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
    hold.unlock();
    buffer.assign(data, data + len);
    auto piece = std::make_shared<std::vector<uint8_t>>(std::move(buffer));
    hold.lock();
    for (Lane& l : lanes) {
      l.queue.push_back(piece);
      l.queuedBytes += len;
    }
    piece.reset();
    hold.unlock();
    changed.notify_all();
  }
};

FileDigests::FileDigests(Mode mode) : state_(std::make_unique<State>()) {
  state_->init();
  if (mode == Mode::kBackground) state_->start();
}
FileDigests::~FileDigests() = default;
FileDigests::FileDigests(FileDigests&&) noexcept = default;
FileDigests& FileDigests::operator=(FileDigests&&) noexcept = default;

void FileDigests::update(const uint8_t* data, size_t len) {
  if (len == 0) return;
  bytes_ += len;
  state_->update(data, len);
}

void FileDigests::reset() {
  state_->drain();
  state_->init();
  bytes_ = 0;
}

std::string FileDigests::sha256Hex() const {
  state_->drain();
  return Final(state_->sha256);
}
std::string FileDigests::md5Hex() const {
  state_->drain();
  return Final(state_->md5);
}

WriteDigestScope::WriteDigestScope(FileDigests& digests) : previous_(tCurrent) {
  tCurrent = &digests;
}
WriteDigestScope::~WriteDigestScope() { tCurrent = previous_; }
FileDigests* WriteDigestScope::current() { return tCurrent; }

}  // namespace kestrune
