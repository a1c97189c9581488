// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Display texts for sizes and durations, as the disk list, progress windows and the CLI show
// them.
#include <cstdint>
#include <string>

namespace kestrune {

// "1.50 GB": two decimals with " TB", " GB", " MB" or " KB" from 1024 on (binary units),
// else the whole count with " Bytes" (negative values too).
std::string FormatSize(int64_t bytes);
// "1 Hour 2 Min", "2 Min 5 Sec" or "59 Sec".
std::string FormatDuration(int64_t seconds);

}  // namespace kestrune
