// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Settings and language files: INI text read the way the program's files have always been
// read. A line splits at its first "=", nothing is trimmed, a line without "=" is a key
// whose text is the whole line, and the first of two equal keys wins (applied by the reader
// of a section, see FirstWins).
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> lines;  // in file order, duplicates kept
};

// The file's bytes as UTF-8 text: a UTF-8 byte-order mark is dropped, UTF-16 text (with
// either byte-order mark) is converted.
std::string DecodeIniBytes(std::string_view bytes);

// Every section in file order. A section name that occurs twice is read from its first
// occurrence only; lines before the first section header belong to no section and are
// ignored, as are empty lines. Line ends are "\n" or "\r\n".
std::vector<IniSection> ParseIni(std::string_view text);

// A section's lines as a key → text map in which the first of equal keys wins.
std::map<std::string, std::string> FirstWins(const IniSection& section);

// The text of section/key, or nullptr.
const std::string* FindIniValue(const std::vector<IniSection>& ini, std::string_view section,
                                std::string_view key);

// `text` with section/key set to value: the first line of that key is replaced, else the key
// is added at the end of the section, else the section is added at the end. Other lines are
// kept byte for byte.
std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace kestrune
