// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// LibreOffice headless, for the older binary office formats: the document is converted into
// its OOXML counterpart, which the direct readers then take apart. The program is started
// with an argument list (no shell) in a process group of its own, in a work folder beside the
// document, and a watchdog ends that group — and nothing else — when it runs too long.
#include <QString>

namespace kestrune {

constexpr int kOfficeTimeoutMs = 20000;

// The LibreOffice program ("soffice" on the PATH, or the KESTRUNE_SOFFICE override); empty
// when it is not installed.
QString OfficeProgram();

// Converts `input` to `format` ("docx", "xlsx", "pptx") in `workFolder` (made if missing;
// the caller removes it); `output` is the converted file inside it. The office profile lives
// in "office-profile" beside the document. 0 on success; 2 without LibreOffice; 87 when it failed or timed out.
int32_t ConvertWithOffice(const QString& input, const QString& format, const QString& workFolder,
                          QString& output, int timeoutMs = kOfficeTimeoutMs);

}  // namespace kestrune
