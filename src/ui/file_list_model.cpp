// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/file_list_model.h"

#include <algorithm>

#include "core/result_codes.h"
#include "core/text.h"
#include "lang/display_text.h"
#include "lang/format.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace kestrune {

// Also shown for a path that is empty or could not be read.
const char* CFileListModel::kNoTime = "    ----    ";

int CFileListModel::CompareNatural(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Runs of digits compare as numbers: without their leading zeros, the longer is larger.
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      if (const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0)
        return c < 0 ? -1 : 1;
      // Equal numbers: fewer leading zeros first, then the rest of the names.
      if (si - i != sj - j) return si - i < sj - j ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const unsigned char x = static_cast<unsigned char>(lower(a[i])),
                        y = static_cast<unsigned char>(lower(b[j]));
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

namespace {

// The file icon of a category, for lists that mix types (a folder's files).
const QIcon& CategoryIcon(Category c) {
  static const QIcon icons[] = {
      SkinFileIcon(":/skin/FileIcon/photo.svg"),   SkinFileIcon(":/skin/FileIcon/music.svg"),
      SkinFileIcon(":/skin/FileIcon/video.svg"),   SkinFileIcon(":/skin/FileIcon/document.svg"),
      SkinFileIcon(":/skin/FileIcon/archive.svg"), SkinFileIcon(":/skin/FileIcon/other.svg")};
  return icons[static_cast<size_t>(c) < std::size(icons) ? static_cast<size_t>(c) : std::size(icons) - 1];
}

}  // namespace

// ---- checked files ------------------------------------------------------------------------

void CheckedFiles::reset(size_t rows) {
  // Forgets the marks and sizes the bitmap; until this is called for a set, set() refuses its
  // rows.
  bits_.assign(rows, false);
  count_ = 0;
  bytes_ = 0;
}

bool CheckedFiles::set(const ResultSet& set, uint32_t row, bool on) {
  // Refusing a row that already has the wanted state keeps count_ and bytes_ right: checking a
  // 500-byte file twice adds 500 once.
  if (row >= bits_.size() || bits_[row] == on) return false;
  bits_[row] = on;
  const uint64_t size = set.row(row).fileSize;
  if (on) {
    ++count_;
    bytes_ += size;
  } else {
    --count_;
    bytes_ -= size;
  }
  return true;
}

std::vector<uint32_t> CheckedFiles::rows() const {
  std::vector<uint32_t> out;
  out.reserve(count_);
  for (uint32_t i = 0; i < bits_.size(); ++i)
    if (bits_[i]) out.push_back(i);
  return out;
}

// ---- model --------------------------------------------------------------------------------

CFileListModel::CFileListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Both pointers are kept, not owned, so they must stay valid until the next setSource. The old row
// numbers mean nothing in another set, hence the cleared list and cache.
void CFileListModel::setSource(const ResultSet* set, CheckedFiles* checked) {
  beginResetModel();
  set_ = set;
  checked_ = checked;
  rows_.clear();
  cache_.clear();
  endResetModel();
}

// With a null icon, data() picks one by each row's category.
void CFileListModel::setRows(std::vector<uint32_t> rows, QIcon icon) {
  beginResetModel();
  rows_ = std::move(rows);
  icon_ = std::move(icon);
  cache_.clear();
  endResetModel();
}

void CFileListModel::setHeaderTexts(const QStringList& texts) {
  headers_ = texts;
  emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

void CFileListModel::checksChanged() {
  // Without rows the last index would be row -1. Just the check column is announced, so the other
  // cells need no repaint.
  if (!rows_.empty()) emit dataChanged(index(0, kCheck), index(rowCount() - 1, kCheck), {Qt::CheckStateRole});
}

bool CFileListModel::record(int viewRow, FoundFile& out) const {
  if (!set_ || viewRow < 0 || static_cast<size_t>(viewRow) >= rows_.size()) return false;
  return set_->record(rows_[static_cast<size_t>(viewRow)], out) == kOk;
}

int CFileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CFileListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

// The text after the last dot: "a.tar.gz" gives "gz", ".profile" gives "profile", a name ending in
// a dot gives an empty text and a name without a dot gives "file".
QString CFileListModel::TypeText(std::string_view name, bool folder) {
  if (folder) return "folder";
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "file";
  return QString::fromUtf8(name.data() + dot + 1, static_cast<qsizetype>(name.size() - dot - 1));
}

// The reference points into the cache, and a later call may clear it, so callers use it at once
// and do not hold it across another call.
const CFileListModel::Detail& CFileListModel::detail(uint32_t setRow) const {
  auto it = cache_.find(setRow);
  if (it != cache_.end()) return it->second;
  // Only painted rows come here: the cache is a window over them, dropped when full.
  if (cache_.size() >= kCacheRows) cache_.clear();
  // A record that cannot be read is cached too, with default values, so it is not read again at
  // each repaint.
  Detail d;
  FoundFile f;
  if (set_->record(setRow, f) == kOk) {
    d.readable = true;
    d.createdTime = f.createdTime;
    d.folder = f.isFolder != 0;
    std::string path;
    if (IFileRecoveryParse* e = set_->engine(setRow); e && e->GetRecordPath(f, path) == kOk)
      d.path = QString::fromStdString(path);
  }
  return cache_.emplace(setRow, std::move(d)).first->second;
}

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
  if (!set_ || !index.isValid() || static_cast<size_t>(index.row()) >= rows_.size()) return {};
  const uint32_t r = rows_[static_cast<size_t>(index.row())];
  const ResultRow& row = set_->row(r);
  if (role == Qt::CheckStateRole && index.column() == kCheck)
    return checked_ && checked_->has(r) ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::DecorationRole && index.column() == kName) return icon_.isNull() ? CategoryIcon(row.category) : icon_;
  if (role == Qt::TextAlignmentRole && index.column() == kSize)
    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  if (role == Qt::ToolTipRole &&
      (row.incomplete || row.rebuilt || row.freeClusters || row.overwritten)) {
    QStringList tips;
    if (row.overwritten) tips << content_.overwrittenTip;
    if (row.incomplete) tips << content_.incompleteTip;
    if (row.rebuilt) tips << content_.rebuiltTip;
    if (row.freeClusters) tips << content_.freeClustersTip;
    return tips.join('\n');
  }
  const std::string_view name = set_->name(r);
  switch (index.column()) {
    case kName: return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    case kSize: return detail(r).folder ? QString() : SizeText(row.fileSize);
    case kModified:
      return row.modifiedTime ? QString::fromStdString(FormatFileTime(row.modifiedTime)) : QString(kNoTime);
    case kCreated: {
      const uint64_t t = detail(r).createdTime;
      return t ? QString::fromStdString(FormatFileTime(t)) : QString(kNoTime);
    }
    case kPath: {
      const QString& p = detail(r).path;
      return p.isEmpty() ? QString(kNoTime) : "/" + p;
    }
    case kType: {
      // "folder" and "file" (no extension) in the words of the language in use.
      const bool folder = detail(r).folder;
      QString t = TypeText(name, folder);
      if (folder || name.rfind('.') == std::string_view::npos) {
        const QString word = SectionText("MainWnd", folder ? "TypeFolder" : "TypeFile");
        if (!word.isEmpty()) t = word;
      }
      if (row.incomplete) t += " · " + content_.incomplete;
      if (row.rebuilt) t += " · " + content_.rebuilt;
      if (row.freeClusters) t += " · " + content_.freeClusters;
      if (row.overwritten) t += " · " + content_.overwritten;
      return t;
    }
    default: return {};
  }
}

bool CFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!set_ || !checked_ || role != Qt::CheckStateRole || index.column() != kCheck ||
      static_cast<size_t>(index.row()) >= rows_.size())
    return false;
  const uint32_t r = rows_[static_cast<size_t>(index.row())];
  const bool on = value.toInt() == Qt::Checked;
  // An unchanged mark ends here without signals, so rowChecked reports real changes alone.
  if (!checked_->set(*set_, r, on)) return false;
  emit dataChanged(index, index, {Qt::CheckStateRole});
  emit rowChecked(r, on);
  return true;
}

QVariant CFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Sections without a text, as before setHeaderTexts, give an empty value.
  return section < headers_.size() ? headers_[section] : QVariant();
}

Qt::ItemFlags CFileListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
  if (index.column() == kCheck) f |= Qt::ItemIsUserCheckable;
  return f;
}

void CFileListModel::sort(int column, Qt::SortOrder order) {
  if (!set_ || column <= kCheck || column >= kColumns) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();

  // What needs whole records (created time, path) is read once per sort, not per comparison;
  // the rest comes from the compact rows. Positions are sorted, then applied.
  const size_t n = rows_.size();
  std::vector<uint64_t> times;
  std::vector<std::string> texts;
  if (column == kCreated || column == kPath) {
    (column == kCreated ? times.reserve(n) : texts.reserve(n));
    for (uint32_t r : rows_) {
      FoundFile f;
      if (column == kCreated) {
        times.push_back(set_->record(r, f) == kOk ? f.createdTime : 0);
      } else {
        std::string p;
        if (set_->record(r, f) == kOk)
          if (IFileRecoveryParse* e = set_->engine(r)) e->GetRecordPath(f, p);
        texts.push_back(std::move(p));
      }
    }
  }
  // Each row gets a key: the value of a number column, or the first 16 bytes of a text folded
  // to lower case (big-endian, so that comparing the numbers compares the bytes). Only rows
  // whose keys are equal compare their whole texts; the position breaks the last ties, which
  // keeps the earlier order of equal rows in both directions.
  const bool text = column == kName || column == kPath || column == kType;
  auto textOf = [&](uint32_t pos) -> std::string_view {
    if (column == kPath) return texts[pos];
    const std::string_view name = set_->name(rows_[pos]);
    if (column == kName) return name;
    const size_t dot = name.rfind('.');  // the type cell: after the last ".", else "file"
    return dot == std::string_view::npos ? std::string_view("file") : name.substr(dot + 1);
  };
  struct Keyed {
    uint64_t hi, lo;
    uint32_t pos;
    bool longer;  // a text of more than 16 bytes: the key does not hold all of it
  };
  std::vector<Keyed> keyed(n);
  for (uint32_t pos = 0; pos < n; ++pos) {
    Keyed& k = keyed[pos];
    k.pos = pos;
    k.hi = k.lo = 0;
    k.longer = false;
    if (text) {
      const std::string_view t = textOf(pos);
      k.longer = t.size() > 16;
      for (size_t b = 0; b < 16; ++b) {
        uint64_t c = b < t.size() ? static_cast<unsigned char>(t[b]) : 0u;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        (b < 8 ? k.hi : k.lo) |= c << (8 * (7 - b % 8));
      }
    } else {
      const ResultRow& r = set_->row(rows_[pos]);
      // Times sort by their value (not as their texts); a missing time (0) comes first.
      k.hi = column == kSize ? r.fileSize : column == kModified ? r.modifiedTime : times[pos];
    }
  }
  const bool up = order == Qt::AscendingOrder;
  if (column == kName) {
    // Names sort as people read them: "2764.jpg" before "10032.jpg", "IMG_9" before "IMG_10".
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
      const int c = CompareNatural(textOf(a.pos), textOf(b.pos));
      if (c != 0) return up == (c < 0);
      return a.pos < b.pos;
    });
  } else
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
      if (a.hi != b.hi) return up == (a.hi < b.hi);
      if (a.lo != b.lo) return up == (a.lo < b.lo);
      if (a.longer && b.longer) {
        if (const int c = CompareIgnoreCaseAscii(textOf(a.pos), textOf(b.pos)); c != 0)
          return up == (c < 0);
      } else if (a.longer != b.longer) {
        return up == b.longer;  // equal keys: the shorter text is the start of the longer one
      }
      return a.pos < b.pos;
    });
  std::vector<uint32_t> perm(n);
  for (size_t i = 0; i < n; ++i) perm[i] = keyed[i].pos;
  keyed = {};
  std::vector<uint32_t> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = rows_[perm[i]];
  rows_ = std::move(sorted);

  // Selection and current row follow their files.
  QModelIndexList after;
  if (!before.isEmpty()) {
    std::vector<uint32_t> newPos(n);
    for (size_t i = 0; i < n; ++i) newPos[perm[i]] = static_cast<uint32_t>(i);
    for (const QModelIndex& i : before)
      after.push_back(index(static_cast<int>(newPos[static_cast<size_t>(i.row())]), i.column()));
  }
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace kestrune
