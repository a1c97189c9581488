// SPDX-License-Identifier: GPL-3.0-or-later
#include "scan/result_collection.h"

#include "lang/display_text.h"
#include "core/result_codes.h"

namespace kestrune {
namespace {

// Walks the scanned entries in order and gathers each engine's matching files into a plain vector
// or a ResultSet. For each entry it announces a stage, installs OnListProgress with a context on
// the stack, runs the listing and removes the callback again. A listing that returns kCancelled
// ends the walk, yet the call still returns true. Each way out sets control.done, and files
// gathered before a cancel or a missing engine stay in the output.
struct CollectContext {
  ICollectView* view;
  JobControl* control;
};

// A stop is checked before the view is told, so no percentage is shown once it is seen. The view
// may be null, the control may not.
int32_t OnListProgress(void* user, int32_t percent, int32_t) {
  auto* ctx = static_cast<CollectContext*>(user);
  if (ctx->control->shouldStop()) return kCancelled;
  if (ctx->view) ctx->view->percent(percent);
  return 0;
}

}  // namespace

std::string CollectStageText(const TargetEntry& entry, const MessageText& text) {
  if (entry.imagePath.empty())
    return FormatText(text("MSG1202"), {static_cast<int>(entry.target.driveLetter)});
  // "/data/card.img" shows as "card.img"; a path without a slash is shown whole.
  size_t slash = entry.imagePath.find_last_of('/');
  std::string file =
      slash == std::string::npos ? entry.imagePath : entry.imagePath.substr(slash + 1);
  return FormatText(text("MSG1203"), {file});
}

bool CollectResults(const std::vector<TargetEntry*>& entries, const std::string& pattern,
                    std::vector<FoundFile>& found, ICollectView* view, JobControl& control,
                    const MessageText& text) {
  CollectContext ctx{view, &control};
  if (entries.empty()) {
    control.done = true;
    return false;
  }
  for (TargetEntry* entry : entries) {
    if (!entry->engine) {
      control.done = true;
      return false;
    }
    if (view) {
      control.waitWhilePaused();
      view->stage(CollectStageText(*entry, text));
    }
    entry->engine->SetLogCallback(OnListProgress, &ctx);
    // Each engine fills a list of its own, appended to what earlier entries gave.
    std::vector<FoundFile> part;
    int32_t rc = entry->engine->ListByExtensions(pattern, part);
    found.insert(found.end(), part.begin(), part.end());
    // The engine outlives this call but ctx does not, so the callback must be cleared before
    // leaving the loop, after a cancel too.
    entry->engine->SetLogCallback(nullptr, nullptr);
    if (rc == kCancelled) break;
  }
  control.done = true;
  return true;
}

bool CollectResults(const std::vector<TargetEntry*>& entries, const std::string& pattern,
                    ResultSet& found, ICollectView* view, JobControl& control,
                    const MessageText& text) {
  CollectContext ctx{view, &control};
  if (entries.empty()) {
    control.done = true;
    return false;
  }
  for (TargetEntry* entry : entries) {
    if (!entry->engine) {
      control.done = true;
      return false;
    }
    if (view) {
      control.waitWhilePaused();
      view->stage(CollectStageText(*entry, text));
    }
    IFileRecoveryParse* engine = entry->engine.get();
    engine->SetLogCallback(OnListProgress, &ctx);
    const uint16_t source = found.addSource(engine, entry->target.driveLetter);
    // Marks where this entry's records begin: with 120 already held, first is 120 and the later
    // sort leaves records 0 to 119 alone.
    const size_t first = found.size();
    int32_t rc = kOk;
    // A streaming engine hands over records one by one, avoiding a full temporary list; the others
    // fill a list that is then copied across.
    if (auto* stream = dynamic_cast<IRecordStream*>(engine)) {
      rc = stream->VisitByExtensions(pattern, [&](const FoundFile& f) {
        found.add(source, f);
        return 0;
      });
    } else {
      std::vector<FoundFile> part;
      rc = engine->ListByExtensions(pattern, part);
      for (const FoundFile& f : part) found.add(source, f);
    }
    // Runs before the cancel check, so a partial listing is sorted as well.
    found.sortFrom(first);
    engine->SetLogCallback(nullptr, nullptr);
    if (rc == kCancelled) break;
  }
  control.done = true;
  return true;
}

}  // namespace kestrune
