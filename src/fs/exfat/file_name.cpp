// SPDX-License-Identifier: GPL-3.0-or-later
#include "fs/exfat/file_name.h"

#include "core/text.h"

namespace kestrune::exfat {

std::string NameToUtf8(const std::u16string& name) {
  return Utf16ToUtf8(name.data(), name.size());
}

// KeepSet calls this on NameToUtf8's result, with `maxBytes` one below kFoundFileNameBytes, so the
// stored name stays shorter than that size.
std::string FitName(std::string_view utf8, size_t maxBytes) {
  return FitNameKeepingExtension(utf8, maxBytes);
}

}  // namespace kestrune::exfat
