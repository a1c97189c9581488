// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a front end names (an image file, a block device, a number from the target list) turned
// into the scan entries behind it: a whole disk, or a whole-disk image with a partition table,
// gives one entry per partition and gap. Nothing here prints: failures come back as a result
// code and a one-line message.
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_driver.h"

namespace kestrune {

// kOk; kInvalidParameter when TARGET is a number that no listed target has; otherwise the
// code of what failed (the path does not exist, cannot be read, is neither an image file nor
// a block device). `message` says why, without the program name.
int32_t ResolveTargets(const std::string& target, std::vector<std::unique_ptr<TargetEntry>>& out,
                       std::string* message);

// The entries of an image file: one per partition and gap of a whole-disk image, else one
// image entry. Empty when the file cannot be opened.
std::vector<std::unique_ptr<TargetEntry>> ImageTargets(const std::string& path);

// One line saying why `path` could not be opened, for a result code of SectorReader's open;
// for a device the reader may not open, it says how to get the right.
std::string OpenFailureText(const std::string& path, int32_t code);

}  // namespace kestrune
