// SPDX-License-Identifier: GPL-3.0-or-later
#include "carving/text_carving.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "carving/file_bytes.h"
#include "carving/length_rules.h"

namespace kestrune::carving {
namespace {

bool IsAsciiText(uint8_t c) {
  return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

#if defined(__SSE2__)
// Masks of 16 bytes at a time: 0xFF where the byte is what the name says.
__m128i ByteIs(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }
// 0x20..0x7E: moved to the bottom of the signed range, where every other byte lands above.
__m128i IsPrintable(__m128i x) {
  return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - 0x20))),
                        _mm_set1_epi8(static_cast<char>(0x7F + 0x80 - 0x20 - 0x100)));
}
// The spaces text holds besides ' ': tab, line end, carriage return, form feed.
__m128i IsTextSpace(__m128i x) {
  return _mm_or_si128(_mm_or_si128(ByteIs(x, '\t'), ByteIs(x, '\n')),
                      _mm_or_si128(ByteIs(x, '\r'), ByteIs(x, '\f')));
}
#endif

bool IsAsciiLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Before a code-page sign, beside a letter: a space or a number ("(c) 2004" written with the
// sign, "25 °C", "±5").
bool IsGap(uint8_t c) { return c == ' ' || c == '\t' || IsDigit(c); }

// Single-byte code-page signs that stand beside words and numbers rather than inside them:
// Windows' quotes, dashes, ellipsis, euro and trade mark, and Latin-1's no-break space, currency,
// section, copyright, guillemets, registered, degree, plus-minus, superscripts, micro, pilcrow,
// middle dot and fractions. None of them starts a UTF-8 character.
bool IsCodePageSign(uint8_t c) {
  switch (c) {
    case 0x80: case 0x85: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96:
    case 0x97: case 0x99: case 0xA0: case 0xA2: case 0xA3: case 0xA5: case 0xA7: case 0xA9:
    case 0xAB: case 0xAE: case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB5: case 0xB6:
    case 0xB7: case 0xB9: case 0xBB: case 0xBC: case 0xBD: case 0xBE:
      return true;
    default:
      return false;
  }
}

// What may follow a code-page letter inside a word or at its end.
bool MayFollowLetter(uint8_t c) {
  return IsAsciiLetter(c) || (c != 0 && std::string_view(" .,;:!?-'\")\r\n").find(static_cast<char>(c)) !=
                                            std::string_view::npos);
}

// Text fed one byte at a time: ASCII and UTF-8, and (for the many older files written in a
// Latin-1 or Windows code page) a few letters of 0xA0 or above after an ASCII letter and before
// a letter, a space or punctuation: a letter inside a word; and a code-page sign after a letter,
// a space or a digit and before any of those. Slack after a text rarely starts like that, so
// the rule keeps text ends exact.
// Ends at the first byte that cannot be text; `end` is then the offset where the text stops
// (before a multi-byte character that did not complete).
struct TextScanner {
  uint32_t pending = 0;                   // UTF-8 continuation bytes still expected
  uint8_t lowest = 0x80, highest = 0xBF;  // range of the next continuation byte
  uint64_t charAt = 0;                    // where the current character began
  uint8_t charByte = 0;                   // and its first byte
  bool prevLetter = false;                // the character before it was an ASCII letter
  bool prevGap = false;                   // or a space or a digit
  bool loneHigh = false;                  // code-page letters wait for what follows them
  uint32_t highRun = 0;                   // code-page letters in a row so far
  static constexpr uint32_t kMaxHighRun = 3;
  uint64_t end = 0;

  // False when the byte at `at` ends the text.
  bool feed(uint8_t c, uint64_t at) {
    if (loneHigh) {
      if (c >= 0xA0 && ++highRun < kMaxHighRun) return true;  // "üß", "éè"
      loneHigh = false;
      highRun = 0;
      if (!MayFollowLetter(c) && !(IsDigit(c) && IsCodePageSign(charByte))) return stop(charAt);
      after(c);
      charAt = at;
      return true;
    }
    if (pending) {
      if (c >= lowest && c <= highest) {
        if (--pending == 0) prevLetter = prevGap = false;
        lowest = 0x80;
        highest = 0xBF;
        return true;
      }
      // Not UTF-8 after all: a single-byte code page letter followed by ASCII.
      const bool letter = at == charAt + 1 && charByte >= 0xA0 && prevLetter;
      pending = 0;
      lowest = 0x80;
      highest = 0xBF;
      if (letter && c >= 0xA0) {  // a second code-page letter
        loneHigh = true;
        highRun = 1;
        return true;
      }
      if (!letter || !MayFollowLetter(c)) return stop(charAt);
      after(c);
      charAt = at;
      return true;
    }
    charAt = at;
    charByte = c;
    if (IsAsciiText(c)) {
      after(c);
      return true;
    }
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
    } else if ((c >= 0xA0 && prevLetter) || (IsCodePageSign(c) && (prevLetter || prevGap))) {
      loneHigh = true;
    } else {
      return stop(at);
    }
    return true;
  }
  // No multi-byte character or code-page letter is under way.
  bool neutral() const { return pending == 0 && !loneHigh; }
  // Plain ASCII text up to and including `last` at `at`, taken without feeding it byte by byte.
  void plainUpTo(uint8_t last, uint64_t at) {
    charAt = at;
    charByte = last;
    after(last);
  }
  // A whole UTF-8 character that starts with `lead` at `at`, as feeding its bytes would leave
  // the scanner (only when neutral()).
  void wholeChar(uint8_t lead, uint64_t at) {
    charAt = at;
    charByte = lead;
    prevLetter = prevGap = false;
  }
  // Where the text ends when the data ends at `at`.
  uint64_t finish(uint64_t at) const { return pending || loneHigh ? charAt : at; }

 private:
  bool stop(uint64_t at) {
    end = at;
    return false;
  }
  void after(uint8_t ascii) {
    prevLetter = IsAsciiLetter(ascii);
    prevGap = IsGap(ascii);
  }
};

// The length of the whole, well-formed UTF-8 character of two to four bytes at `i` of `b`, or
// 0 (not one, or cut by the end of `b`): the scanner would take it byte by byte just the same.
size_t Utf8CharAt(Bytes b, size_t i) {
  const uint8_t c = b[i];
  size_t n = 0;
  uint8_t lowest = 0x80, highest = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lowest = 0xA0;
    if (c == 0xED) highest = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lowest = 0x90;
    if (c == 0xF4) highest = 0x8F;
  } else {
    return 0;
  }
  if (i + n > b.size() || b[i + 1] < lowest || b[i + 1] > highest) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b[i + k] < 0x80 || b[i + k] > 0xBF) return 0;
  return n;
}

// The first byte from `i` on that is not ASCII text (printable, tab, line end, form feed),
// sixteen at a time.
size_t AsciiTextUpTo(Bytes b, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= b.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(IsPrintable(x), IsTextSpace(x))));
    if (mask != 0xFFFF) return i + static_cast<unsigned>(__builtin_ctz(~mask));
  }
#endif
  while (i < b.size() && IsAsciiText(b[i])) ++i;
  return i;
}

// The text bytes at the start of `b`; `whole` when no byte of it ends the text (a character
// cut by the end of `b` does not). ASCII runs and whole UTF-8 characters are taken without
// feeding them byte by byte.
size_t TextRun(Bytes b, bool* whole = nullptr) {
  TextScanner t;
  if (whole) *whole = false;
  for (size_t i = 0; i < b.size(); ++i) {
    while (t.neutral()) {
      const size_t j = AsciiTextUpTo(b, i);
      if (j > i) {
        t.plainUpTo(b[j - 1], j - 1);
        i = j;
      }
      const size_t n = i < b.size() && b[i] >= 0xC2 ? Utf8CharAt(b, i) : 0;
      if (n == 0) break;
      t.wholeChar(b[i], i);
      i += n;
    }
    if (i == b.size()) break;
    if (!t.feed(b[i], i)) return static_cast<size_t>(t.end);
  }
  if (whole) *whole = true;
  return static_cast<size_t>(t.finish(b.size()));
}

// The line ends a text measure keeps track of.
struct LineEnds {
  bool seen = false;          // a line end was met
  uint64_t last = 0;          // the offset after the last one
  uint64_t blank = 0;         // empty lines ("\n\n")
  uint64_t lastBlankEnd = 0;  // and where the last of them ends
  bool highInTail = false;    // a byte above 0x7F since the last line end
  // The line end at `at`.
  void add(uint64_t at) {
    if (seen && last == at) {
      ++blank;
      lastBlankEnd = at + 1;
    }
    seen = true;
    last = at + 1;
    highInTail = false;
  }
};

// Steps over printable ASCII (but, in JSON, the string and bracket characters) and line ends
// from `i`, 16 bytes at a time, keeping `lines` and the last '>' (`lastClose`, the offset
// after it) as a byte-by-byte walk would (`base` is the file offset of `b`): the offset of
// the first other byte, or of the last 15 bytes or fewer, which the byte-by-byte step handles.
size_t SkipPrintable(Bytes b, size_t i, bool json, uint64_t base, LineEnds& lines,
                     uint64_t& lastClose) {
#if defined(__SSE2__)
  for (; i + 16 <= b.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    __m128i ok = IsPrintable(x);
    if (json) {
      const __m128i marks =
          _mm_or_si128(_mm_or_si128(_mm_or_si128(ByteIs(x, '"'), ByteIs(x, '\\')),
                                    _mm_or_si128(ByteIs(x, '{'), ByteIs(x, '}'))),
                       _mm_or_si128(ByteIs(x, '['), ByteIs(x, ']')));
      ok = _mm_andnot_si128(marks, ok);
    }
    const __m128i ends = ByteIs(x, '\n');
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ok, ends)));
    const unsigned stop = mask == 0xFFFF ? 16 : static_cast<unsigned>(__builtin_ctz(~mask));
    const unsigned taken = (1u << stop) - 1;
    const unsigned gt = static_cast<unsigned>(_mm_movemask_epi8(ByteIs(x, '>'))) & taken;
    if (gt) lastClose = base + i + (31 - static_cast<unsigned>(__builtin_clz(gt))) + 1;
    unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(ends)) & taken;
    if (nl) {
      // A line end right after another is an empty line, the block's first one when the last
      // line end before the block was its last byte.
      const unsigned prev = (nl << 1) | (lines.seen && lines.last == base + i ? 1u : 0u);
      const unsigned pairs = nl & prev;
      if (pairs) {
        lines.blank += static_cast<uint64_t>(__builtin_popcount(pairs));
        lines.lastBlankEnd = base + i + (31 - static_cast<unsigned>(__builtin_clz(pairs))) + 1;
      }
      lines.seen = true;
      lines.last = base + i + (31 - static_cast<unsigned>(__builtin_clz(nl))) + 1;
      lines.highInTail = false;
    }
    if (stop < 16) return i + stop;
  }
#else
  (void)b;
  (void)json;
  (void)base;
  (void)lines;
  (void)lastClose;
#endif
  return i;
}

constexpr size_t kShortestText = 16;  // the least text a sector must begin with

// Whether one of the (up to 16) bytes is an ASCII control character that no text holds. Asked
// of every sector's first bytes: without a branch per byte, which random data mispredicts.
bool HasControlByte(Bytes head) {
#if defined(__SSE2__)
  if (head.size() == 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head.data()));
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    // Below 0x20 (compared as signed after moving 0 to -128), but the text's own spaces.
    const __m128i low =
        _mm_cmplt_epi8(_mm_xor_si128(x, bias), _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
    const __m128i control = _mm_or_si128(_mm_andnot_si128(IsTextSpace(x), low), ByteIs(x, 0x7F));
    return _mm_movemask_epi8(control) != 0;
  }
#endif
  for (const uint8_t c : head)
    if (c < 0x80 && !IsAsciiText(c)) return true;
  return false;
}
constexpr size_t kLeastDistinctBytes = 3;  // fewer distinct characters: filler, not text
// A tail after the last line end shorter than this is taken for slack, not a last line
// without its line end; so is a longer one (up to kLongestSlackTail) with a byte above 0x7F.
constexpr uint64_t kShortestLine = 8;
constexpr uint64_t kLongestSlackTail = 64;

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
  bool whole = false;
  TextRun(s, &whole);
  return !s.empty() && whole;
}

bool IsPlainTextSector(Bytes s) {
  uint8_t odd = 0;
  for (const uint8_t c : s) {
    const bool printable = static_cast<uint8_t>(c - 0x20) < 0x5F;
    const bool space = c == '\t' || c == '\n' || c == '\r';
    odd |= static_cast<uint8_t>(!(printable || space));
  }
  return !s.empty() && odd == 0;
}

bool IsTextStart(Bytes s) {
  // A control character among the first bytes ends any text there, whatever the scanner would
  // make of the bytes before it: most binary sectors are told apart here, without it.
  if (HasControlByte(s.first(std::min(s.size(), kShortestText)))) return false;
  bool whole = false;
  const size_t run = TextRun(s, &whole);
  if (run < kShortestText && !(whole && !s.empty())) return false;
  // A sector of one or two characters over and over (a filler, a padded field) is no
  // document, however textual its bytes.
  bool seen[256] = {};
  size_t distinct = 0;
  for (size_t i = 0; i < run && distinct < kLeastDistinctBytes; ++i)
    if (!seen[s[i]]) seen[s[i]] = true, ++distinct;
  if (distinct < kLeastDistinctBytes) return false;
  // The dictionaries between a PDF's compressed streams are text too: a piece of a PDF whose
  // header lies elsewhere (or was not found) is no text file.
  // (Two of their words tell them; a text about PDF's syntax may go too.)
  const std::string_view head(reinterpret_cast<const char*>(s.data()), run);
  int pdfWords = 0;
  for (const std::string_view w : {"endobj", " obj", "stream", "/Filter", "/Length", "/Type",
                                   "/Root", "/Size", "/Info", "/Prev", "/Parent"})
    pdfWords += head.find(w) != std::string_view::npos;
  if (pdfWords >= 2) return false;
  if (whole) return true;
  // A short file in its only sector: zeros after it (fresh media), or other bytes after a
  // text that ends with a line, as its last sector's slack.
  bool zeros = true;
  for (size_t i = run; i < s.size() && zeros; ++i) zeros = s[i] == 0;
  if (zeros) return true;
  const std::string_view t(reinterpret_cast<const char*>(s.data()), run);
  const size_t nl = t.rfind('\n');
  // (Lines as short as a few words also sit between the binary parts of many formats, as
  // in a PDF's stream dictionaries: the text must be as long as any other text start.)
  if (nl != std::string_view::npos && nl + 1 >= kShortestText && run - (nl + 1) < kShortestLine &&
      t.find('\n') != nl)
    return true;
  // A JSON document of one line: its brackets close at the end of the text.
  const size_t open = t.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || ClassifyText(s) != kTextJson) return false;
  long depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = open; i < t.size(); ++i) {
    const char c = t[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      if (i + 1 - open < kShortestText) return false;
      return t.find_first_not_of(" \t\r\n", i + 1) == std::string_view::npos ||
             run - (i + 1) < kShortestLine;
    }
  }
  return false;
}

TextKind ClassifyText(Bytes first) {
  std::string_view t(reinterpret_cast<const char*>(first.data()), TextRun(first));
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

// The file's bytes [from, to) (at most kTailBytes of them), as read.
constexpr uint64_t kTailBytes = 4096;
std::string Gather(FileBytes& f, uint64_t from, uint64_t to) {
  std::string out;
  to = std::min(to, from + kTailBytes);
  while (from < to) {
    const Bytes v = f.view(from, static_cast<size_t>(to - from));
    if (v.empty()) break;
    out.append(reinterpret_cast<const char*>(v.data()), v.size());
    from += v.size();
  }
  return out;
}

// The separators of a CSV line outside quotes.
long CsvSeparators(std::string_view line) {
  long n = 0;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ',' || c == ';')) ++n;
  }
  return n;
}

// Where an HTML page ends when its last '>' lies after its "</html>" with no tag between
// (slack that happened to hold text and a '>'): the offset after "</html>", or 0.
uint64_t HtmlCloseBefore(FileBytes& f, uint64_t lastClose) {
  const uint64_t from = lastClose > kTailBytes ? lastClose - kTailBytes : 0;
  const std::string tail = Gather(f, from, lastClose);
  // The last tag must be that "</html>" (in any case).
  const size_t at = tail.rfind('<');
  if (at == std::string::npos || tail.size() - at <= 7) return 0;
  constexpr std::string_view kClose = "</html>";
  for (size_t i = 0; i < kClose.size(); ++i)
    if ((tail[at + i] | (i >= 2 && i <= 5 ? 0x20 : 0)) != kClose[i]) return 0;
  return from + at + kClose.size();
}

uint64_t MeasureText(CarveContext& ctx, Bytes, TextKind kind, uint64_t maximum) {
  FileBytes f(ctx, maximum);
  TextScanner scan;
  // Bytes that are text and mark nothing: printable ASCII but the line end, '>' and (in
  // JSON) the string and bracket characters.
  bool plain[256] = {};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (uint8_t c : {uint8_t{'\t'}, uint8_t{'\r'}, uint8_t{'\f'}}) plain[c] = true;
  plain[uint8_t{'>'}] = false;
  if (kind == kTextJson)
    for (char c : std::string_view("\"\\{}[]")) plain[static_cast<uint8_t>(c)] = false;
  uint64_t pos = 0, lastClose = 0;  // the offset after the last '>'
  LineEnds lines;
  // JSON: bracket depth outside strings; the document ends where the depth returns to 0.
  long depth = 0;
  bool inString = false, escaped = false;
  uint64_t jsonEnd = 0;
  uint64_t end = 0;
  for (;;) {
    const Bytes v = f.view(pos, FileBytes::kWindowBytes);
    if (v.empty()) {
      end = scan.finish(pos);
      break;
    }
    size_t i = 0;
    for (; i < v.size(); ++i) {
      // Most of a text is plain ASCII that none of the marks below care about, and whole UTF-8
      // characters: step over them.
      if (scan.neutral()) {
        for (;;) {
          size_t j = SkipPrintable(v, i, kind == kTextJson, pos, lines, lastClose);
          while (j < v.size() && plain[v[j]]) ++j;
          if (j > i) {
            scan.plainUpTo(v[j - 1], pos + j - 1);
            i = j;
          }
          // (In JSON a character after a backslash ends its escape: left to the byte step.)
          const size_t n = i < v.size() && v[i] >= 0xC2 && kind != kTextJson ? Utf8CharAt(v, i) : 0;
          if (n == 0) break;
          scan.wholeChar(v[i], pos + i);
          lines.highInTail = true;
          i += n;
        }
        if (i == v.size()) break;
      }
      const uint8_t c = v[i];
      const uint64_t at = pos + i;
      if (!scan.feed(c, at)) break;
      if (c == '\n') {
        lines.add(at);
      } else if (c >= 0x80) {
        lines.highInTail = true;
      }
      if (c == '>') lastClose = at + 1;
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
      end = scan.end;
      break;
    }
    pos += v.size();
  }
  // A text never runs into file-system metadata: a FAT directory sector begins with a name,
  // which is text too, and the sweep steps over every sector a carve covers.
  const uint32_t ss = ctx.sectorSize ? ctx.sectorSize : 512;
  for (uint64_t at = ss; at < end; at += ss) {
    const Bytes sector = f.view(at, ss);
    if (sector.size() == ss && IsFileSystemMetadata(sector)) {
      end = at;
      break;
    }
  }
  // Marks seen in bytes that the text did not keep do not count.
  bool newline = lines.seen;
  const uint64_t lastNewline = lines.last;
  if (lastNewline > end) newline = false;
  bool close = lastClose != 0;
  if (lastClose > end) close = false;
  if (jsonEnd > end) jsonEnd = 0;
  // The natural end of the kind, with the line end that follows it.
  auto withLineEnd = [&](uint64_t at) {
    uint8_t c = 0;
    if (at < end && f.u8(at, c) && c == '\r') ++at;
    if (at < end && f.u8(at, c) && c == '\n') ++at;
    return at;
  };
  if (kind == kTextJson && jsonEnd) return withLineEnd(jsonEnd);
  if (kind == kTextHtml && close) {
    if (const uint64_t page = HtmlCloseBefore(f, lastClose)) return withLineEnd(page);
  }
  if ((kind == kTextHtml || kind == kTextXml) && close) return withLineEnd(lastClose);
  if (newline && end > lastNewline &&
      (end - lastNewline < kShortestLine ||
       (lines.highInTail && end - lastNewline < kLongestSlackTail)))
    end = lastNewline;
  // Slack that starts with a line end leaves an empty last line; a text that has no other
  // empty line did not end with one.
  if (newline && end == lastNewline && lines.lastBlankEnd == end && lines.blank == 1) return end - 1;
  // A short last line of other columns than the first line's is slack that held a line end.
  if (kind == kTextCsv && newline && end == lastNewline && end > 1) {
    // The last line is short when its start lies in the kShortestLine bytes before its end.
    const uint64_t from = end - 1 > kShortestLine ? end - 1 - kShortestLine : 0;
    const std::string tail = Gather(f, from, end - 1);
    const std::string head = Gather(f, 0, end);
    const size_t before = tail.rfind('\n'), firstEnd = head.find('\n');
    if (before != std::string::npos && firstEnd != std::string::npos) {
      const uint64_t lastStart = from + before + 1;
      const std::string_view last = std::string_view(tail).substr(before + 1);
      // (A quote there may end a field that spans lines: such a line is kept.)
      if (lastStart > firstEnd + 1 && last.find('"') == std::string_view::npos &&
          CsvSeparators(last) != CsvSeparators(std::string_view(head).substr(0, firstEnd)))
        return lastStart;
    }
  }
  return end;
}

}  // namespace kestrune::carving
