// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/result_set.h"

#include <algorithm>
#include <map>

#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"

namespace kestrune {

// Holds found files as small rows: the facts for sorting and filtering, plus a slice of one shared
// name buffer. addSource() comes first, since add() takes the index it returns. The full record is
// read again through the engine's record stream when it has one, and otherwise kept in memory;
// record() hides the difference. sortFrom() moves the rows themselves, while order() leaves them
// in place and returns row numbers.
Category CategoryOfName(std::string_view name) {
  const std::string c = categoryOf(name);
  if (c == "photo") return Category::kPhoto;
  if (c == "audio") return Category::kAudio;
  if (c == "video") return Category::kVideo;
  if (c == "document") return Category::kDocument;
  if (c == "archive") return Category::kArchive;
  return Category::kOther;
}

const char* CategoryName(Category c) {
  switch (c) {
    case Category::kPhoto: return "photo";
    case Category::kAudio: return "audio";
    case Category::kVideo: return "video";
    case Category::kDocument: return "document";
    case Category::kArchive: return "archive";
    case Category::kOther: break;
  }
  return "others";
}

uint16_t ResultSet::addSource(IFileRecoveryParse* engine, uint16_t driveLetter) {
  // The cast gives null for an engine without a record stream, and add() then keeps whole records
  // for that source.
  sources_.push_back({engine, dynamic_cast<IRecordStream*>(engine), driveLetter});
  return static_cast<uint16_t>(sources_.size() - 1);
}

void ResultSet::add(uint16_t source, const FoundFile& f) {
  ResultRow r;
  const std::string_view name = RecordName(f);
  r.source = source;
  r.sourceKind = static_cast<uint8_t>(f.sourceKind);
  r.category = CategoryOfName(name);
  r.fileSize = f.fileSize;
  r.modifiedTime = f.modifiedTime;
  r.signatureOk = SignatureOk(f);
  r.incomplete = ContentIncomplete(f);
  r.rebuilt = ContentRebuilt(f);
  r.freeClusters = ContentFreeClusters(f);
  r.overwritten = ContentOverwritten(f);
  // Taken before the append: with 9 bytes in the buffer, "a.jpg" gets offset 9 and length 5.
  // Offsets stay valid when the buffer grows and moves; pointers would not.
  r.nameOffset = static_cast<uint32_t>(names_.size());
  r.nameLength = static_cast<uint16_t>(name.size());
  names_.append(name);
  // recordId has two meanings: the engine's own record number here, or an index into held_ when
  // held is set.
  if (sources_[source].stream) {
    r.recordId = f.recordId;
  } else {
    r.held = true;
    r.recordId = static_cast<uint32_t>(held_.size());
    held_.push_back(f);
  }
  rows_.push_back(r);
}

// The view points into names_, so a later add() can leave it dangling.
std::string_view ResultSet::name(size_t i) const {
  const ResultRow& r = rows_[i];
  return std::string_view(names_).substr(r.nameOffset, r.nameLength);
}

int32_t ResultSet::record(size_t i, FoundFile& out) const {
  const ResultRow& r = rows_[i];
  if (r.held) {
    out = held_[r.recordId];
    return kOk;
  }
  return sources_[r.source].stream->ReadRecord(r.sourceKind, r.recordId, out);
}

// Row numbers from `first` on mean other rows afterwards, so those taken earlier go stale. Names
// and held records stay put, as each row carries its own offsets.
void ResultSet::sortFrom(size_t first) {
  if (first >= rows_.size()) return;
  std::stable_sort(rows_.begin() + static_cast<std::ptrdiff_t>(first), rows_.end(),
                   [&](const ResultRow& a, const ResultRow& b) {
                     return CompareIgnoreCaseAscii(
                                std::string_view(names_).substr(a.nameOffset, a.nameLength),
                                std::string_view(names_).substr(b.nameOffset, b.nameLength)) < 0;
                   });
}

std::vector<uint32_t> ResultSet::order(SortKey key, bool ascending) const {
  std::vector<uint32_t> idx(rows_.size());
  for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Worked out once per row, since the comparison runs many times and would otherwise build two
  // strings each time.
  std::vector<std::string> types;
  if (key == SortKey::kType) {
    types.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) types.push_back(NormalisedType(name(i)));
  }
  auto less = [&](uint32_t a, uint32_t b) {
    const ResultRow &x = rows_[a], &y = rows_[b];
    switch (key) {
      case SortKey::kSize: return x.fileSize < y.fileSize;
      case SortKey::kModified: return x.modifiedTime < y.modifiedTime;
      case SortKey::kType: return types[a] < types[b];
      case SortKey::kName: break;
    }
    return CompareIgnoreCaseAscii(name(a), name(b)) < 0;
  };
  // Descending swaps the arguments instead of reversing the result, so equal rows keep their order
  // both ways: sizes 5, 7, 5 give 0, 2, 1 ascending and 1, 0, 2 descending.
  if (ascending)
    std::stable_sort(idx.begin(), idx.end(), less);
  else
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return less(b, a); });
  return idx;
}

std::vector<std::pair<std::string, uint32_t>> ResultSet::typeCounts() const {
  // An ordered map, so the pairs come out sorted by type.
  std::map<std::string, uint32_t> counts;
  for (size_t i = 0; i < rows_.size(); ++i) ++counts[NormalisedType(name(i))];
  return {counts.begin(), counts.end()};
}

size_t ResultSet::memoryBytes() const {
  // Capacity rather than size, because reserved room takes memory too.
  return rows_.capacity() * sizeof(ResultRow) + names_.capacity() +
         held_.capacity() * sizeof(FoundFile) + sources_.capacity() * sizeof(Source);
}

}  // namespace kestrune
