// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Texts of the language in use for the windows: message ids of "Messages" and the values the
// program passes to those that are formats.
#include <QString>
#include <initializer_list>

#include "lang/display_text.h"
#include "scan/scan_driver.h"

namespace kestrune {

// The text of a message id ("MSG0505"); empty when the language file lacks it.
QString Msg(const char* id);
// A message text used as a format with these values (checked, see FormatText).
QString MsgFormat(const char* id, std::initializer_list<FormatArg> args);
// A text of a window's section.
QString SectionText(const char* section, const char* key);
// Message texts for the scan layer (workers call it; lookups never change the table).
MessageText MessageTexts();

inline QString Qs(const std::string& s) { return QString::fromStdString(s); }

// A size as the formatting helpers give it ("1.37 KB", "512 Bytes"), with the unit and the
// decimal mark of the language in use ("1,37 KB", "512 Byte").
QString SizeText(uint64_t bytes);
// A remaining time in the words of the language in use ("2 Min 5 Sec").
QString DurationText(int64_t seconds);

}  // namespace kestrune
