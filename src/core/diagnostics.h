// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Diagnostic messages for whoever looks into a problem later (a stall of the sweep, with every
// thread's state): not for the user's screen. They go to standard error unless a front end
// names another sink; each message is written whole, whichever thread writes it.
#include <functional>
#include <string>

namespace kestrune {

using DiagnosticSink = std::function<void(const std::string& message)>;

// Replaces the sink (an empty one restores standard error). For start-up, before scans run.
void SetDiagnosticSink(DiagnosticSink sink);
void DiagnosticLog(const std::string& message);

}  // namespace kestrune
