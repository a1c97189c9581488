// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Text carving: a sector that holds nothing but text (ASCII or UTF-8, no control characters
// besides tab, line and form feeds) and starts no other file may be the first of a plain-text
// file; the file runs to the first byte that is not text, and its content decides whether it
// is carved as txt, html, xml, csv or json. Text in a single-byte code page passes too, as
// far as its letters above 0x7F stand alone between ASCII characters.
#include <cstdint>

#include "carving/carve_context.h"

namespace kestrune::carving {

enum TextKind : int { kTextPlain, kTextHtml, kTextXml, kTextCsv, kTextJson };

constexpr uint64_t kTextMaximum = 64ull << 20;

// True when every byte of the sector is text: printable ASCII, tab, LF, CR, FF, or a valid
// UTF-8 sequence (one cut by the end of the sector counts). Rejects within the first bytes
// of almost any binary sector, so it may run on every sector a sweep offers.
bool IsTextSector(Bytes sector);
// True when every byte is printable ASCII, a tab or a line end: a quick test, in a form the
// compiler turns into vector code, for a sector that goes on with a text.
bool IsPlainTextSector(Bytes sector);
// True when the sector may be the first of a text file: all text, or (the file's only sector)
// at least a few bytes of text followed by zeros, or by other bytes after a final line end.
bool IsTextStart(Bytes sector);
// The kind of text the first sector of a text file holds.
TextKind ClassifyText(Bytes first);
const char* TextExtension(TextKind kind);
// The length of the text file starting at the context's start sector, at most `maximum`:
// to the first byte that is not text, then trimmed to the kind's natural end (the closing
// bracket of a JSON document, the last '>' of markup, the last line end of a plain text
// whose tail is too short to be a line).
uint64_t MeasureText(CarveContext& ctx, Bytes first, TextKind kind, uint64_t maximum);

}  // namespace kestrune::carving
