// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs_builder.h"

#include <algorithm>
#include <cstring>

namespace kestrune::test {

RecordBuilder::RecordBuilder(uint32_t number, uint16_t flags) : rec_(1024, 0), next_(0x38) {
  std::memcpy(rec_.data(), "FILE", 4);
  put16(&rec_[0x04], 0x30);
  put16(&rec_[0x06], 3);
  put16(&rec_[0x14], 0x38);
  put16(&rec_[0x16], flags);
  put32(&rec_[0x1C], 1024);
  put32(&rec_[0x2C], number);
  put16(&rec_[0x30], 0x0042);  // update sequence number
}

RecordBuilder& RecordBuilder::raw(const std::vector<uint8_t>& a) {
  std::copy(a.begin(), a.end(), rec_.begin() + static_cast<long>(next_));
  next_ += a.size();
  return *this;
}

static std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value) {
  const size_t len = (0x18 + value.size() + 7) & ~size_t{7};
  std::vector<uint8_t> a(len, 0);
  put32(&a[0], type);
  put32(&a[4], static_cast<uint32_t>(len));
  put32(&a[0x10], static_cast<uint32_t>(value.size()));
  put16(&a[0x14], 0x18);
  std::copy(value.begin(), value.end(), a.begin() + 0x18);
  return a;
}

RecordBuilder& RecordBuilder::fileName(uint32_t parent, const std::string& name, uint8_t ns,
                                       uint64_t realSize) {
  std::vector<uint8_t> v(0x42 + 2 * name.size(), 0);
  put64(&v[0x00], parent | (1ull << 48));
  put64(&v[0x08], 0x01D0000000000000ull);
  put64(&v[0x10], 0x01D0000000000001ull);
  put64(&v[0x20], 0x01D0000000000002ull);
  put64(&v[0x30], realSize);
  v[0x40] = static_cast<uint8_t>(name.size());
  v[0x41] = ns;
  for (size_t i = 0; i < name.size(); ++i) v[0x42 + 2 * i] = static_cast<uint8_t>(name[i]);
  return raw(Resident(0x30, v));
}

RecordBuilder& RecordBuilder::residentData(const std::vector<uint8_t>& value) {
  return raw(Resident(0x80, value));
}

RecordBuilder& RecordBuilder::nonResidentData(const std::vector<uint8_t>& runs, uint64_t realSize,
                                              uint64_t allocated, size_t padTo) {
  size_t len = (0x40 + runs.size() + 1 + 7) & ~size_t{7};
  len = std::max(len, padTo);
  std::vector<uint8_t> a(len, 0);
  put32(&a[0], 0x80);
  put32(&a[4], static_cast<uint32_t>(len));
  a[8] = 1;
  put16(&a[0x20], 0x40);
  put64(&a[0x28], allocated);
  put64(&a[0x30], realSize);
  put64(&a[0x38], realSize);
  std::copy(runs.begin(), runs.end(), a.begin() + 0x40);
  return raw(a);
}

RecordBuilder& RecordBuilder::attributeList(
    const std::vector<std::pair<uint32_t, uint64_t>>& entries) {
  std::vector<uint8_t> v;
  for (const auto& [type, ref] : entries) {
    std::vector<uint8_t> e(0x20, 0);
    put32(&e[0], type);
    put16(&e[4], 0x20);
    put64(&e[0x10], ref | (1ull << 48));
    v.insert(v.end(), e.begin(), e.end());
  }
  return raw(Resident(0x20, v));
}

std::vector<uint8_t> RecordBuilder::bytes() const {
  std::vector<uint8_t> r = rec_;
  put32(&r[next_], 0xFFFFFFFF);
  put32(&r[0x18], static_cast<uint32_t>(next_ + 8));
  // Save the sector ends and put the update sequence number in their place.
  for (size_t i = 1; i <= 2; ++i) {
    r[0x30 + 2 * i] = r[i * 512 - 2];
    r[0x31 + 2 * i] = r[i * 512 - 1];
    r[i * 512 - 2] = r[0x30];
    r[i * 512 - 1] = r[0x31];
  }
  return r;
}

VolumeBuilder::VolumeBuilder(uint64_t sectors, uint32_t mftRecords) : img_(sectors * 512, 0) {
  uint8_t* b = img_.data();
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::memcpy(b + 3, "NTFS    ", 8);
  put16(b + 0x0B, 512);
  b[0x0D] = 1;
  b[0x15] = 0xF8;
  put64(b + 0x28, sectors - 1);
  put64(b + 0x30, 16);
  put64(b + 0x38, 2);
  b[0x40] = 0xF6;  // 1024-byte records
  b[0x44] = 1;
  b[510] = 0x55;
  b[511] = 0xAA;
  // MFT record 0: one run of mftRecords * 2 clusters at cluster 16.
  const uint32_t clusters = mftRecords * 2;
  std::vector<uint8_t> runs = {0x22, static_cast<uint8_t>(clusters),
                               static_cast<uint8_t>(clusters >> 8), 16, 0};
  put(0, RecordBuilder(0, 1)
             .fileName(5, "$MFT")
             .nonResidentData(runs, clusters * 512ull, clusters * 512ull)
             .bytes());
}

void VolumeBuilder::put(uint32_t number, const std::vector<uint8_t>& record) {
  putAt(recordSector(number), record);
}

void VolumeBuilder::putAt(uint64_t sector, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), img_.begin() + static_cast<long>(sector * 512));
}

}  // namespace kestrune::test
