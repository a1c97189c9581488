// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli_language.h"

#include <cstdlib>

#include "lang/language_manager.h"

namespace kestrune::cli {

std::string LanguageForLocale(const std::string& locale) {
  // language[_territory][.codeset][@modifier]
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  const std::string language = name.substr(0, name.find('_'));
  // The name is longer than the language only when an underscore was found, so the + 1 steps over
  // it: "zh_TW" splits into "zh" and "TW".
  const std::string territory = name.size() > language.size() ? name.substr(language.size() + 1) : "";
  if (language == "de") return "German";
  if (language == "zh")
    return territory == "TW" || territory == "HK" || territory == "MO" ? "" : "Chinese";
  if (language == "en") return "English";
  return "";
}

void UseLocaleLanguage() {
  std::string locale;
  // The first variable that is set and not empty decides, even if no language file matches it;
  // later ones are not tried.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  CLanguageManager& table = CLanguageManager::Instance();
  const std::string key = LanguageForLocale(locale);
  // English is loaded both for a locale without a key and when loading the chosen language fails.
  if (key.empty() || !table.loadLanguage(key)) table.loadLanguage("English");
}

}  // namespace kestrune::cli
