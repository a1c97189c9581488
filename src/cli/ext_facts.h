// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How `info` and `list` show what an ext2/3/4 volume says of itself.
#include <nlohmann/json.hpp>
#include <string>

#include "scan/ext_facts.h"

namespace kestrune::cli {

using kestrune::ExtFacts;
using kestrune::ExtFactsOf;
using kestrune::ReadExtFacts;

nlohmann::json ExtFactsJson(const ExtFacts& f);
// "ext4, label "x", UUID …, features a b c; not readable here: encrypt".
std::string ExtFactsText(const ExtFacts& f);

}  // namespace kestrune::cli
