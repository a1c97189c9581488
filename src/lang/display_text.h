// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Display texts: message texts from a language file used as formats, and file times.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrune {

// One value handed to a message text. The kind is what the program passes; the text's
// conversions must fit it.
struct FormatArg {
  enum Kind { kInt, kUInt64, kChar, kString, kDouble };
  Kind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;

  FormatArg(int v) : kind(kInt), i(v) {}
  FormatArg(unsigned v) : kind(kInt), i(v) {}
  FormatArg(uint16_t v) : kind(kInt), i(v) {}
  FormatArg(long v) : kind(kInt), i(v) {}
  FormatArg(long long v) : kind(kInt), i(v) {}
  FormatArg(unsigned long v) : kind(kUInt64), u(v) {}
  FormatArg(unsigned long long v) : kind(kUInt64), u(v) {}
  FormatArg(char v) : kind(kChar), i(static_cast<unsigned char>(v)) {}
  FormatArg(const char* v) : kind(kString), s(v ? v : "") {}
  FormatArg(std::string_view v) : kind(kString), s(v) {}
  FormatArg(const std::string& v) : kind(kString), s(v) {}
  FormatArg(double v) : kind(kDouble), d(v) {}
};

// A language text used as a printf-style format with the given values. Every conversion is
// checked against the value it would consume: integer conversions (d i u x X o, any length
// modifier including the old "I64") take integers and characters, "c" a character, "s"/"S"
// a string, f e g a double; "%%" is a percent sign. A text that asks for more values than
// are given, for another kind, or for "*", "%n" or positional values is returned as it
// stands, so a broken language file shows its text instead of misreading memory. Fewer
// conversions than values are fine (a translation may leave a value out).
std::string FormatText(std::string_view text, std::initializer_list<FormatArg> args);

// "%d-%d-%d %02d:%02d:%02d" of the FILETIME in UTC (no local-time conversion).
std::string FormatFileTime(uint64_t fileTime);

}  // namespace kestrune
