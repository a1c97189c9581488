// SPDX-License-Identifier: GPL-3.0-or-later
// Says whether an installed font draws the texts of a language, as the program asks it at
// start: "yes" or "no" on standard output. The workflow test runs it under fontconfig setups
// of its own (FONTCONFIG_FILE), each with other fonts installed.
//   kestrune-font-probe LANGUAGE
#include <QApplication>
#include <cstdio>

#include "app_test_support.h"
#include "lang/language_manager.h"
#include "ui/desktop_services.h"

int main(int argc, char** argv) {
  kestrune::test::UsePrivateFolders();
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  kestrune::CLanguageManager::Instance().SetLanguage(argv[1]);
  std::puts(kestrune::LanguageFontInstalled() ? "yes" : "no");
  return 0;
}
