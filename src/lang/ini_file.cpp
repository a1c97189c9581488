// SPDX-License-Identifier: GPL-3.0-or-later
#include "lang/ini_file.h"

#include <set>

#include "core/text.h"

namespace kestrune {
namespace {

// Splits text into lines without their "\n" / "\r\n".
std::vector<std::string_view> Lines(std::string_view text) {
  // The results are views into text, which must outlive them.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // A line end at the very end of the text adds no empty line: "a\n" gives just "a".
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

// "[name]" → name (the text between "[" and the first "]"); false for other lines.
bool SectionHeader(std::string_view line, std::string_view& name) {
  if (line.empty() || line.front() != '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  // "[a]b]" gives "a" and "[]" gives an empty name, which still counts as a section.
  name = line.substr(1, close - 1);
  return true;
}

// A line without "=" is its own key, the same rule ParseIni applies.
std::string_view KeyOf(std::string_view line) {
  size_t eq = line.find('=');
  return eq == std::string_view::npos ? line : line.substr(0, eq);
}

}  // namespace

std::string DecodeIniBytes(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return std::string(bytes.substr(3));
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    const bool little = bytes[0] == '\xFF';
    std::u16string units;
    units.reserve((bytes.size() - 2) / 2);
    // Stops before a lone last byte, so an odd-sized file is not read past its end. After FF FE
    // the bytes 41 00 give lo 0x41 and hi 0, the letter "A".
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      auto lo = static_cast<uint8_t>(bytes[little ? i : i + 1]);
      auto hi = static_cast<uint8_t>(bytes[little ? i + 1 : i]);
      char16_t u = static_cast<char16_t>(lo | (hi << 8));
      // A NUL unit would end the conversion early; it cannot be part of a sound text.
      units.push_back(u == 0 ? u'\uFFFD' : u);
    }
    return Utf16ToUtf8(units.data(), units.size());
  }
  return std::string(bytes);
}

std::vector<IniSection> ParseIni(std::string_view text) {
  std::vector<IniSection> out;
  std::set<std::string, std::less<>> seen;
  IniSection* current = nullptr;
  for (std::string_view line : Lines(text)) {
    std::string_view name;
    if (SectionHeader(line, name)) {
      if (seen.insert(std::string(name)).second) {
        out.push_back(IniSection{std::string(name), {}});
        // Growing out may move its elements, so current is taken afresh after every push and never
        // kept across one.
        current = &out.back();
      } else {
        current = nullptr;  // a repeated section: its first occurrence is the one read
      }
      continue;
    }
    if (current == nullptr || line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      current->lines.emplace_back(std::string(line), std::string(line));
    else
      current->lines.emplace_back(std::string(line.substr(0, eq)),
                                  std::string(line.substr(eq + 1)));
  }
  return out;
}

std::map<std::string, std::string> FirstWins(const IniSection& section) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : section.lines) out.emplace(key, value);  // keeps the first
  return out;
}

// The result points into ini and holds only as long as ini is neither changed nor destroyed.
const std::string* FindIniValue(const std::vector<IniSection>& ini, std::string_view section,
                                std::string_view key) {
  for (const IniSection& s : ini) {
    if (s.name != section) continue;
    for (const auto& [k, v] : s.lines)
      if (k == key) return &v;
    // The search ends with the first section of that name, even when the key is not in it.
    return nullptr;
  }
  return nullptr;
}

std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  // Key and value go in unchanged, so neither may contain a line break, and a key with "=" would
  // be split elsewhere when read back.
  const std::string newLine = std::string(key) + "=" + std::string(value);
  std::vector<std::string_view> lines = Lines(text);
  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  bool inSection = false, sectionSeen = false, done = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    const bool header = SectionHeader(lines[i], name);
    if (header && inSection && !done) {
      // End of the wanted section without the key: add it before the next section, after
      // the section's last non-empty line.
      size_t at = out.size();
      while (at > 0 && out[at - 1].empty()) --at;
      // Adding y=2 to A in "[A]", "x=1", "", "[B]" steps back over the empty line and gives "[A]",
      // "x=1", "y=2", "", "[B]". The section's own header is not empty, so the step back stops
      // there at the latest.
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), newLine);
      done = true;
    }
    if (header) {
      // Only the first occurrence is edited, because ParseIni ignores repeated ones.
      inSection = !sectionSeen && name == section;
      if (inSection) sectionSeen = true;
    } else if (inSection && !done && !lines[i].empty() && KeyOf(lines[i]) == key) {
      out.push_back(newLine);
      done = true;
      continue;
    }
    out.emplace_back(lines[i]);
  }
  // Still not done means that the section is missing or is the last one in the text; in both cases
  // the end is the right place for the key.
  if (!done) {
    if (!sectionSeen) out.push_back("[" + std::string(section) + "]");
    out.push_back(newLine);
  }
  std::string joined;
  for (const std::string& l : out) {
    joined += l;
    joined += '\n';
  }
  return joined;
}

}  // namespace kestrune
