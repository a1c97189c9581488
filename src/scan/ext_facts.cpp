// SPDX-License-Identifier: GPL-3.0-or-later
#include "scan/ext_facts.h"

#include <vector>

#include "core/result_codes.h"
#include "fs/ext/superblock.h"

namespace kestrune {

// Turns a raw ext superblock into facts fit for display. ReadExtFacts fetches the bytes and passes
// them to ExtFactsOf, which still accepts a superblock with a bad checksum; other parse failures
// leave valid false and the rest empty.
ExtFacts ExtFactsOf(Bytes raw) {
  ExtFacts f;
  ext::Superblock sb;
  const ext::SuperStatus s = ext::ParseSuperblock(raw, sb);
  if (s != ext::SuperStatus::kOk && s != ext::SuperStatus::kBadChecksum) return f;
  f.valid = true;
  f.kind = sb.kindName();
  // The label comes from the disk: shown with its control characters replaced.
  for (char c : sb.label) f.label += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  f.uuid = sb.uuidText();
  f.features = sb.featureNames();
  f.unsupported = sb.unsupportedFeatures();
  return f;
}

// A failed read gives the same default result as an unparsable superblock.
ExtFacts ReadExtFacts(SectorReader& reader, uint64_t volumeByte) {
  std::vector<uint8_t> raw(ext::kSuperblockBytes);
  size_t got = 0;
  if (reader.ReadBytes(raw.data(), raw.size(), volumeByte + ext::kSuperblockOffset, &got) != kOk)
    return {};
  return ExtFactsOf(raw);
}

}  // namespace kestrune
