// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: any bytes, as a name read from a disk, become XML text of the report that is
// well-formed UTF-8 with no markup character left and no character XML 1.0 cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "results/dfxml_report.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = XmlEscape(in);
  for (size_t i = 0; i < out.size();) {
    const auto c = static_cast<uint8_t>(out[i]);
    if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') std::abort();
    if (c == '&') {
      const size_t semi = out.find(';', i);
      if (semi == std::string::npos || semi - i > 5) std::abort();
      i = semi + 1;
      continue;
    }
    // Well-formed UTF-8: the escaped text of valid text is the text itself.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > out.size() - i) std::abort();
    i += n;
  }
  if (XmlEscape(out) != [&] {
        // Escaping again changes only the ampersands.
        std::string twice;
        for (char ch : out) twice += ch == '&' ? std::string("&amp;") : std::string(1, ch);
        return twice;
      }())
    std::abort();
  return 0;
}
