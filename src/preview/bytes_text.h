// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The first bytes of a file shown as text.
#include <QString>
#include <cstddef>
#include <cstdint>

namespace kestrune {

constexpr size_t kBytesPerLine = 1024;

// A line break follows every 1,024th byte, and ends the text when its last line was not
// already ended; a zero byte becomes ".". Bytes that are UTF-8 text are decoded as such (a
// line never splits a character); any other bytes become the character of the same code.
QString BytesAsText(const uint8_t* data, size_t size);

}  // namespace kestrune
