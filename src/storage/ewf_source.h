// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// EnCase (Expert Witness) images: the media bytes of an .E01 file and its further segments
// (.E02, .E03, …), read through libewf. Opened read-only, like every other source.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/sector_reader.h"

namespace kestrune {

// True when the first bytes are an EWF segment file's signature ("EVF" 09 0D 0A FF 00).
bool HasEwfSignature(const uint8_t* head, size_t len);

class EwfByteSource final : public ByteSource {
 public:
  ~EwfByteSource() override;
  EwfByteSource(const EwfByteSource&) = delete;
  EwfByteSource& operator=(const EwfByteSource&) = delete;

  // Opens the image whose segment `path` is (any segment; the others are found beside it by
  // their names). 0, or kFileNotFound / kReadFault with a readable reason in *why.
  static int32_t Open(const std::string& path, std::unique_ptr<EwfByteSource>& out,
                      std::string* why = nullptr);

  int64_t ReadAt(void* dst, size_t len, uint64_t offset) override;
  // The size of the acquired media in bytes.
  uint64_t mediaSize() const { return mediaSize_; }
  uint32_t bytesPerSector() const { return bytesPerSector_; }

 private:
  EwfByteSource() = default;

  struct Handle;
  // Takes in the chunks libewf found damaged since the last look (bad checksums, missing or
  // cut segments); libewf hands out their bytes anyway (zeros or as stored).
  void collectDamage();
  bool damaged(uint64_t offset, size_t len) const;

  std::unique_ptr<Handle> handle_;
  std::mutex lock_;  // one libewf handle: reads from several threads take turns
  struct Range {
    uint64_t start, end;  // bytes
  };
  std::vector<Range> damage_;
  uint32_t damageSeen_ = 0;  // checksum errors of the handle already taken in
  uint64_t mediaSize_ = 0;
  uint32_t bytesPerSector_ = 512;
};

}  // namespace kestrune
