// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Text helpers shared by every engine: UTF-16 and OEM code page names to UTF-8, the fixed
// 260-byte name field of the found-file record, and names made safe for the file system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD. Stops at a NUL unit.
std::string Utf16ToUtf8(const char16_t* units, size_t count);
std::u16string Utf8ToUtf16(std::string_view utf8);

// The OEM code page used for 8.3 name bytes >= 0x80 (a setting, default "CP437").
// Returns false (and keeps the old one) when iconv does not know the name.
bool SetOemCodePage(const std::string& name);
std::string OemToUtf8(const uint8_t* bytes, size_t count);

// Copies `utf8` into a fixed name field of `capacity` bytes, NUL-terminated, cut at a UTF-8
// character boundary when it does not fit.
void CopyNameField(char* field, size_t capacity, std::string_view utf8);
// `utf8` cut to at most `maxBytes` bytes at a character boundary; a name too long that has a
// short extension (up to 16 bytes with its dot) is cut before it, keeping the extension whole,
// so that the file keeps its type.
std::string FitNameKeepingExtension(std::string_view utf8, size_t maxBytes);

// The text after the last "." of `name`, ASCII-lowercased; empty when there is none.
std::string ExtensionOf(std::string_view name);
std::string ToLowerAscii(std::string_view s);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
// Case-insensitive (ASCII) ordering, as the result lists sort names.
int CompareIgnoreCaseAscii(std::string_view a, std::string_view b);

// A name read from a disk made safe as one path component: "/" and NUL and control
// characters replaced by "_", "." and ".." and the empty name replaced, invalid UTF-8 bytes
// replaced, and the result cut to at most 255 bytes at a character boundary (keeping the
// extension where it can). Never returns a name that can leave its folder.
std::string SanitizeFileName(std::string_view name);

}  // namespace kestrune
