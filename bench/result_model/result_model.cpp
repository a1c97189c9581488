// SPDX-License-Identifier: GPL-3.0-or-later
// The result page's file list over a million found files: the result set filled from an
// engine that makes its records up, then the list model shown in a real view (offscreen),
// sorted, scrolled and checked. Prints the time of each step and the peak RSS; exits 1 when
// opening and sorting by name took more than a second or the RSS reached 256 MB.
//   QT_QPA_PLATFORM=offscreen bench_result_model [ROWS]
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/result_codes.h"
#include "results/folder_layout.h"
#include "ui/file_list_model.h"

using namespace kestrune;

namespace {

// Records computed from their id: nothing is stored, as an engine's log on disk is not.
class SyntheticEngine final : public IFileRecoveryParse, public IRecordStream {
 public:
  explicit SyntheticEngine(uint32_t count) : count_(count) {}
  // Both VisitByExtensions and ReadRecord build records here, so a record read back later by id
  // equals the one first collected.
  static void Make(uint32_t id, FoundFile& f) {
    // The walk reuses one FoundFile for every id, so the whole record is cleared before it is
    // filled.
    f = FoundFile{};
    f.recordId = id;
    // Names in an order unlike the ids', so that sorting has work to do.
    const uint32_t scrambled = static_cast<uint32_t>((uint64_t{id} * 2654435761u) % 10000000u);
    // The scrambled number stays below 10,000,000 and so fits seven digits; with a fixed width,
    // text order equals number order. Ids 1, 2 and 3 give 4435761, 8871522 and 3307283, so by name
    // they sort as 3, 1, 2.
    std::snprintf(f.name, sizeof f.name, "IMG_%07u.JPG", scrambled);
    // Sizes run from 1000 to 5000999 and follow the id, not the name: id 1 gives 8919.
    f.fileSize = 1000 + (uint64_t{id} * 7919u) % 5000000u;
    // Both times grow with the scrambled number, so sorting by either puts the rows in name order.
    f.modifiedTime = 130000000000000000ull + uint64_t{scrambled} * 10000000ull;
    f.createdTime = f.modifiedTime - 1000;
  }
  int32_t VisitByExtensions(const std::string&, const RecordVisitor& visit) override {
    FoundFile f;
    for (uint32_t id = 1; id <= count_; ++id) {
      Make(id, f);
      // Any nonzero answer from the visitor ends the walk and becomes the result.
      if (int32_t r = visit(f)) return r;
    }
    return kOk;
  }
  int32_t ReadRecord(uint32_t, uint32_t id, FoundFile& out) override {
    // Ids start at 1 as in the walk above, so 0 is refused as well as anything past the count.
    if (id == 0 || id > count_) return kInvalidParameter;
    Make(id, out);
    return kOk;
  }
  // Spreads the records over 100 folders by id: record 250 lies in DCIM/50/.
  int32_t GetRecordPath(const FoundFile& f, std::string& path) override {
    path = "DCIM/" + std::to_string(f.recordId % 100) + "/";
    return kOk;
  }
  int32_t OpenImage(const std::string&, uint16_t) override { return kOk; }
  int32_t OpenPartition(uint32_t, uint64_t, uint64_t, uint16_t) override { return kOk; }
  int32_t SetCallbacks(ProgressCallback, FileProgressCallback, void*, uint32_t) override { return kOk; }
  int32_t Scan(const char*) override { return kOk; }
  int32_t ListChildren(const FoundFile*, uint32_t, std::vector<FoundFile>&) override { return kOk; }
  int32_t CountFiles(const FoundFile*, uint32_t, uint32_t& c) override { return c = 0, kOk; }
  uint64_t RecordCount() override { return count_; }
  int32_t Recover(const FoundFile&, const std::string&, uint32_t) override { return kOk; }
  int32_t NextFreeExtent(uint64_t&, uint64_t&) override { return 0; }
  int32_t SetLogCallback(LogProgressCallback, void*) override { return kOk; }
  int32_t ListByExtensions(const std::string&, std::vector<FoundFile>&) override { return kNotSupported; }
  int32_t LoadAllocationBitmap() override { return kOk; }
  int32_t ReadFileData(const FoundFile*, std::string&, uint8_t*, uint32_t&, DataProgressCallback, void*) override {
    return kNotSupported;
  }

 private:
  uint32_t count_;
};

// The peak is a high-water mark that never falls, in KiB on Linux, so a late call still covers
// every earlier step.
long PeakRssKb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
  // before that. A value already in the environment is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const uint32_t rows = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
  QElapsedTimer t;
  // Prints the time since the last restart, then restarts after printing, so each call closes one
  // step and opens the next.
  auto step = [&](const char* what) {
    std::printf("%-34s %8.1f ms\n", what, static_cast<double>(t.nsecsElapsed()) / 1e6);
    t.restart();
  };

  // Declared before the result set, which is given its address, so the engine is destroyed after
  // it.
  SyntheticEngine engine(rows);
  ResultSet set;
  const uint16_t source = set.addSource(&engine, 1);
  t.start();
  engine.VisitByExtensions("", [&](const FoundFile& f) {
    set.add(source, f);
    return 0;
  });
  step("collect into the result set");

  CheckedFiles checked;
  QTreeView view;
  // Lets the view assume one height for all rows instead of measuring each of them.
  view.setUniformRowHeights(true);
  view.setRootIsDecorated(false);
  view.resize(1000, 600);
  CFileListModel model;
  model.setSource(&set, &checked);
  view.setModel(&model);
  view.show();
  // The first show and its events are handled before the timers start, so creating the window is
  // not charged to opening the list.
  QApplication::processEvents();
  t.restart();
  // A second timer, because step() restarts t and the target spans two steps.
  QElapsedTimer openAndSort;
  openAndSort.start();
  checked.reset(set.size());
  std::vector<uint32_t> all(set.size());
  // Rows are indexes into the result set, handed over in collection order, so the first sort
  // starts from scrambled names.
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  model.setRows(std::move(all));
  QApplication::processEvents();
  // repaint() paints at once, where update() would wait for the event loop, so the painting falls
  // inside the timed step.
  view.viewport()->repaint();
  step("open the list (shown, painted)");
  model.sort(CFileListModel::kName, Qt::AscendingOrder);
  view.viewport()->repaint();
  step("sort by name, ascending");
  // Taken before the other sorts, so only opening and the first sort by name count towards the
  // one-second target.
  const double openSortMs = static_cast<double>(openAndSort.nsecsElapsed()) / 1e6;
  model.sort(CFileListModel::kName, Qt::DescendingOrder);
  view.viewport()->repaint();
  step("sort by name, descending");
  model.sort(CFileListModel::kSize, Qt::DescendingOrder);
  view.viewport()->repaint();
  step("sort by size");
  model.sort(CFileListModel::kModified, Qt::DescendingOrder);
  view.viewport()->repaint();
  step("sort by modified time");
  model.sort(CFileListModel::kCreated, Qt::AscendingOrder);
  view.viewport()->repaint();
  step("sort by created time (reads records)");
  model.sort(CFileListModel::kType, Qt::AscendingOrder);
  view.viewport()->repaint();
  step("sort by type");
  QScrollBar* bar = view.verticalScrollBar();
  for (int i = 0; i <= 20; ++i) {
    // Multiplying before dividing keeps the positions evenly spread and reaches both ends: with a
    // maximum of 999, i = 10 gives 499 and i = 20 gives 999.
    bar->setValue(bar->maximum() * i / 20);
    view.viewport()->repaint();
  }
  step("scroll top to bottom (21 pages)");
  for (uint32_t i = 0; i < set.size(); ++i) checked.set(set, i, true);
  // The checks were changed directly in the set, so the model is told once after the loop rather
  // than for each row.
  model.checksChanged();
  view.viewport()->repaint();
  step("check every row");
  const std::vector<FolderNode> folders = LayOutFolders(set);
  step("arrange by folder (the window's worker)");
  std::printf("%zu folder nodes\n", folders.size());
  // Read after the last step, so the memory limit covers the sorts, the checks and the folder
  // layout too.
  const long rssKb = PeakRssKb();
  std::printf("rows %u, open + sort by name %.1f ms, peak RSS %.1f MB, result set %.1f MB\n", rows,
              openSortMs, static_cast<double>(rssKb) / 1024, static_cast<double>(set.memoryBytes()) / 1048576);
  // Exactly 1000 ms still passes, while exactly 262144 KiB fails.
  const bool ok = openSortMs <= 1000 && rssKb < 256 * 1024;
  std::printf("%s\n", ok ? "within the targets (<= 1 s, < 256 MB)" : "OUTSIDE the targets (<= 1 s, < 256 MB)");
  return ok ? 0 : 1;
}
