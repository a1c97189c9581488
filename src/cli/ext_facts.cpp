// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/ext_facts.h"

#include <vector>

namespace kestrune::cli {

// Renders the facts read from an ext volume in two forms, a JSON object and a one-line text.
nlohmann::json ExtFactsJson(const ExtFacts& f) {
  return nlohmann::json{{"kind", f.kind},
                        {"label", f.label},
                        {"uuid", f.uuid},
                        {"features", f.features},
                        {"unsupported", f.unsupported}};
}

std::string ExtFactsText(const ExtFacts& f) {
  std::string s = f.kind;
  // An unlabelled volume gets no label part, whereas the JSON keeps the field with an empty
  // string.
  if (!f.label.empty()) s += ", label \"" + f.label + "\"";
  s += ", UUID " + f.uuid + ", features";
  for (const std::string& n : f.features) s += " " + n;
  if (!f.unsupported.empty()) {
    s += "; not readable here:";
    for (const std::string& n : f.unsupported) s += " " + n;
  }
  return s;
}

}  // namespace kestrune::cli
