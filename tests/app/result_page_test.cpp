// SPDX-License-Identifier: GPL-3.0-or-later
// The result page driven by control name: an image file loaded into the disk list and scanned
// completely, the type tree and the list filled, sorting every column both ways, checking a
// category and single rows, recovering the checked files byte-exact (by type and by folder),
// the image copy of a loop device scanned afterwards, and the destination refusals.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "support/null_engine.h"
#include "app_test_support.h"
#include "core/result_codes.h"
#include "lang/display_text.h"
#include "lang/format.h"
#include "lang/language_manager.h"
#include "ui/destination_checks.h"
#include "ui/disk_list_ui.h"
#include "ui/file_list_model.h"
#include "ui/file_tree_ui.h"
#include "ui/main_wnd.h"
#include "ui/process_wnds.h"
#include "ui/window_messages.h"
#include "ui/process_wnds.h"
#include "ui/texts.h"

using namespace kestrune;
using test::BoxAnswerer;
using test::Find;
using test::FixtureSystem;

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The path below `dir` of the first file whose name ends so (a deleted FAT name has lost its
// first letter); empty when none.
QString FindEnding(const QString& dir, const QString& ending) {
  QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(ending)) return QDir(dir).relativeFilePath(path);
  }
  return {};
}

bool EndsWith(const std::string& s, const char* end) {
  const size_t n = std::strlen(end);
  return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// Records in memory behind the engine interface, readable again by id, with folder paths:
// what the list model needs from a scan, without one.
class MemoryEngine final : public test::NullEngine, public IRecordStream {
 public:
  void add(const char* name, uint64_t size, uint64_t modified, uint64_t created, std::string path) {
    FoundFile f{};
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.fileSize = size;
    f.modifiedTime = modified;
    f.createdTime = created;
    f.recordId = static_cast<uint32_t>(records_.size() + 1);
    records_.push_back(f);
    paths_.push_back(std::move(path));
  }
  const std::vector<FoundFile>& records() const { return records_; }

  int32_t VisitByExtensions(const std::string&, const RecordVisitor& visit) override {
    for (const FoundFile& f : records_)
      if (int32_t r = visit(f)) return r;
    return kOk;
  }
  int32_t ReadRecord(uint32_t, uint32_t id, FoundFile& out) override {
    if (id == 0 || id > records_.size()) return kInvalidParameter;
    out = records_[id - 1];
    return kOk;
  }
  int32_t GetRecordPath(const FoundFile& f, std::string& path) override {
    path = f.recordId >= 1 && f.recordId <= paths_.size() ? paths_[f.recordId - 1] : "";
    return kOk;
  }
  uint64_t RecordCount() override { return records_.size(); }
  int32_t ListByExtensions(const std::string&, std::vector<FoundFile>& out) override {
    out = records_;
    return kOk;
  }
  int32_t ReadFileData(const FoundFile*, std::string&, uint8_t*, uint32_t&, DataProgressCallback, void*) override {
    return kOk;
  }

 private:
  std::vector<FoundFile> records_;
  std::vector<std::string> paths_;
};

// FILETIME of a day in 2015 (100 ns steps since 1601).
uint64_t Day2015(int month, int day) {
  struct tm t {};
  t.tm_year = 115;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  return (static_cast<uint64_t>(timegm(&t)) + 11644473600ull) * 10000000ull;
}

// Answers the recovery window once it has finished (it waits for Finish).
void FinishRecoveryWhenDone(QObject* context) {
  auto* timer = new QTimer(context);
  QObject::connect(timer, &QTimer::timeout, [timer] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* r = qobject_cast<CRecoverProcessWnd*>(w); r && r->isVisible() && !r->workerRunning())
        if (auto* b = r->findChild<QAbstractButton*>("FinishBtn"); b && b->isVisible()) {
          b->click();
          timer->deleteLater();
          return;
        }
  });
  timer->start(5);
}

// Clicks a button from the event loop (it may open modal windows) and waits until it returned.
void ClickAndWait(QAbstractButton* b, int ms = 60000) {
  bool done = false;
  QTimer::singleShot(0, b, [b, &done] {
    b->click();
    done = true;
  });
  QTRY_VERIFY_WITH_TIMEOUT(done, ms);
}

}  // namespace

class ResultPageTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void loadedImageScannedCompletely();
  void sortingEveryColumnBothWays_data();
  void sortingEveryColumnBothWays();
  void howAFileWasPutTogetherShowsInItsRow();
  void headerClicksTurnTheOrder();
  void largeResultArrangedByFolderOffTheWindow();
  void languageSwitchRenamesTheResultRows();
  void checkingCategoriesAndRows();
  void recoveringByTypeAndByFolder();
  void folderNamesStayInsideTheDestination_data();
  void folderNamesStayInsideTheDestination();
  void imageDestinationRefusals_data();
  void imageDestinationRefusals();
  void sameDeviceIsTold();
  void destinationOnScannedCardAsked();
  void createImageWithoutRow();
  void imageOfLoopDeviceScanned();

 private:
  // A window with the card image loaded (not through a dialog) and scanned completely.
  void scanLoadedCard(CMainWnd& w);
  QString card_, originals_;
};

void ResultPageTest::init() {
  card_ = test::FixturePath("app_result.img");
  originals_ = test::FixturePath("app_result_files");
  if (card_.isEmpty()) QSKIP("fixture app_result.img not made (make_app_fixtures.sh)");
}

void ResultPageTest::scanLoadedCard(CMainWnd& w) {
  w.setPreviewEnabled(false);
  w.setDialogs({{}, [this](QWidget*, const QString&, const QString& filter) {
                  // The dialog offers the usual image endings and any file.
                  return filter.contains("*.img") && filter.contains("*.E01") && filter.contains("(*)") ? card_ : QString();
                }, {}});
  Find<QAbstractButton>(&w, "BtnDeepRecovery")->click();
  QCOMPARE(w.currentPage(), CMainWnd::kDiskPage);
  QCOMPARE(w.scanMode(), static_cast<int>(kModeFormatted));
  Find<QAbstractButton>(&w, "BtnLoadImage")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QTreeWidgetItem* group = list->topLevelItem(list->topLevelItemCount() - 1);
  QCOMPARE(group->text(0), SectionText("MainWnd", "ImageFile"));
  // The card's one partition (and the gap before it) are rows of the image.
  QTreeWidgetItem* partition = nullptr;
  const QString partitionOne = SectionText("MainWnd", "PartitionRow").replace("%d", "1");
  for (int i = 0; i < group->childCount(); ++i)
    if (group->child(i)->text(0).endsWith(partitionOne)) partition = group->child(i);
  QVERIFY(partition);
  list->setCurrentItem(partition);
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
  QCOMPARE(w.currentPage(), CMainWnd::kResultPage);
}

void ResultPageTest::loadedImageScannedCompletely() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  // Two image files: one group row, their rows under it with fresh running numbers.
  QTemporaryDir dir;
  const QString other = dir.filePath("other card.dd");
  QVERIFY(QFile::copy(card_, other));
  QTreeWidgetItem* first = w.addImageFile(card_);
  QTreeWidgetItem* second = w.addImageFile(other);
  QVERIFY(first && second && first->parent() == second->parent());
  QCOMPARE(Find<CDiskListUI>(&w, "DiskList")->topLevelItemCount(), 1);
  std::vector<uint16_t> numbers;
  for (const auto& e : w.entries()) numbers.push_back(e->target.driveLetter);
  std::sort(numbers.begin(), numbers.end());
  QVERIFY(std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
  // A file that is no image at all is refused with a message.
  QVERIFY(!w.addImageFile(dir.filePath("missing.img")));
  QCOMPARE(answers.texts.size(), 1);
  answers.texts.clear();

  scanLoadedCard(w);
  QVERIFY2(answers.texts.isEmpty(), qPrintable(answers.texts.join("; ")));
  std::vector<std::string> names;
  for (size_t i = 0; i < w.results().size(); ++i) names.emplace_back(w.results().name(i));
  // The deleted files, each by its name (whose first letter is gone on FAT).
  for (const char* expected : {"oliday.png", "each.png", "otes.txt", "age.html"})
    QVERIFY2(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EndsWith(n, expected); }),
             qPrintable(QString(expected) + " in " + Qs([&] { std::string all; for (auto& n : names) all += n + " "; return all; }())));

  // Type rows name their type in the language's words, with their count; the categories sum
  // them.
  auto* tree = Find<CFileTreeUI>(&w, "TypeTree");
  QTreeWidgetItem* photo = tree->nodeByName("NodePhoto");
  QVERIFY(photo && !photo->isHidden());
  int pngs = static_cast<int>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0;
  }));
  QTreeWidgetItem* pngRow = nullptr;
  for (int i = 0; i < photo->childCount(); ++i)
    if (photo->child(i)->text(0).startsWith("PNG Files (")) pngRow = photo->child(i);
  QVERIFY(pngRow);
  QCOMPARE(pngRow->text(0), QString("PNG Files (%1)").arg(pngs));
  int total = 0;
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if (!(*it)->parent() && !(*it)->isHidden()) {
      const QString t = (*it)->text(0);
      total += t.mid(t.lastIndexOf('(') + 1).chopped(1).toInt();
    }
  QCOMPARE(total, static_cast<int>(w.results().size()));
  // The first type is listed at once, with all seven columns.
  QVERIFY(w.fileListModel()->rowCount() >= 1);
  QCOMPARE(w.fileListModel()->columnCount(), 7);
  QVERIFY(Find<QLabel>(&w, "Txt2")->text().contains(QString::number(w.results().size())));
  QCOMPARE(Find<QLabel>(&w, "SelectedFileInfo")->text(), Msg("MSG0803"));
  QVERIFY(!Find<QAbstractButton>(&w, "BtnRecover")->isEnabled());
  // The folder view has the card's folder with the pictures in it.
  Find<QAbstractButton>(&w, "BtnFolderView")->click();
  QCOMPARE(w.resultView(), CMainWnd::kFolderView);
  QTreeWidgetItem* dcim = nullptr;
  QStringList rows;
  for (QTreeWidgetItemIterator it(Find<CFileTreeUI>(&w, "FolderTree")); *it; ++it) {
    rows << (*it)->text(0);
    if ((*it)->text(0).compare("DCIM", Qt::CaseInsensitive) == 0) dcim = *it;
  }
  QVERIFY2(dcim, qPrintable(rows.join(", ")));
  Find<CFileTreeUI>(&w, "FolderTree")->setCurrentItem(dcim);
  QVERIFY(w.fileListModel()->rowCount() >= 1);
  for (int r = 0; r < w.fileListModel()->rowCount(); ++r)
    QCOMPARE(w.fileListModel()->index(r, CFileListModel::kPath).data().toString().toUpper(), QString("/DCIM/"));
}

void ResultPageTest::sortingEveryColumnBothWays_data() {
  QTest::addColumn<int>("column");
  QTest::addColumn<QStringList>("ascending");  // names in the order of the column
  QTest::addColumn<QStringList>("descending");
  // Ties keep the list order both ways (b.TXT before c.doc: same size, same time).
  QTest::newRow("name") << int(CFileListModel::kName) << QStringList{"a.jpg", "b.TXT", "c.doc", "d"}
                        << QStringList{"d", "c.doc", "b.TXT", "a.jpg"};
  QTest::newRow("size") << int(CFileListModel::kSize) << QStringList{"d", "b.TXT", "c.doc", "a.jpg"}
                        << QStringList{"a.jpg", "b.TXT", "c.doc", "d"};
  // September before October: times sort by value, not by their text; no time comes first.
  QTest::newRow("modified") << int(CFileListModel::kModified) << QStringList{"d", "a.jpg", "b.TXT", "c.doc"}
                            << QStringList{"b.TXT", "c.doc", "a.jpg", "d"};
  QTest::newRow("created") << int(CFileListModel::kCreated) << QStringList{"c.doc", "d", "b.TXT", "a.jpg"}
                           << QStringList{"a.jpg", "b.TXT", "d", "c.doc"};
  QTest::newRow("path") << int(CFileListModel::kPath) << QStringList{"d", "c.doc", "a.jpg", "b.TXT"}
                        << QStringList{"b.TXT", "a.jpg", "c.doc", "d"};
  QTest::newRow("type") << int(CFileListModel::kType) << QStringList{"c.doc", "d", "a.jpg", "b.TXT"}
                        << QStringList{"b.TXT", "a.jpg", "d", "c.doc"};
}

void ResultPageTest::sortingEveryColumnBothWays() {
  QFETCH(int, column);
  QFETCH(QStringList, ascending);
  QFETCH(QStringList, descending);
  MemoryEngine engine;
  engine.add("b.TXT", 500, Day2015(10, 1), Day2015(3, 1), "Docs/");
  engine.add("a.jpg", 9000, Day2015(9, 30), Day2015(12, 1), "DCIM/");
  engine.add("d", 10, 0, Day2015(1, 1), "");
  engine.add("c.doc", 500, Day2015(10, 1), 0, "Archive/");
  ResultSet set;
  const uint16_t source = set.addSource(&engine, 1);
  for (const FoundFile& f : engine.records()) set.add(source, f);
  CheckedFiles checked;
  checked.reset(set.size());
  CFileListModel model;
  model.setSource(&set, &checked);
  model.setRows({0, 1, 2, 3});
  auto names = [&] {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r) out << model.index(r, CFileListModel::kName).data().toString();
    return out;
  };
  model.sort(column, Qt::AscendingOrder);
  QCOMPARE(names(), ascending);
  model.setRows({0, 1, 2, 3});
  model.sort(column, Qt::DescendingOrder);
  QCOMPARE(names(), descending);
  // What the cells say.
  model.sort(CFileListModel::kName, Qt::AscendingOrder);
  QCOMPARE(model.index(3, CFileListModel::kModified).data().toString(), QString(CFileListModel::kNoTime));
  QCOMPARE(model.index(3, CFileListModel::kType).data().toString(), QString("file"));
  QCOMPARE(model.index(1, CFileListModel::kType).data().toString(), QString("TXT"));
  QCOMPARE(model.index(0, CFileListModel::kPath).data().toString(), QString("/DCIM/"));
  QCOMPARE(model.index(0, CFileListModel::kModified).data().toString(), Qs(FormatFileTime(Day2015(9, 30))));
}

// A file found incomplete, rebuilt from several places, read through free clusters or overwritten
// says so in its type column, and its row's tool tip says what that means; a plain file says
// nothing.
void ResultPageTest::howAFileWasPutTogetherShowsInItsRow() {
  MemoryEngine engine;
  engine.add("a.jpg", 100, 0, 0, "");
  engine.add("b.jpg", 100, 0, 0, "");
  engine.add("c.png", 100, 0, 0, "");
  engine.add("d.txt", 100, 0, 0, "");
  engine.add("e.pptx", 100, 0, 0, "");
  std::vector<FoundFile> records = engine.records();
  records[0].signatureOk = kContentOk | kContentIncomplete;
  records[1].signatureOk = kContentOk | kContentRebuilt;
  records[2].signatureOk = kContentOk | kContentFreeClusters;
  records[3].signatureOk = kContentOk;
  records[4].signatureOk = kContentOverwritten;
  ResultSet set;
  const uint16_t source = set.addSource(&engine, 1);
  for (const FoundFile& f : records) set.add(source, f);
  CheckedFiles checked;
  checked.reset(set.size());
  CFileListModel model;
  model.setSource(&set, &checked);
  model.setContentTexts({"incomplete", "rebuilt", "free clusters", "tip-incomplete", "tip-rebuilt",
                         "tip-free", "overwritten", "tip-overwritten"});
  model.setRows({0, 1, 2, 3, 4});
  auto type = [&](int r) { return model.index(r, CFileListModel::kType).data().toString(); };
  auto tip = [&](int r) {
    return model.index(r, CFileListModel::kName).data(Qt::ToolTipRole).toString();
  };
  QCOMPARE(type(0), QString("jpg · incomplete"));
  QCOMPARE(tip(0), QString("tip-incomplete"));
  QCOMPARE(type(1), QString("jpg · rebuilt"));
  QCOMPARE(tip(1), QString("tip-rebuilt"));
  QCOMPARE(type(2), QString("png · free clusters"));
  QCOMPARE(tip(2), QString("tip-free"));
  QCOMPARE(type(3), QString("txt"));
  QCOMPARE(tip(3), QString("d.txt"));
  QCOMPARE(type(4), QString("pptx · overwritten"));
  QCOMPARE(tip(4), QString("tip-overwritten"));
}

// A result too large to arrange by folder at once is arranged on the window's worker: the
// window shows its own texts and hands over every file in its folder.
void ResultPageTest::largeResultArrangedByFolderOffTheWindow() {
  MemoryEngine engine;
  const char* folders[] = {"DCIM/100CANON/", "DCIM/101CANON/", "Docs/"};
  constexpr int kFiles = 30000;
  for (int i = 0; i < kFiles; ++i) engine.add("IMG.JPG", 100, 0, 0, folders[i % 3]);
  ResultSet set;
  const uint16_t source = set.addSource(&engine, 3);
  for (const FoundFile& f : engine.records()) set.add(source, f);
  std::vector<FolderNode> nodes;
  CFolderLayoutWnd window(nullptr, &set, &nodes);
  QCOMPARE(window.windowTitle(), SectionText("FolderLayoutWnd", "title"));
  QCOMPARE(window.exec(), int(CPopUpWnd::kFinished));
  QCOMPARE(nodes.size(), size_t{5});  // the volume, DCIM, its two folders, Docs
  size_t rows = 0;
  for (const FolderNode& n : nodes) {
    rows += n.rows.size();
    if (n.kind == FolderNode::kFolder && n.name != "DCIM") QCOMPARE(n.rows.size(), size_t{kFiles / 3});
  }
  QCOMPARE(rows, size_t{kFiles});
}

// The rows the result page names itself (types no option asked for, files without a folder)
// take the new language's texts, as the rest of the window does.
void ResultPageTest::languageSwitchRenamesTheResultRows() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  scanLoadedCard(w);
  w.showResultView(CMainWnd::kFolderView);
  auto texts = [&] {
    QStringList out;
    for (const char* tree : {"TypeTree", "FolderTree"})
      for (QTreeWidgetItemIterator it(Find<CFileTreeUI>(&w, tree)); *it; ++it) out << (*it)->text(0);
    return out;
  };
  const QStringList english = texts();
  const QString loose = Msg("MSG0817");
  CLanguageManager& lang = CLanguageManager::Instance();
  lang.SetLanguage("German");
  PostWindowMessage(&w, kMsgLanguageChanged);
  QTRY_VERIFY(texts() != english);
  const QStringList german = texts();
  QCOMPARE(german.size(), english.size());
  int renamed = 0;
  for (int i = 0; i < english.size(); ++i) {
    if (english[i] == loose) QCOMPARE(german[i], Msg("MSG0817"));
    // A type no option asked for: "DAT Files (2)"; a row named from an option ("HTML Files
    // (.html)") keeps the option's name, which the language files do not translate.
    const QRegularExpressionMatch other = QRegularExpression("^(\\S+) Files \\((\\d+)\\)$").match(english[i]);
    if (other.hasMatch() && german[i] != english[i])
      QCOMPARE(german[i], MsgFormat("MSG0815", {other.captured(1).toStdString(), other.captured(2).toInt()}));
    renamed += english[i] != german[i];
  }
  QVERIFY(renamed >= 1);
  lang.SetLanguage("English");
  PostWindowMessage(&w, kMsgLanguageChanged);
  QTRY_COMPARE(texts(), english);
}

void ResultPageTest::headerClicksTurnTheOrder() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  scanLoadedCard(w);
  auto* tree = Find<CFileTreeUI>(&w, "TypeTree");
  tree->setCurrentItem(tree->nodeByName("NodePhoto")->child(0));
  CFileListModel* model = w.fileListModel();
  QVERIFY(model->rowCount() >= 2);
  QHeaderView* header = Find<QTreeView>(&w, "FileList")->header();
  auto sizes = [&] {
    std::vector<uint64_t> out;
    for (uint32_t r : model->rows()) out.push_back(w.results().row(r).fileSize);
    return out;
  };
  auto click = [&](int column) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2));
  };
  // The selected file stays selected through every sort (the pane goes on showing the file
  // it names, never another one that moved into its place).
  auto* files = Find<QTreeView>(&w, "FileList");
  // (The smallest file: the sorts by size move it to the end and to the front.)
  const std::vector<uint64_t> before = sizes();
  const int smallest =
      static_cast<int>(std::min_element(before.begin(), before.end()) - before.begin());
  files->setCurrentIndex(model->index(smallest, CFileListModel::kName));
  const uint32_t selected = model->rows()[static_cast<size_t>(smallest)];
  auto selectedStays = [&] {
    return files->currentIndex().isValid() &&
           model->rows()[static_cast<size_t>(files->currentIndex().row())] == selected;
  };
  // Size: the largest first, then the smallest first.
  click(CFileListModel::kSize);
  std::vector<uint64_t> s = sizes();
  QVERIFY(std::is_sorted(s.rbegin(), s.rend()));
  QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
  QVERIFY(selectedStays());
  click(CFileListModel::kSize);
  s = sizes();
  QVERIFY(std::is_sorted(s.begin(), s.end()));
  QVERIFY(selectedStays());
  // Name: A to Z first, then Z to A.
  click(CFileListModel::kName);
  QCOMPARE(header->sortIndicatorSection(), int(CFileListModel::kName));
  QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
  click(CFileListModel::kName);
  QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
  QVERIFY(selectedStays());
  // The check-box column does not sort.
  click(CFileListModel::kCheck);
  QCOMPARE(header->sortIndicatorSection(), int(CFileListModel::kName));
}

void ResultPageTest::checkingCategoriesAndRows() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  scanLoadedCard(w);
  auto* tree = Find<CFileTreeUI>(&w, "TypeTree");
  auto* info = Find<QLabel>(&w, "SelectedFileInfo");
  QTreeWidgetItem* photo = tree->nodeByName("NodePhoto");
  size_t photos = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < w.results().size(); ++i)
    if (w.results().row(i).category == Category::kPhoto) ++photos, bytes += w.results().row(i).fileSize;
  QVERIFY(photos >= 2);
  // A category checks every file of its types.
  tree->setChecked(photo, true);
  QCOMPARE(w.checkedFiles().count(), photos);
  QCOMPARE(w.checkedFiles().bytes(), bytes);
  QCOMPARE(info->text(),
           MsgFormat("MSG0804", {SizeText(bytes).toStdString(), static_cast<int>(photos)}));
  QVERIFY(Find<QAbstractButton>(&w, "BtnRecover")->isEnabled());
  // Another type and back: the checks stay; the list and its header box show them.
  QTreeWidgetItem* typeRow = photo->child(0);
  tree->setCurrentItem(tree->nodeByName("NodeOffice")->child(0));
  QCOMPARE(w.checkedFiles().count(), photos);
  tree->setCurrentItem(typeRow);
  CFileListModel* model = w.fileListModel();
  auto* box = Find<QCheckBox>(&w, "ChkAllListSel");
  QVERIFY(box->isChecked());
  for (int r = 0; r < model->rowCount(); ++r)
    QCOMPARE(model->index(r, CFileListModel::kCheck).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
  // One row cleared by its box: the type row and its category turn half-checked.
  QVERIFY(model->rowCount() >= 2);
  QVERIFY(model->setData(model->index(0, CFileListModel::kCheck), Qt::Unchecked, Qt::CheckStateRole));
  QCOMPARE(w.checkedFiles().count(), photos - 1);
  QCOMPARE(typeRow->checkState(0), Qt::PartiallyChecked);
  QCOMPARE(photo->checkState(0), Qt::PartiallyChecked);
  QCOMPARE(box->checkState(), Qt::PartiallyChecked);  // the header box shows the half state
  // The header box checks the whole list again.
  box->click();
  QCOMPARE(w.checkedFiles().count(), photos);
  QCOMPARE(typeRow->checkState(0), Qt::Checked);
  // Clearing the category leaves one text of the summary for nothing, one for one file.
  tree->setChecked(photo, false);
  QCOMPARE(info->text(), Msg("MSG0803"));
  QVERIFY(!Find<QAbstractButton>(&w, "BtnRecover")->isEnabled());
  QVERIFY(model->setData(model->index(0, CFileListModel::kCheck), Qt::Checked, Qt::CheckStateRole));
  QCOMPARE(
      info->text(),
      MsgFormat("MSG0814", {SizeText(w.results().row(model->setRow(0)).fileSize).toStdString()}));
  // The folder view shows the same checks.
  w.showResultView(CMainWnd::kFolderView);
  QCOMPARE(w.checkedFiles().count(), size_t{1});
  int partly = 0;
  for (QTreeWidgetItemIterator it(Find<CFileTreeUI>(&w, "FolderTree")); *it; ++it)
    partly += (*it)->checkState(0) != Qt::Unchecked;
  QVERIFY(partly >= 1);
}

void ResultPageTest::recoveringByTypeAndByFolder() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  scanLoadedCard(w);
  QTemporaryDir byType, byFolder;
  const QByteArray holiday = ReadAll(originals_ + "/DCIM/holiday.png"), notes = ReadAll(originals_ + "/notes.txt");
  QVERIFY(!holiday.isEmpty() && !notes.isEmpty());

  // By type: the checked files into their category folders, byte for byte.
  auto* tree = Find<CFileTreeUI>(&w, "TypeTree");
  tree->setChecked(tree->nodeByName("NodePhoto"), true);
  tree->setChecked(tree->nodeByName("NodeOffice"), true);
  w.setDialogs({[&](QWidget*, const QString& title) {
                  return title == Msg("MSG0806") ? byType.path() + "/" : QString();
                }, {}, {}});
  int done = 0;
  RecoverySummary summary;
  connect(&w, &CMainWnd::recoveryDone, this, [&](const RecoverySummary& s) {
    summary = s;
    ++done;
  });
  FinishRecoveryWhenDone(&w);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnRecover"));
  QCOMPARE(done, 1);
  QCOMPARE(summary.done, static_cast<uint32_t>(w.checkedFiles().count()));
  QCOMPARE(summary.failed, 0u);
  const QString picture = FindEnding(byType.path(), "oliday.png"), text = FindEnding(byType.path(), "otes.txt");
  QVERIFY2(picture.startsWith("photo/") && text.startsWith("document/"), qPrintable(picture + " " + text));
  QCOMPARE(ReadAll(byType.filePath(picture)), holiday);
  QCOMPARE(ReadAll(byType.filePath(text)), notes);
  QVERIFY2(answers.texts.isEmpty(), qPrintable(answers.texts.join("; ")));  // an image: no same-device question

  // By folder: only the card's folder, kept as a folder.
  tree->setChecked(tree->nodeByName("NodePhoto"), false);
  tree->setChecked(tree->nodeByName("NodeOffice"), false);
  QCOMPARE(w.checkedFiles().count(), size_t{0});
  w.showResultView(CMainWnd::kFolderView);
  auto* folders = Find<CFileTreeUI>(&w, "FolderTree");
  QTreeWidgetItem* dcim = nullptr;
  for (QTreeWidgetItemIterator it(folders); *it; ++it)
    if ((*it)->text(0).compare("DCIM", Qt::CaseInsensitive) == 0) dcim = *it;
  QVERIFY(dcim);
  folders->setChecked(dcim, true);
  QVERIFY(w.checkedFiles().count() >= 2);  // the picture there and the deleted one
  w.setDialogs({[&](QWidget*, const QString&) { return byFolder.path(); }, {}, {}});
  FinishRecoveryWhenDone(&w);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnRecover"));
  QCOMPARE(done, 2);
  const QString kept = FindEnding(byFolder.path(), "oliday.png");
  QVERIFY2(kept.toUpper().startsWith("DCIM/") && kept.count('/') == 1, qPrintable(kept));
  QCOMPARE(ReadAll(byFolder.filePath(kept)), holiday);
  QVERIFY(FindEnding(byFolder.path(), "otes.txt").isEmpty() && !QFile::exists(byFolder.filePath("photo")));
  // Cancelling the folder dialog starts nothing.
  w.setDialogs({[](QWidget*, const QString&) { return QString(); }, {}, {}});
  Find<QAbstractButton>(&w, "BtnRecover")->click();
  QCOMPARE(done, 2);
}

void ResultPageTest::folderNamesStayInsideTheDestination_data() {
  QTest::addColumn<QString>("folders");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("expected");
  QTest::newRow("plain") << "DCIM/100CANON/" << "a.jpg" << "/d/DCIM/100CANON/a.jpg";
  QTest::newRow("climbing") << "../../etc/" << "passwd" << "/d/_../_../etc/passwd";
  QTest::newRow("dot") << "./x/" << ".." << "/d/_./x/_..";
  QTest::newRow("backslash and control") << "a\\b/c\x01/" << "n" << "/d/a_b/c_/n";
  QTest::newRow("no folder") << "" << "loose.bin" << "/d/loose.bin";
}

void ResultPageTest::folderNamesStayInsideTheDestination() {
  QFETCH(QString, folders);
  QFETCH(QString, name);
  QFETCH(QString, expected);
  FoundFile f{};
  std::snprintf(f.name, sizeof f.name, "%s", name.toStdString().c_str());
  QCOMPARE(Qs(FolderKeepingPathFor("/d/", folders.toStdString(), f)), expected);
}

void ResultPageTest::imageDestinationRefusals_data() {
  QTest::addColumn<QString>("fs");
  QTest::addColumn<bool>("freeKnown");
  QTest::addColumn<qulonglong>("freeBytes");
  QTest::addColumn<bool>("sameDisk");
  QTest::addColumn<qulonglong>("imageBytes");
  QTest::addColumn<int>("refusal");
  const qulonglong G = 1ull << 30, lots = 100 * G;
  // A FAT32 file holds at most 4 GiB - 1 byte: exactly 4 GiB does not fit.
  QTest::newRow("FAT32 4 GiB - 1") << "FAT32" << true << lots << false << 4 * G - 1 << int(ImageRefusal::kNone);
  QTest::newRow("FAT32 4 GiB") << "FAT32" << true << lots << false << 4 * G << int(ImageRefusal::kFat32TooLarge);
  QTest::newRow("FAT32 3 GiB") << "FAT32" << true << lots << false << 3 * G << int(ImageRefusal::kNone);
  QTest::newRow("FAT16 2 GiB") << "FAT16" << true << lots << false << 2 * G << int(ImageRefusal::kNone);
  QTest::newRow("FAT16 2 GiB + 1") << "FAT16" << true << lots << false << 2 * G + 1 << int(ImageRefusal::kFatTooLarge);
  QTest::newRow("exFAT 5 GiB") << "exFAT" << true << lots << false << 5 * G << int(ImageRefusal::kNone);
  QTest::newRow("free equals size") << "ext4" << true << 10 * G << false << 10 * G << int(ImageRefusal::kNoSpace);
  QTest::newRow("free one more") << "ext4" << true << 10 * G + 1 << false << 10 * G << int(ImageRefusal::kNone);
  QTest::newRow("free unknown") << "ext4" << false << 0ull << false << 10 * G << int(ImageRefusal::kNone);
  // The source's own disk comes first, before size and space.
  QTest::newRow("source disk") << "FAT32" << true << 0ull << true << 5 * G << int(ImageRefusal::kSourceDevice);
}

void ResultPageTest::imageDestinationRefusals() {
  QFETCH(QString, fs);
  QFETCH(bool, freeKnown);
  QFETCH(qulonglong, freeBytes);
  QFETCH(bool, sameDisk);
  QFETCH(qulonglong, imageBytes);
  QFETCH(int, refusal);
  DestinationInfo d;
  d.disk = makedev(8, 0);
  d.fsName = fs.toStdString();
  d.freeKnown = freeKnown;
  d.freeBytes = freeBytes;
  QCOMPARE(int(CheckImageDestination(d, sameDisk ? makedev(8, 0) : makedev(8, 16), imageBytes)), refusal);
  const char* id = RefusalMessage(ImageRefusal(refusal));
  QCOMPARE(id == nullptr, refusal == int(ImageRefusal::kNone));
  // A real folder: its free space is read.
  QTemporaryDir dir;
  QVERIFY(DescribeDestination(dir.filePath("not/yet/there.img").toStdString()).freeKnown);
}

void ResultPageTest::sameDeviceIsTold() {
  // The disk that holds a real folder, as a block device node, if this system has one.
  QTemporaryDir dir;
  const DestinationInfo here = DescribeDestination(dir.path().toStdString());
  if (here.disk == 0) QSKIP("the temporary folder is on no block device here");
  QString node;
  QFile uevent(QString("/sys/dev/block/%1:%2/uevent").arg(major(here.disk)).arg(minor(here.disk)));
  if (uevent.open(QIODevice::ReadOnly))
    for (const QByteArray& line : uevent.readAll().split('\n'))
      if (line.startsWith("DEVNAME=")) node = "/dev/" + QString(line.mid(8));
  if (node.isEmpty() || !QFile::exists(node)) QSKIP("no device node for the temporary folder's disk");
  TargetEntry device, image;
  device.target.devicePath = device.target.diskDevicePath = node.toStdString();
  image.imagePath = dir.filePath("card.img").toStdString();  // an image file on that disk
  QVERIFY(OnScannedDevice(here, {&device}));
  QVERIFY(!OnScannedDevice(here, {&image}));
}

void ResultPageTest::destinationOnScannedCardAsked() {
  if (::geteuid() != 0 || QStandardPaths::findExecutable("losetup").isEmpty() ||
      QStandardPaths::findExecutable("mkfs.ext4").isEmpty() || !QFile::exists("/dev/loop-control"))
    QSKIP("needs root, loop devices and mkfs.ext4");
  // A card whose file system is mounted, with a picture on it: the scanned device holds the
  // folder the files would be written to.
  QTemporaryDir dir;
  const QString card = dir.filePath("ext.img");
  QFile(card).open(QIODevice::WriteOnly);
  QFile::resize(card, 8 << 20);
  if (QProcess::execute("mkfs.ext4", {"-q", "-F", card}) != 0) QSKIP("mkfs.ext4 failed");
  QProcess setup;
  setup.start("losetup", {"-f", "--show", card});
  if (!setup.waitForFinished(20000) || setup.exitCode() != 0) QSKIP("no free loop device");
  const QString loop = QString::fromUtf8(setup.readAllStandardOutput()).trimmed();
  struct Undo {
    QString loop, mount;
    ~Undo() {
      if (!mount.isEmpty()) QProcess::execute("umount", {mount});
      QProcess::execute("losetup", {"-d", loop});
    }
  } undo{loop, {}};
  const QString mnt = dir.filePath("mnt");
  QDir().mkpath(mnt);
  if (QProcess::execute("mount", {loop, mnt}) != 0) QSKIP("the card cannot be mounted here");
  undo.mount = mnt;
  QVERIFY(QFile::copy(originals_ + "/DCIM/holiday.png", mnt + "/holiday.png"));
  // The complete scan lists what lies in the free space only: a picture deleted from the card.
  QVERIFY(QFile::copy(originals_ + "/DCIM/holiday.png", mnt + "/deleted.png"));
  ::sync();
  QVERIFY(QFile::remove(mnt + "/deleted.png"));
  ::sync();
  FixtureSystem sys;
  sys.addDisk("sdv", loop, true, {});  // no partition table: the whole card is the volume
  {
    QFile size(Qs(sys.roots().sysfs) + "/block/sdv/size");
    QVERIFY(size.open(QIODevice::WriteOnly | QIODevice::Truncate));
    size.write(QByteArray::number((8 << 20) / 512));
  }
  CMainWnd w(sys.roots());
  w.show();
  w.setPreviewEnabled(false);
  BoxAnswerer answers("cancelbtn");
  Find<QAbstractButton>(&w, "BtnStart")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QVERIFY(list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() >= 1);
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
  QVERIFY(w.results().size() >= 1);
  auto* tree = Find<CFileTreeUI>(&w, "TypeTree");
  tree->setChecked(tree->nodeByName("NodePhoto"), true);
  answers.texts.clear();
  int done = 0;
  connect(&w, &CMainWnd::recoveryDone, this, [&] { ++done; });
  // A folder on the mounted card: asked first; Cancel writes nothing.
  w.setDialogs({[&](QWidget*, const QString&) { return mnt + "/rescued"; }, {}, {}});
  ClickAndWait(Find<QAbstractButton>(&w, "BtnRecover"));
  QCOMPARE(answers.texts, QStringList{Msg("MSG0805")});
  QCOMPARE(done, 0);
  QVERIFY(!QFile::exists(mnt + "/rescued"));
  // A folder elsewhere is not asked about.
  QTemporaryDir elsewhere;
  w.setDialogs({[&](QWidget*, const QString&) { return elsewhere.path(); }, {}, {}});
  FinishRecoveryWhenDone(&w);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnRecover"));
  QCOMPARE(answers.texts.size(), 1);
  QCOMPARE(done, 1);
}

void ResultPageTest::createImageWithoutRow() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  Find<QAbstractButton>(&w, "BtnCreateImageMode")->click();
  QVERIFY(w.imageMode());
  // Image mode: no scan, no result tab, the copy button and its option instead.
  QVERIFY(!Find(&w, "BtnScan")->isVisible() && !Find(&w, "TabRecover")->isVisible());
  QVERIFY(Find(&w, "BtnCreateImage")->isVisible() && Find(&w, "ChkSkipBad")->isVisible());
  QCOMPARE(Find<QLabel>(&w, "Txt1")->text(), Msg("MSG0212"));
  QCOMPARE(Find<QAbstractButton>(&w, "TabScan")->text(), Msg("MSG0211"));
  ClickAndWait(Find<QAbstractButton>(&w, "BtnCreateImage"));
  QCOMPARE(answers.texts, QStringList{Msg("MSG0216")});
  // Pointing at a mode button explains it; Start leaves image mode.
  Find<QAbstractButton>(&w, "BtnPrev")->click();
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(Find(&w, "BtnDeletedRecovery"), &enter);
  QCOMPARE(Find<QLabel>(&w, "TxtMainInfo")->text(), Msg("MSG0101"));
  QApplication::sendEvent(Find(&w, "BtnCreateImageMode"), &enter);
  QCOMPARE(Find<QLabel>(&w, "TxtMainInfo")->text(), Msg("MSG0104"));
  Find<QAbstractButton>(&w, "BtnStart")->click();
  QVERIFY(!w.imageMode());
  QVERIFY(Find(&w, "BtnScan")->isVisible());
}

void ResultPageTest::imageOfLoopDeviceScanned() {
  if (::geteuid() != 0 || QStandardPaths::findExecutable("losetup").isEmpty() || !QFile::exists("/dev/loop-control"))
    QSKIP("needs root and loop devices");
  QProcess setup;
  setup.start("losetup", {"-f", "--show", "-r", card_});
  if (!setup.waitForFinished(20000) || setup.exitCode() != 0) QSKIP("no free loop device");
  const QString loop = QString::fromUtf8(setup.readAllStandardOutput()).trimmed();
  struct Detach {
    QString dev;
    ~Detach() { QProcess::execute("losetup", {"-d", dev}); }
  } detach{loop};
  FixtureSystem sys;
  sys.addDisk("sdw", loop, true, {{2048, 14336}});
  {  // A link to a block device has no file size: the disk's size as the kernel gives it.
    QFile size(Qs(sys.roots().sysfs) + "/block/sdw/size");
    QVERIFY(size.open(QIODevice::WriteOnly | QIODevice::Truncate));
    size.write(QByteArray::number(QFileInfo(card_).size() / 512));
  }
  CMainWnd w(sys.roots());
  w.show();
  w.setPreviewEnabled(false);
  QTemporaryDir dir;
  const QString image = dir.filePath("copy");
  int asked = 0;
  w.setDialogs({{}, {}, [&](QWidget*, const QString&, const QString& proposed, const QString& filter) {
                  ++asked;
                  return proposed.endsWith(".img") && filter.contains("*.img") ? image : QString();
                }});
  BoxAnswerer answers;  // "Scan the image now?" → OK
  Find<QAbstractButton>(&w, "BtnCreateImageMode")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QVERIFY(list->topLevelItemCount() == 1 && list->topLevelItem(0)->childCount() >= 1);
  list->setCurrentItem(list->topLevelItem(0)->child(0));
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnCreateImage"), 120000);
  QCOMPARE(asked, 1);
  QCOMPARE(answers.texts, QStringList{Msg("MSG0214")});
  // The copy holds the partition's sectors; the image ending was added.
  const QByteArray copy = ReadAll(image + ".img");
  QCOMPARE(copy, ReadAll(card_).mid(2048 * 512, 14336 * 512));
  // Then it was scanned like a card.
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
  QVERIFY(!w.imageMode());
  QVERIFY(w.results().size() >= 3);
}

KESTRUNE_QTEST_MAIN(ResultPageTest)
#include "result_page_test.moc"
