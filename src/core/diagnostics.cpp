// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace kestrune {
namespace {

// A function-local static is built on first use, so logging works even from another static
// object's constructor.
std::mutex& SinkLock() {
  static std::mutex mu;
  return mu;
}

DiagnosticSink& Sink() {
  static DiagnosticSink sink;
  return sink;
}

}  // namespace

void SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard hold(SinkLock());
  Sink() = std::move(sink);
}

void DiagnosticLog(const std::string& message) {
  // Held while the sink runs, so messages never interleave; a sink must not call back into this
  // function, as the mutex isn't recursive.
  std::lock_guard hold(SinkLock());
  if (Sink()) {
    Sink()(message);
    return;
  }
  std::string text = "kestrune: " + message;
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kestrune
