// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview/bytes_text.h"

#include <algorithm>

#include <QByteArray>
#include <algorithm>

namespace kestrune {
namespace {

// Bytes are UTF-8 when they decode without error; a character cut off at the very end (the
// buffer holds the file's first bytes only) does not count against them.
bool IsUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || (len == 2 && b < 0xC2) || (len == 4 && b > 0xF4)) return false;
    const size_t have = std::min(len, n - i);
    for (size_t k = 1; k < have; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    if (have < len) return true;
    for (size_t k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

QString BytesAsText(const uint8_t* data, size_t size) {
  QString text;
  if (!data || size == 0) return text;
  const bool utf8 = IsUtf8(data, size);
  text.reserve(static_cast<qsizetype>(size + size / kBytesPerLine + 1));
  size_t start = 0;
  while (start < size) {
    size_t end = std::min(size, start + kBytesPerLine);
    // Never end a line inside a character: step back to the start of the one cut.
    if (utf8 && end < size) {
      size_t back = end;
      while (back > start && (data[back] & 0xC0) == 0x80) --back;
      if (back > start) end = back;
    }
    QByteArray line(reinterpret_cast<const char*>(data + start), static_cast<qsizetype>(end - start));
    line.replace('\0', '.');
    text += utf8 ? QString::fromUtf8(line) : QString::fromLatin1(line);
    text += '\n';
    start = end;
  }
  return text;
}

}  // namespace kestrune
