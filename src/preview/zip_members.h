// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The members of a zip container (OOXML and ODF documents are zips of XML parts), read through
// libarchive with stated bounds so that a damaged or hostile document cannot exhaust memory.
#include <QString>
#include <functional>
#include <map>
#include <string>

namespace kestrune {

constexpr size_t kMaxMemberBytes = 32u << 20;  // one XML part
constexpr size_t kMaxMembersBytes = 96u << 20;  // all parts read for one preview

using ZipMembers = std::map<std::string, std::string>;

// Reads the members whose names `wanted` accepts, in one pass. False when the file is no
// archive libarchive can read; a member larger than kMaxMemberBytes, or members beyond the
// total bound, are left out.
bool ReadZipMembers(const QString& path, const std::function<bool(const std::string&)>& wanted,
                    ZipMembers& out);

// True when the file starts like a zip archive ("PK\3\4").
bool LooksLikeZip(const QString& path);

}  // namespace kestrune
