// SPDX-License-Identifier: GPL-3.0-or-later
// The search that follows a broken carved file across gaps, over an arbitrary disk held in
// memory: the first input byte picks the type (JPEG or PNG), the cluster size and how many
// stretches are claimed by other files; the rest is the disk, the candidate at byte 0 (and a
// PNG, ZIP or GIF whose sure part is sought there). The search must end within its budget, and a
// file it calls whole must lie within the disk, in pieces that do not overlap, as long as it
// says.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "carving/fragment_search.h"
#include "carving/sound_prefix.h"
#include "carving/types.h"
#include "core/result_codes.h"

using namespace kestrune;
using namespace kestrune::carving;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const uint8_t pick = data[0];
  std::vector<uint8_t> disk(data + 1, data + size);
  disk.resize((disk.size() + 511) / 512 * 512 + 512, 0);
  SectorReader reader;
  reader.Attach(std::make_unique<MemoryByteSource>(disk), disk.size() / 512);
  // The sure part of a compressed file cut short lies within the disk (its checks held no
  // farther than that either).
  const int soundType = (pick & 4) ? ((pick & 8) ? kTypeGif : kTypeZip) : kTypePng;
  uint64_t heldTo = 0;
  if (SoundPrefix(reader, 0, disk.size(), soundType, 512, &heldTo) > disk.size() ||
      heldTo > disk.size())
    std::abort();
  const int type = (pick & 1) ? kTypePng : kTypeJpeg;
  auto probe = MakeLayoutProbe(reader, 512, type);
  if (!probe) return 0;
  Claims claims;
  for (int i = 0; i < (pick >> 4); ++i) {
    const uint64_t at = (uint64_t{data[(i * 7 + 1) % size]} << 12) % disk.size();
    claims.add(at, at + 2048);
  }
  claims.seal();
  FragmentOptions options;
  options.clusterSizes = {(pick & 2) ? 4096u : 512u};
  options.maxLayouts = 200;
  options.maxBytesChecked = 2u << 20;
  options.maximum = 128u << 20;
  const LayoutCheck first = probe->check({StoredRun{0, disk.size()}});
  if (first.verdict != Layout::kBroken) return 0;
  const FragmentResult r = FollowFragments(reader, *probe, 0, first.validBytes, claims, options);
  if (probe->bytesChecked() > 2 * options.maxBytesChecked + disk.size() * 8) std::abort();
  if (!r.whole) return 0;
  uint64_t total = 0;
  std::vector<StoredRun> sorted = r.runs;
  std::sort(sorted.begin(), sorted.end(),
            [](const StoredRun& a, const StoredRun& b) { return a.offset < b.offset; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].offset + sorted[i].length > disk.size()) std::abort();
    if (i && sorted[i - 1].offset + sorted[i - 1].length > sorted[i].offset) std::abort();
    total += sorted[i].length;
  }
  if (total != r.length) std::abort();
  return 0;
}
