// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The command-line program speaks the user's language where a language file for it is shipped:
// the locale of its messages (LC_ALL, else LC_MESSAGES, else LANG) picks the file, not the
// desktop program's setting.
#include <string>

namespace kestrune::cli {

// The language file's key for a locale name: "de_DE.UTF-8" → "German", "zh_CN.UTF-8" →
// "Chinese" (Simplified Chinese; zh_TW, zh_HK and zh_MO are not), "en_GB" → "English";
// "" for a locale without a language file, and for C and POSIX.
std::string LanguageForLocale(const std::string& locale);

// Loads the language of the environment's locale, English when it has no file.
void UseLocaleLanguage();

}  // namespace kestrune::cli
