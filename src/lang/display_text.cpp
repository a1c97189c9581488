// SPDX-License-Identifier: GPL-3.0-or-later
#include "lang/display_text.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file_time.h"

namespace kestrune {
namespace {

// Widths and precisions beyond this are no sound text; they could only make huge output.
constexpr int kMaxWidth = 512;

struct Conversion {
  size_t begin = 0, end = 0;  // the conversion's bytes in the text, "%" included
  std::string flags;
  // -1 means not given, which differs from 0: "%.0f" and "%.f" both set precision 0, while "%f"
  // leaves it at -1.
  int width = -1, precision = -1;
  char type = 0;
};

// Reads a run of digits (none gives 0); false when the number exceeds kMaxWidth.
bool ReadNumber(std::string_view t, size_t& pos, int& value) {
  value = 0;
  while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
    value = value * 10 + (t[pos] - '0');
    // Tested after each digit, so value never goes above 5129 and cannot overflow, however long
    // the run of digits is.
    if (value > kMaxWidth) return false;
    ++pos;
  }
  return true;
}

// Parses the conversion starting at t[pos] == '%'. False when it is not one this program
// can feed safely.
bool ParseConversion(std::string_view t, size_t pos, Conversion& c) {
  c = Conversion{};
  c.begin = pos++;
  while (pos < t.size() && std::string_view("-+ #0").find(t[pos]) != std::string_view::npos)
    c.flags += t[pos++];
  // A leading "0" was already taken as a flag, so a width starts at 1 to 9: "%05d" gives flags "0"
  // and width 5.
  if (pos < t.size() && t[pos] >= '1' && t[pos] <= '9') {
    if (!ReadNumber(t, pos, c.width)) return false;
    if (pos < t.size() && t[pos] == '$') return false;  // positional values
  }
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    if (!ReadNumber(t, pos, c.precision)) return false;
  }
  // Length modifiers are checked but not used: the program's own value decides the width.
  static const std::string_view kModifiers[] = {"I64", "I32", "hh", "ll", "h", "l",
                                                "L",   "j",   "z",  "t",  "q", "w"};
  // The first match wins, so "hh" and "ll" must stand before "h" and "l"; otherwise the second
  // letter would be taken for the conversion type.
  for (std::string_view m : kModifiers) {
    if (t.substr(pos, m.size()) == m) {
      pos += m.size();
      break;
    }
  }
  // A text ending in the middle of a conversion, such as a lone "%" at the end, is refused here.
  if (pos >= t.size()) return false;
  c.type = t[pos];
  c.end = pos + 1;
  // "*" and "n" are refused simply by not being in this list: in "%*d" the "*" lands where the
  // type is expected.
  return std::string_view("diuxXocsSfFeEgG").find(c.type) != std::string_view::npos;
}

// The default case stands for the floating types alone, because ParseConversion has already turned
// away every letter not handled here.
bool Fits(char type, FormatArg::Kind kind) {
  switch (type) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      return kind == FormatArg::kInt || kind == FormatArg::kUInt64 || kind == FormatArg::kChar;
    case 'c':
      return kind == FormatArg::kChar;
    case 's':
    case 'S':
      return kind == FormatArg::kString;
    default:
      return kind == FormatArg::kDouble;
  }
}

// Rebuilds the conversion for snprintf; length must match the argument the caller passes.
// "%-05I64d" with length "ll" becomes "%-05lld".
std::string ConversionText(const Conversion& c, const char* length, char type) {
  // Flags that C leaves undefined for a conversion are dropped: "#" outside o x X and the
  // floating ones, "0" on characters.
  std::string flags;
  for (char f : c.flags) {
    if (f == '#' && std::string_view("oxXfFeEgG").find(type) == std::string_view::npos) continue;
    if (type == 'c' && f != '-') continue;
    flags += f;
  }
  std::string s = "%" + flags;
  if (c.width >= 0) s += std::to_string(c.width);
  if (c.precision >= 0 && type != 'c') s += "." + std::to_string(c.precision);
  s += length;
  s += type;
  return s;
}

void AppendFormatted(std::string& out, const Conversion& c, const FormatArg& a) {
  // 1424 bytes hold the longest result: the largest double under "%.512f" takes a sign, 309
  // digits, a point and 512 decimals, 823 in all.
  std::vector<char> buf(static_cast<size_t>(kMaxWidth) * 2 + 400);
  int n = 0;
  switch (c.type) {
    case 'd':
    case 'i':
      // An unsigned 64-bit value is printed with "u" even under "%d", so one above the signed
      // range does not come out negative.
      n = a.kind == FormatArg::kUInt64
              ? snprintf(buf.data(), buf.size(), ConversionText(c, "ll", 'u').c_str(),
                         static_cast<unsigned long long>(a.u))
              : snprintf(buf.data(), buf.size(), ConversionText(c, "ll", c.type).c_str(),
                         static_cast<long long>(a.i));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      // A negative signed value is reinterpreted as 64 bits: -1 under "%x" prints sixteen "f".
      unsigned long long v =
          a.kind == FormatArg::kUInt64 ? a.u : static_cast<unsigned long long>(a.i);
      n = snprintf(buf.data(), buf.size(), ConversionText(c, "ll", c.type).c_str(), v);
      break;
    }
    case 'c':
      n = snprintf(buf.data(), buf.size(), ConversionText(c, "", 'c').c_str(), static_cast<int>(a.i));
      break;
    case 's':
    case 'S': {
      // The string's length is given, so a value need not be NUL-terminated.
      std::string value(a.s);
      if (c.precision >= 0 && value.size() > static_cast<size_t>(c.precision))
        value.resize(static_cast<size_t>(c.precision));
      const bool left = c.flags.find('-') != std::string::npos;
      // Width and precision count bytes. "%-5s" with "ab" appends "ab" and then 3 spaces; a longer
      // value is not cut by the width.
      const size_t pad = c.width > 0 && value.size() < static_cast<size_t>(c.width)
                             ? static_cast<size_t>(c.width) - value.size()
                             : 0;
      if (!left) out.append(pad, ' ');
      out += value;
      if (left) out.append(pad, ' ');
      return;
    }
    default:
      n = snprintf(buf.data(), buf.size(), ConversionText(c, "", c.type).c_str(), a.d);
      break;
  }
  // snprintf returns the length it wanted to write, hence the limit to what the buffer holds; a
  // negative result means an error and adds nothing.
  if (n > 0) out.append(buf.data(), std::min(static_cast<size_t>(n), buf.size() - 1));
}

}  // namespace

std::string FormatText(std::string_view text, std::initializer_list<FormatArg> args) {
  const FormatArg* next = args.begin();
  std::string out;
  out.reserve(text.size() + 32);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t pct = text.find('%', pos);
    if (pct == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, pct - pos));
    if (pct + 1 < text.size() && text[pct + 1] == '%') {
      out += '%';
      pos = pct + 2;
      continue;
    }
    Conversion c;
    if (!ParseConversion(text, pct, c)) return std::string(text);
    // Output built so far is dropped, so the caller gets either a fully formatted text or the
    // untouched original, where "%%" stays doubled.
    if (next == args.end() || !Fits(c.type, next->kind)) return std::string(text);
    AppendFormatted(out, c, *next++);
    pos = c.end;
  }
  return out;
}

std::string FormatFileTime(uint64_t fileTime) {
  CivilTime t = FileTimeToCivil(fileTime);
  char buf[64];
  // Only the time is zero-padded: "2024-3-5 07:08:09".
  snprintf(buf, sizeof buf, "%d-%d-%d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  return buf;
}

}  // namespace kestrune
