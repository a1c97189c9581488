// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The found files of a collection as a compact list: per file its record id in its engine's
// log and what sorting, filtering and counting need (category, size, time, name), about 40
// bytes a file instead of the 346-byte record. The record itself is read from its log when a
// file is shown, previewed or recovered, so a list of a million files holds no million copies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/recovery_engine.h"

namespace kestrune {

// The categories in the order the start page and the type tree show them.
enum class Category : uint8_t { kPhoto, kAudio, kVideo, kDocument, kArchive, kOther };
Category CategoryOfName(std::string_view name);
const char* CategoryName(Category c);  // "photo", …, "others" (the recovery folders)

struct ResultRow {
  uint32_t recordId = 0;   // in its engine's log; for a held record, its index in the set
  uint16_t source = 0;     // the engine, by index in the set
  uint8_t sourceKind = 0;  // which log of that engine
  Category category = Category::kOther;
  uint64_t fileSize = 0;
  uint64_t modifiedTime = 0;
  uint32_t nameOffset = 0;
  uint16_t nameLength = 0;
  bool held : 1 = false;        // the engine cannot read records again: the set keeps this one
  bool signatureOk : 1 = true;  // the first data sector carries the type's signature
  // How the data was put together (the record's content bits): only the valid first part,
  // rebuilt from several places, read through the free clusters.
  bool incomplete : 1 = false;
  bool rebuilt : 1 = false;
  bool freeClusters : 1 = false;
  bool overwritten : 1 = false;  // its clusters now belong to a live file
};

enum class SortKey { kName, kSize, kModified, kType };

class ResultSet {
 public:
  // Adds an engine rows may come from; its index.
  uint16_t addSource(IFileRecoveryParse* engine, uint16_t driveLetter);
  void add(uint16_t source, const FoundFile& record);
  // Sorts the rows from `first` on as the engines' listings are sorted (by name, case
  // ignored, stable): what one engine gave keeps its order among the others'.
  void sortFrom(size_t first);

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const ResultRow& row(size_t i) const { return rows_[i]; }
  std::string_view name(size_t i) const;
  // Reads the whole record of row i (from its log, or the set's own copy).
  int32_t record(size_t i, FoundFile& out) const;
  IFileRecoveryParse* engine(size_t i) const { return sources_[rows_[i].source].engine; }
  uint16_t driveLetter(size_t i) const { return sources_[rows_[i].source].driveLetter; }

  // Row indices in the order of a column (ties keep the list order), for a view that sorts
  // without touching the records. Times sort by their value, types by normalised type.
  std::vector<uint32_t> order(SortKey key, bool ascending) const;
  // Rows per normalised type ("jpg", "doc", "unknown", …), for the type tree.
  std::vector<std::pair<std::string, uint32_t>> typeCounts() const;
  // Bytes the set holds (rows, names and held records), for the benchmarks.
  size_t memoryBytes() const;

 private:
  struct Source {
    IFileRecoveryParse* engine = nullptr;
    IRecordStream* stream = nullptr;
    uint16_t driveLetter = 0;
  };
  std::vector<Source> sources_;
  std::vector<ResultRow> rows_;
  std::string names_;
  std::vector<FoundFile> held_;
};

}  // namespace kestrune
