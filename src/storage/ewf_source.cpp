// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/ewf_source.h"

#include <libewf.h>

#include <cerrno>
#include <cstring>

#include "core/result_codes.h"

namespace kestrune {
namespace {

// Reads the media bytes of an EWF image through one libewf handle. Open finds the segments, opens
// them and keeps the media size and sector size. ReadAt clips a request to the media, reads under
// the lock, then takes in newly reported damage before testing the bytes against it; that order
// matters, since a read can itself uncover the damage.
constexpr uint8_t kEwfSignature[8] = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};

// Frees `error`, so the caller must not use it afterwards.
std::string ErrorText(libewf_error_t* error) {
  if (!error) return "unknown libewf error";
  char text[512] = {};
  libewf_error_sprint(error, text, sizeof text);
  libewf_error_free(&error);
  // libewf's text runs over several lines, most specific last: keep the last line only.
  std::string s(text, ::strnlen(text, sizeof text));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // The trailing newlines had to go first, or the last line would come out empty: "a\nb\n" gives
  // "b".
  const size_t nl = s.find_last_of('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

// Owns the libewf handle, so an early return from Open closes and frees it along with `src`.
struct EwfByteSource::Handle {
  libewf_handle_t* h = nullptr;
  ~Handle() {
    if (!h) return;
    libewf_handle_close(h, nullptr);
    libewf_handle_free(&h, nullptr);
  }
};

bool HasEwfSignature(const uint8_t* head, size_t len) {
  return len >= sizeof kEwfSignature && std::memcmp(head, kEwfSignature, sizeof kEwfSignature) == 0;
}

// Defined here because unique_ptr needs the complete Handle to delete it.
EwfByteSource::~EwfByteSource() = default;

int32_t EwfByteSource::Open(const std::string& path, std::unique_ptr<EwfByteSource>& out,
                            std::string* why) {
  out.reset();
  // Uses up the error on both paths, whether or not the caller wants the text.
  auto fail = [&](int32_t code, libewf_error_t* error) {
    if (why) *why = ErrorText(error);
    else if (error) libewf_error_free(&error);
    return code;
  };
  libewf_error_t* error = nullptr;
  char** names = nullptr;
  int count = 0;
  // The segments are found by the naming scheme of the one given (x.E01, x.E02, …, x.EAA).
  if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1)
    return fail(kFileNotFound, error);
  std::unique_ptr<EwfByteSource> src(new EwfByteSource());
  src->handle_ = std::make_unique<Handle>();
  int rc = libewf_handle_initialize(&src->handle_->h, &error);
  if (rc == 1) rc = libewf_handle_open(src->handle_->h, names, count, LIBEWF_OPEN_READ, &error);
  // Freed before rc is looked at, so a failed open does not leak the names.
  libewf_glob_free(names, count, nullptr);
  if (rc != 1) return fail(kReadFault, error);
  size64_t size = 0;
  if (libewf_handle_get_media_size(src->handle_->h, &size, &error) != 1)
    return fail(kReadFault, error);
  uint32_t bps = 0;
  // A missing or odd sector size is not fatal: 520, for example, leaves the default of 512.
  if (libewf_handle_get_bytes_per_sector(src->handle_->h, &bps, nullptr) == 1 && bps >= 512 &&
      bps % 512 == 0)
    src->bytesPerSector_ = bps;
  src->mediaSize_ = size;
  out = std::move(src);
  return kOk;
}

int64_t EwfByteSource::ReadAt(void* dst, size_t len, uint64_t offset) {
  if (offset >= mediaSize_) return 0;
  if (len > mediaSize_ - offset) len = static_cast<size_t>(mediaSize_ - offset);
  if (len == 0) return 0;
  // Also guards damage_ and damageSeen_, which the calls below change and read.
  std::lock_guard hold(lock_);
  libewf_error_t* error = nullptr;
  const ssize_t n =
      libewf_handle_read_random(handle_->h, dst, len, static_cast<off64_t>(offset), &error);
  if (n < 0) {
    if (error) libewf_error_free(&error);
    return -EIO;
  }
  // A chunk whose checksum fails, or whose segment is missing or cut short, is an unreadable
  // part of the medium: its bytes are not the acquired ones and must not pass for them.
  collectDamage();
  // One overlapping damaged byte fails the whole read; the good bytes around it need smaller
  // reads.
  if (damaged(offset, static_cast<size_t>(n))) return -EIO;
  return n;
}

// Needs lock_ held. damageSeen_ makes each call go on where the last one ended.
void EwfByteSource::collectDamage() {
  uint32_t count = 0;
  if (libewf_handle_get_number_of_checksum_errors(handle_->h, &count, nullptr) != 1) return;
  for (; damageSeen_ < count; ++damageSeen_) {
    uint64_t first = 0, sectors = 0;
    if (libewf_handle_get_checksum_error(handle_->h, damageSeen_, &first, &sectors, nullptr) != 1)
      continue;
    const uint64_t bps = bytesPerSector_;
    if (first > UINT64_MAX / bps) continue;
    const uint64_t start = first * bps;
    // Clamped so that start + len cannot overflow. With 512-byte sectors, first 10 and 64 sectors
    // give bytes 5120 up to 37888.
    const uint64_t len = sectors > (UINT64_MAX - start) / bps ? UINT64_MAX - start : sectors * bps;
    damage_.push_back({start, start + len});
  }
}

// Ranges exclude their end: a read of 512 bytes at 4608 does not touch damage starting at 5120.
bool EwfByteSource::damaged(uint64_t offset, size_t len) const {
  const uint64_t end = offset + len;
  for (const Range& r : damage_)
    if (r.start < end && offset < r.end) return true;
  return false;
}

}  // namespace kestrune
