// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/text.h"

#include <iconv.h>

#include <array>
#include <cstring>
#include <mutex>

namespace kestrune {
namespace {

// Converts names between UTF-16, OEM code pages and UTF-8, and cuts or cleans them to fit fixed
// fields and path components. Two small routines encode and decode single code points; the decoder
// is strict and reports a bad sequence as length 0, leaving each caller to choose its replacement
// and move on by one byte. OEM bytes go through one process-wide table, guarded by a mutex and
// built on first use unless a code page was set before. Every cut by length steps back to a
// character boundary.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<uint8_t>(s[i]);
  size_t len;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string is invalid; this test also keeps the loop below
  // inside s.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point for each length. Overlong forms are refused: C0 80 decodes to 0, below the
  // 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF go the same way.
  static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

struct OemTable {
  std::mutex mu;
  std::string name = "CP437";
  std::array<std::string, 128> high;  // UTF-8 of bytes 0x80..0xFF
  bool built = false;
};
OemTable& Oem() {
  static OemTable t;
  return t;
}

// Converts the 128 high bytes one at a time, so a byte the code page lacks costs just its own
// entry, which becomes U+FFFD. When iconv does not know the name, the table is left untouched.
bool BuildTable(const std::string& name, std::array<std::string, 128>& table) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  for (int b = 0x80; b <= 0xFF; ++b) {
    char in = static_cast<char>(b);
    char out[8];
    char* ip = &in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    // Resets the conversion state, so that a byte that failed or was incomplete cannot affect the
    // next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || op == out)
      table[b - 0x80] = "\xEF\xBF\xBD";
    else
      table[b - 0x80].assign(out, op);
  }
  iconv_close(cd);
  return true;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = units[i];
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i consumes the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    // Skipping a single byte lets decoding pick up again at the next valid lead byte.
    if (n == 0) { cp = 0xFFFD; n = 1; }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

bool SetOemCodePage(const std::string& name) {
  // Built in a local table outside the lock: an unknown name leaves the current page in force, and
  // other threads wait just for the swap.
  std::array<std::string, 128> table;
  if (!BuildTable(name, table)) return false;
  OemTable& t = Oem();
  std::lock_guard lock(t.mu);
  t.name = name;
  t.high = std::move(table);
  t.built = true;
  return true;
}

std::string OemToUtf8(const uint8_t* bytes, size_t count) {
  OemTable& t = Oem();
  std::lock_guard lock(t.mu);
  if (!t.built) {
    // A failed build fills the table with U+FFFD and still counts as built, so iconv is not tried
    // again for every name.
    if (!BuildTable(t.name, t.high))
      for (auto& s : t.high) s = "\xEF\xBF\xBD";
    t.built = true;
  }
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == 0) break;
    if (bytes[i] < 0x80) out += static_cast<char>(bytes[i]);
    else out += t.high[bytes[i] - 0x80];
  }
  return out;
}

void CopyNameField(char* field, size_t capacity, std::string_view utf8) {
  if (capacity == 0) return;
  // One byte is held back for the NUL. When the text is cut, utf8[n] is the first byte left out;
  // if it is a continuation byte, its character has begun before n and must go entirely.
  size_t n = std::min(utf8.size(), capacity - 1);
  // Step back over continuation bytes so that a multi-byte character is never split.
  if (n < utf8.size())
    while (n > 0 && (static_cast<uint8_t>(utf8[n]) & 0xC0) == 0x80) --n;
  std::memcpy(field, utf8.data(), n);
  // Clears the whole rest of the field, which also ends the string and leaves no old bytes behind
  // it.
  std::memset(field + n, 0, capacity - n);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A leading dot counts too: ".profile" gives "profile", while "name." gives an empty string.
std::string ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ToLowerAscii(name.substr(dot + 1));
}

int CompareIgnoreCaseAscii(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up sort after ASCII whatever the sign of char.
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareIgnoreCaseAscii(a, b) == 0;
}

std::string SanitizeFileName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(name, i, cp);
    if (n == 0) {
      out += '_';
      ++i;
      continue;
    }
    // The last range is the C1 control characters. Here cp is a decoded code point, so
    // continuation bytes of ordinary letters are not caught by it.
    if (cp < 0x20 || cp == 0x7F || cp == '/' || cp == '\\' || (cp >= 0x80 && cp < 0xA0))
      out += '_';
    else
      out.append(name.substr(i, n));
    i += n;
  }
  // Trailing spaces and dots are kept on Linux, but a name made only of dots is not a name.
  if (out.find_first_not_of('.') == std::string::npos) out = out.empty() ? "unnamed" : "_" + out;
  constexpr size_t kMax = 255;
  if (out.size() > kMax) {
    std::string ext;
    size_t dot = out.rfind('.');
    // The limit of 16 bytes includes the dot. With ".jpeg" the base may keep 255 - 5 = 250 bytes;
    // a longer tail is treated as part of the name and cut with it.
    if (dot != std::string::npos && out.size() - dot <= 16) ext = out.substr(dot);
    size_t keep = kMax - ext.size();
    while (keep > 0 && (static_cast<uint8_t>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
  }
  return out;
}

std::string FitNameKeepingExtension(std::string_view utf8, size_t maxBytes) {
  constexpr size_t kMaxKeptExtension = 16;
  // The longest prefix of s of at most n bytes that ends on a UTF-8 character boundary.
  auto boundary = [](std::string_view s, size_t n) {
    if (n >= s.size()) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
  };
  if (utf8.size() <= maxBytes) return std::string(utf8);
  const size_t dot = utf8.rfind('.');
  // A dot at position 0 starts a hidden name rather than an extension, so such a name is cut
  // plainly.
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = utf8.substr(dot);
    if (ext.size() > 1 && ext.size() <= kMaxKeptExtension && ext.size() < maxBytes) {
      const std::string_view base = utf8.substr(0, dot);
      // "photograph.jpg" at 8 bytes keeps 8 - 4 = 4 of the base and gives "phot.jpg". If not even
      // the first character of the base fits, the plain cut below is used.
      const size_t keep = boundary(base, maxBytes - ext.size());
      if (keep > 0) return std::string(base.substr(0, keep)) + std::string(ext);
    }
  }
  return std::string(utf8.substr(0, boundary(utf8, maxBytes)));
}

}  // namespace kestrune
