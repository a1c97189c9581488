// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/texts.h"

#include <cstring>
#include <utility>

#include "lang/format.h"
#include "lang/language_manager.h"

namespace kestrune {

QString Msg(const char* id) {
  return Qs(CLanguageManager::Instance().text("Messages", id));
}

QString MsgFormat(const char* id, std::initializer_list<FormatArg> args) {
  return Qs(FormatText(CLanguageManager::Instance().text("Messages", id), args));
}

QString SectionText(const char* section, const char* key) {
  return Qs(CLanguageManager::Instance().text(section, key));
}

// FormatSize's text is taken apart at its unit suffix and put together with the language's unit
// and decimal mark. If it gives "1.5 GB", with "Go" for UnitGB and "," for DecimalMark, the result
// is "1,5 Go".
QString SizeText(uint64_t bytes) {
  QString s = Qs(FormatSize(static_cast<int64_t>(bytes)));
  static constexpr std::pair<const char*, const char*> kUnits[] = {{" Bytes", "UnitBytes"},
                                                                   {" KB", "UnitKB"},
                                                                   {" MB", "UnitMB"},
                                                                   {" GB", "UnitGB"},
                                                                   {" TB", "UnitTB"}};
  for (const auto& [suffix, key] : kUnits) {
    if (!s.endsWith(QLatin1String(suffix))) continue;
    const QString unit = SectionText("MainWnd", key);
    QString number = s.left(s.size() - static_cast<qsizetype>(std::strlen(suffix)));
    const QString mark = SectionText("MainWnd", "DecimalMark");
    if (!mark.isEmpty()) number.replace('.', mark);
    // Without a translated unit the text stays as FormatSize made it, decimal point included, even
    // if a mark is set.
    return unit.isEmpty() ? s : number + " " + unit;
  }
  return s;
}

QString DurationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // The two largest units are shown: 3725 seconds split into 1, 2 and 5 and read as 1 hour and 2
  // minutes, the 5 seconds dropped; 125 read as 2 minutes and 5 seconds.
  const int h = static_cast<int>(seconds / 3600), m = static_cast<int>(seconds % 3600 / 60),
            sec = static_cast<int>(seconds % 60);
  std::string text;
  if (h > 0)
    text = FormatText(CLanguageManager::Instance().text("MainWnd", "DurationHours"), {h, m});
  else if (m > 0)
    text = FormatText(CLanguageManager::Instance().text("MainWnd", "DurationMinutes"), {m, sec});
  else
    text = FormatText(CLanguageManager::Instance().text("MainWnd", "DurationSeconds"), {sec});
  // An empty text from the language falls back to FormatDuration's wording.
  return text.empty() ? Qs(FormatDuration(seconds)) : Qs(text);
}

MessageText MessageTexts() {
  // The lookup runs at each call and nothing is captured, so the function can outlive this one.
  return [](const std::string& id) { return CLanguageManager::Instance().text("Messages", id); };
}

}  // namespace kestrune
