// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_settings.h"

#include <fstream>
#include <sstream>
#include <string>

#include "lang/ini_file.h"
#include "lang/language_manager.h"

namespace kestrune {
namespace {

// Looks up each desktop setting in the user's file, then the shipped one, then a built-in default.
// Both files are loaded whole as raw bytes, decoded and parsed before the first lookup. A file
// that cannot be opened gives an empty list, so its lookups fall through to the next source.
std::vector<IniSection> ReadIni(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  if (!in) return {};
  std::stringstream bytes;
  bytes << in.rdbuf();
  return ParseIni(DecodeIniBytes(bytes.str()));
}

}  // namespace

DesktopSettings DesktopSettings::Read(const QString& userSettings, const QString& shippedSettings) {
  const auto user = ReadIni(userSettings);
  const auto shipped = ReadIni(shippedSettings);
  // The test is whether the key was found, not whether its text is non-empty.
  auto value = [&](const char* key, const char* fallback) {
    if (const std::string* v = FindIniValue(user, "Desktop", key)) return QString::fromStdString(*v);
    if (const std::string* v = FindIniValue(shipped, "Desktop", key))
      return QString::fromStdString(*v);
    return QString::fromUtf8(fallback);
  };
  DesktopSettings s;
  s.skinFolder = value("SkinFolder", "");
  s.helpPage = value("HelpPage", "https://kestrune.org/help");
  s.faqPage = value("FaqPage", "https://kestrune.org/faq");
  s.aboutPage = value("AboutPage", "https://kestrune.org/about");
  s.supportPage = value("SupportPage", "https://kestrune.org/support");
  // Just "1", with or without surrounding spaces, turns this on; "true" or "yes" leaves it off.
  s.frameless = value("Frameless", "0").trimmed() == "1";
  return s;
}

const DesktopSettings& DesktopSettings::Instance() {
  // Built on the first call and kept, so later edits to the files show only after a restart.
  static const DesktopSettings settings = [] {
    const CLanguageManager& lang = CLanguageManager::Instance();
    return Read(QString::fromStdString(lang.userSettingsPath()),
                QString::fromStdString(lang.dataFolder() + "config.ini"));
  }();
  return settings;
}

}  // namespace kestrune
