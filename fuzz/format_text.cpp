// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: language texts used as formats. Every text is formatted with several sets of
// values; a conversion that does not fit its value must give the text back unformatted,
// never read a value that is not there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/display_text.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string s = "name.jpg";
  FormatText(text, {});
  FormatText(text, {42});
  FormatText(text, {"D:/Recovered"});
  FormatText(text, {static_cast<unsigned long long>(1) << 40, 3.25});
  FormatText(text, {'C', s, -7, 1.0e300, static_cast<unsigned long>(123456789)});
  FormatText(text, {std::string_view(), 0, 0.0, '\0'});
  uint64_t ft = 0;
  for (size_t i = 0; i < size && i < 8; ++i) ft = (ft << 8) | data[i];
  FormatFileTime(ft);
  return 0;
}
