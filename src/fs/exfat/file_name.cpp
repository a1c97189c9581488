#include "fs/exfat/file_name.h"

#include "core/text.h"

namespace kestrune::exfat {
namespace {

constexpr size_t kMaxKeptExtension = 16;

// The longest prefix of s of at most n bytes that ends on a UTF-8 character boundary.
size_t BoundaryAtOrBefore(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string NameToUtf8(const std::u16string& name) {
  return Utf16ToUtf8(name.data(), name.size());
}

std::string FitName(std::string_view utf8, size_t maxBytes) {
  if (utf8.size() <= maxBytes) return std::string(utf8);
  const size_t dot = utf8.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = utf8.substr(dot);
    if (ext.size() > 1 && ext.size() <= kMaxKeptExtension && ext.size() < maxBytes) {
      const std::string_view base = utf8.substr(0, dot);
      const size_t keep = BoundaryAtOrBefore(base, maxBytes - ext.size());
      if (keep > 0) return std::string(base.substr(0, keep)) + std::string(ext);
    }
  }
  return std::string(utf8.substr(0, BoundaryAtOrBefore(utf8, maxBytes)));
}

}  // namespace kestrune::exfat
