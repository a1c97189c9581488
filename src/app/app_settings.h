// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop program's own settings: the section "Desktop" of config.ini (the user's file
// first, then the shipped one beside the program), read once.
#include <QString>

namespace kestrune {

struct DesktopSettings {
  QString skinFolder;  // a folder whose .ui files replace the embedded skins; empty: embedded
  QString helpPage, faqPage, aboutPage, supportPage;  // opened by the assist menu
  bool frameless = false;  // draw the window chrome (and its shadow) ourselves

  // Read from the settings files the language table uses.
  static const DesktopSettings& Instance();
  // Read from two explicit files (tests); either may be missing.
  static DesktopSettings Read(const QString& userSettings, const QString& shippedSettings);
};

}  // namespace kestrune
