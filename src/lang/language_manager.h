// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The language table: the texts of one language file by section and key, the settings file
// that names the language in use and the languages on offer, and where both are found.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

// The running executable's folder (from /proc/self/exe), ending in "/"; read once and kept.
// Empty when it cannot be read.
std::string GetModuleDirectory();

// The folder of the shipped data ("Languages/", "config.ini"), ending in "/": the executable's
// folder when it holds "Languages/", else <prefix>/share/kestrune/ for an executable in
// <prefix>/bin.
std::string DataFolder();
// $XDG_CONFIG_HOME/Kestrune/config.ini (default ~/.config/Kestrune/config.ini).
std::string UserSettingsPath();

class CLanguageManager {
 public:
  using Section = std::map<std::string, std::string>;
  using Languages = std::vector<std::pair<std::string, std::string>>;  // key, display name

  // The process-wide table over DataFolder() and UserSettingsPath(), loaded on first use.
  static CLanguageManager& Instance();
  // A table over explicit places (tests, tools); loads at once.
  CLanguageManager(std::string dataFolder, std::string userSettingsPath);

  // Loads dataFolder/Languages/<key>.ini in place of the current texts. A missing file (or a
  // key that is no plain file name) leaves every section empty; returns whether it loaded.
  bool loadLanguage(const std::string& key);

  // The section's map; a section the file lacks is created empty. The reference holds until
  // the next load.
  Section& GetSection(const std::string& name);
  // The text of key in a section, "" when missing. Nothing is inserted, so lookups from
  // worker threads never change the table.
  static const std::string& Lookup(const Section& section, const std::string& key);
  // The same by section name, without creating the section.
  const std::string& text(const std::string& section, const std::string& key) const;

  const std::string& GetCurrentLanguage() const { return current_; }
  const Languages& GetLanguages() const { return languages_; }
  // Writes the key into the user's settings file, reads the language back and reloads the
  // texts. A settings file that cannot be written is not reported: the old language stays.
  void SetLanguage(const std::string& key);

  const std::string& dataFolder() const { return dataFolder_; }
  const std::string& userSettingsPath() const { return userSettings_; }
  std::string languageFolder() const { return dataFolder_ + "Languages/"; }

 private:
  void readSettings();

  std::string dataFolder_;
  std::string userSettings_;
  std::string current_;
  Languages languages_;
  std::map<std::string, Section> sections_;
};

}  // namespace kestrune
