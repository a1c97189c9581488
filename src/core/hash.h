// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// SHA-256 and MD5 of a byte stream, fed piece by piece (OpenSSL's EVP digests underneath).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrune {

class FileDigests {
 public:
  // kBackground hashes on a thread of its own, from copies of what update() is given, so that
  // the hashing overlaps the reads and writes of the caller (at most kMaxQueuedBytes ahead).
  enum class Mode { kInline, kBackground };
  static constexpr size_t kMaxQueuedBytes = 8u << 20;

  explicit FileDigests(Mode mode = Mode::kInline);
  ~FileDigests();
  FileDigests(FileDigests&&) noexcept;
  FileDigests& operator=(FileDigests&&) noexcept;
  FileDigests(const FileDigests&) = delete;
  FileDigests& operator=(const FileDigests&) = delete;

  void update(const uint8_t* data, size_t len);
  // Starts again with nothing hashed.
  void reset();
  uint64_t bytes() const { return bytes_; }
  // Lower-case hex of what was fed so far (the digests themselves go on); waits for the
  // background thread to catch up.
  std::string sha256Hex() const;
  std::string md5Hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t bytes_ = 0;
};

// Every byte that WriteAll writes on this thread while a tap is installed goes to its digests
// too, so that a recovered file is hashed as it is written instead of being read back.
class WriteDigestScope {
 public:
  explicit WriteDigestScope(FileDigests& digests);
  ~WriteDigestScope();
  WriteDigestScope(const WriteDigestScope&) = delete;
  WriteDigestScope& operator=(const WriteDigestScope&) = delete;
  // The digests of the scope installed on this thread, or null.
  static FileDigests* current();

 private:
  FileDigests* previous_;
};

}  // namespace kestrune
