// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Names of exFAT entry sets: up to 255 UTF-16 units in File Name entries, turned into UTF-8
// for the found-file record. A name whose UTF-8 form is longer than the record's field is cut
// before its extension, not through it, so the file keeps its type.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::exfat {

std::string NameToUtf8(const std::u16string& name);

// `utf8` cut to at most `maxBytes` bytes at a character boundary; when it is too long and has
// a short extension (up to 16 bytes with its dot), the cut falls before the extension and
// the extension is kept whole.
std::string FitName(std::string_view utf8, size_t maxBytes);

}  // namespace kestrune::exfat
