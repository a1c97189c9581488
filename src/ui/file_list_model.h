// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The result page's file list as a model over rows of a ResultSet. The model holds row indices
// only; what a painted row shows is read from the set's compact rows, and the few cells that
// need the whole record (created time, folder path, folder flag) read it from its log for the
// rows painted, through a small cache. The checked files are one bit per row of the set, kept
// outside the model so that checks survive switching between types and views.
#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "results/result_set.h"

namespace kestrune {

// Which files of a result set are checked, with their number and total size.
class CheckedFiles {
 public:
  void reset(size_t rows);
  bool has(uint32_t row) const { return row < bits_.size() && bits_[row]; }
  // Returns true when the state changed.
  bool set(const ResultSet& set, uint32_t row, bool on);
  size_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  // The checked rows in ascending order (the order the set lists them).
  std::vector<uint32_t> rows() const;

 private:
  std::vector<bool> bits_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
};

class CFileListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kCheck, kName, kSize, kModified, kCreated, kPath, kType, kColumns };
  static constexpr size_t kCacheRows = 1024;  // whole records kept for painted rows

  explicit CFileListModel(QObject* parent = nullptr);

  // The set and the checks the rows come from (both outlive the model's use of them).
  void setSource(const ResultSet* set, CheckedFiles* checked);
  // Shows these rows of the set, in this order, each with this icon (none: its category's).
  void setRows(std::vector<uint32_t> rows, QIcon icon = {});
  void setHeaderTexts(const QStringList& texts);
  // How a row's data was put together, as the type column shows it (a short word) and as its
  // tool tip says it: incomplete, rebuilt, read through free clusters, overwritten.
  struct ContentTexts {
    QString incomplete, rebuilt, freeClusters;
    QString incompleteTip, rebuiltTip, freeClustersTip;
    QString overwritten, overwrittenTip;
  };
  void setContentTexts(ContentTexts texts) { content_ = std::move(texts); }
  // Tells the view that the check boxes of every row may have changed.
  void checksChanged();

  const std::vector<uint32_t>& rows() const { return rows_; }
  uint32_t setRow(int viewRow) const { return rows_[static_cast<size_t>(viewRow)]; }
  // The whole record of a shown row and its engine; false when it cannot be read.
  bool record(int viewRow, FoundFile& out) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Ties keep the order the rows had before (stable), both ways.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // Texts of cells (the same the view shows), for tests and sorting.
  static QString TypeText(std::string_view name, bool folder);
  // Names in the order people read them: digit runs by their value, letters without case.
  // Negative, 0 or positive.
  static int CompareNatural(std::string_view a, std::string_view b);
  static const char* kNoTime;

 signals:
  // A row's check box was clicked (its new state is in the checked files already).
  void rowChecked(uint32_t setRow, bool checked);

 private:
  struct Detail {
    uint64_t createdTime = 0;
    bool folder = false;
    bool readable = false;
    QString path;
  };
  const Detail& detail(uint32_t setRow) const;

  const ResultSet* set_ = nullptr;
  CheckedFiles* checked_ = nullptr;
  std::vector<uint32_t> rows_;
  QIcon icon_;
  QStringList headers_;
  ContentTexts content_;
  mutable std::unordered_map<uint32_t, Detail> cache_;
};

}  // namespace kestrune
