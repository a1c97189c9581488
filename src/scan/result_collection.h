// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Result collection: after a scan, gathers from the engines of the scanned entries every found
// file whose extension the user asked for.
#include <string>
#include <vector>

#include "results/result_set.h"
#include "scan/scan_driver.h"

namespace kestrune {

class ICollectView {
 public:
  virtual ~ICollectView() = default;
  virtual void stage(const std::string& text) = 0;
  virtual void percent(int32_t value) = 0;  // called after the job's pause check
};

// Appends the matching records of every entry, in order, to `found` (never cleared here).
// Returns true when the collection ran to its end (also after a cancel, which makes every
// listing still to come stop after its first chunk); false when there was nothing to list or
// an entry had no engine, in which case no result page is to be built.
bool CollectResults(const std::vector<TargetEntry*>& entries, const std::string& pattern,
                    std::vector<FoundFile>& found, ICollectView* view, JobControl& control,
                    const MessageText& text);

// The same into a compact result set: ids and what sorting needs, records read on demand.
// Each entry's files come in the order its listing gives them (by name).
bool CollectResults(const std::vector<TargetEntry*>& entries, const std::string& pattern,
                    ResultSet& found, ICollectView* view, JobControl& control,
                    const MessageText& text);

// The stage text of one entry while collecting.
std::string CollectStageText(const TargetEntry& entry, const MessageText& text);

}  // namespace kestrune
