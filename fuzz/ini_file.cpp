// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: settings and language files. The input is a file's bytes (any encoding the
// reader accepts); it is decoded, parsed, looked up, edited and parsed again, and then read
// by the language table both as a language file and as the user's settings file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_home.h"
#include "lang/ini_file.h"
#include "lang/language_manager.h"

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeHome("ini", "data/Languages");
  ::setenv("XDG_CONFIG_HOME", Home().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256u << 10)) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = DecodeIniBytes(bytes);
  std::vector<IniSection> ini = ParseIni(text);
  size_t lookups = 0;
  for (const IniSection& s : ini) {
    auto map = FirstWins(s);
    for (const auto& [key, value] : s.lines) {
      if (++lookups > 256) break;
      FindIniValue(ini, s.name, key);
    }
  }
  FindIniValue(ini, "Language", "Language");
  // Edits of an existing key, a new key and a new section, each parsed back.
  std::string edited = SetIniValue(text, "Language", "Language", "English");
  if (!ini.empty() && !ini.front().lines.empty())
    edited = SetIniValue(edited, ini.front().name, ini.front().lines.front().first, "v=1");
  edited = SetIniValue(edited, "New", "Key", "Value");
  ParseIni(edited);

  {
    const std::string data = Home() + "/data/";
    std::ofstream(data + "Languages/Fuzz.ini", std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(data + "config.ini", std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(Home() + "/user.ini", std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    CLanguageManager table(data, Home() + "/user.ini");
    table.loadLanguage("Fuzz");
    table.text("Main", "Title");
    for (const auto& [key, name] : table.GetLanguages()) {
      (void)name;
      table.loadLanguage(key);  // names that are no plain file name load nothing
    }
    table.SetLanguage("Fuzz");
    CLanguageManager::Lookup(table.GetSection("Main"), "Title");
  }
  return 0;
}
