#include "carving/text_carving.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "carving/file_bytes.h"

namespace kestrune::carving {
namespace {

// A UTF-8 checker fed one byte at a time.
struct Utf8 {
  uint32_t pending = 0;  // continuation bytes still expected
  uint8_t lowest = 0x80, highest = 0xBF;  // range of the next continuation byte

  // False when the byte cannot be text here.
  bool feed(uint8_t c) {
    if (pending) {
      if (c < lowest || c > highest) return false;
      --pending;
      lowest = 0x80;
      highest = 0xBF;
      return true;
    }
    if (c >= 0x20 && c < 0x7F) return true;
    if (c == '\t' || c == '\n' || c == '\r' || c == '\f') return true;
    if (c >= 0xC2 && c <= 0xDF) {
      pending = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      pending = 2;
      if (c == 0xE0) lowest = 0xA0;
      if (c == 0xED) highest = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      pending = 3;
      if (c == 0xF0) lowest = 0x90;
      if (c == 0xF4) highest = 0x8F;
    } else {
      return false;
    }
    return true;
  }
};

constexpr uint64_t kShortestLine = 8;  // a tail after the last line end shorter than this
                                       // and without a space is taken for slack, not a line

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Lines of a CSV file: at least three whole lines with the same number (1 or more) of commas
// or semicolons outside quotes.
bool LooksLikeCsv(std::string_view text) {
  int lines = 0;
  long expected = -1;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    long commas = 0;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if (!quoted && (c == ',' || c == ';')) ++commas;
    }
    if (commas == 0 || (expected >= 0 && commas != expected)) return false;
    expected = commas;
    ++lines;
  }
  return lines >= 3;
}

}  // namespace

bool IsTextSector(Bytes s) {
  if (s.empty()) return false;
  Utf8 u;
  for (uint8_t c : s)
    if (!u.feed(c)) return false;
  return true;
}

TextKind ClassifyText(Bytes first) {
  std::string_view t(reinterpret_cast<const char*>(first.data()), first.size());
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  const size_t lead = t.find_first_not_of(" \t\r\n\f");
  if (lead == std::string_view::npos) return kTextPlain;
  t.remove_prefix(lead);
  if (StartsWithNoCase(t, "<!doctype html") || StartsWithNoCase(t, "<html")) return kTextHtml;
  if (t.starts_with("<?xml")) {
    // XHTML is served as HTML; anything else with a declaration is XML.
    return t.substr(0, 1024).find("<html") != std::string_view::npos ? kTextHtml : kTextXml;
  }
  if (t[0] == '{' || t[0] == '[') {
    const size_t next = t.find_first_not_of(" \t\r\n", 1);
    if (next != std::string_view::npos &&
        (t[next] == '"' || t[next] == '{' || t[next] == '[' || t[next] == '}' || t[next] == ']' ||
         std::isdigit(static_cast<unsigned char>(t[next])) || t[next] == '-'))
      return kTextJson;
  }
  if (LooksLikeCsv(t)) return kTextCsv;
  return kTextPlain;
}

const char* TextExtension(TextKind kind) {
  switch (kind) {
    case kTextHtml: return "html";
    case kTextXml: return "xml";
    case kTextCsv: return "csv";
    case kTextJson: return "json";
    case kTextPlain: break;
  }
  return "txt";
}

uint64_t MeasureText(CarveContext& ctx, Bytes, TextKind kind, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  Utf8 u;
  uint64_t pos = 0, lastNewline = 0, lastClose = 0, charStart = 0;
  bool newline = false, close = false, spaceAfterNewline = false;
  // JSON: bracket depth outside strings; the document ends where the depth returns to 0.
  long depth = 0;
  bool inString = false, escaped = false;
  uint64_t jsonEnd = 0;
  for (;;) {
    const Bytes v = f.view(pos, FileBytes::kWindowBytes);
    if (v.empty()) break;
    size_t i = 0;
    for (; i < v.size(); ++i) {
      const uint8_t c = v[i];
      if (!u.feed(c)) break;
      const uint64_t at = pos + i;
      if (u.pending == 0) charStart = at + 1;
      if (c == '\n') {
        newline = true;
        lastNewline = at + 1;
        spaceAfterNewline = false;
      } else if (c == ' ') {
        spaceAfterNewline = true;
      }
      if (c == '>') {
        close = true;
        lastClose = at + 1;
      }
      if (kind == kTextJson && !jsonEnd) {
        if (inString) {
          if (escaped) escaped = false;
          else if (c == '\\') escaped = true;
          else if (c == '"') inString = false;
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          jsonEnd = at + 1;
        }
      }
    }
    if (i < v.size()) {
      pos += i;
      break;
    }
    pos += v.size();
  }
  // A multi-byte character cut by the first non-text byte is not part of the text.
  uint64_t end = std::min(pos, charStart);
  // The natural end of the kind, with the line end that follows it.
  auto withLineEnd = [&](uint64_t at) {
    uint8_t c = 0;
    if (at < end && f.u8(at, c) && c == '\r') ++at;
    if (at < end && f.u8(at, c) && c == '\n') ++at;
    return at;
  };
  if (kind == kTextJson && jsonEnd) return withLineEnd(jsonEnd);
  if ((kind == kTextHtml || kind == kTextXml) && close) return withLineEnd(lastClose);
  if (newline && end > lastNewline && end - lastNewline < kShortestLine && !spaceAfterNewline)
    return lastNewline;
  return end;
}

}  // namespace kestrune::carving
