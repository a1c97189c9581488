// SPDX-License-Identifier: GPL-3.0-or-later
// The main window driven by control name over fixture disks whose nodes are real-tool card
// images: start page → disk page → scan → collected results, cancelling, the resume question,
// keys, hot-plug and the language switch.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QUrl>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTextStream>

#include <unistd.h>

#include "app_test_support.h"
#include "app/app_settings.h"
#include "lang/language_manager.h"
#include "ui/assist_menu.h"
#include "ui/desktop_services.h"
#include "ui/device_monitor.h"
#include "ui/disk_list_ui.h"
#include "ui/file_tree_ui.h"
#include "ui/main_wnd.h"
#include "ui/process_wnds.h"
#include "ui/texts.h"
#include "ui/window_messages.h"

using namespace kestrune;
using test::BoxAnswerer;
using test::Find;
using test::FixtureSystem;

namespace {

// With child left at -1 this is the disk's own row; Row(list, 1, 0) is the first row under the
// second disk. A disk index out of range gives null instead of being dereferenced.
QTreeWidgetItem* Row(CDiskListUI* list, int disk, int child = -1) {
  QTreeWidgetItem* d = list->topLevelItem(disk);
  return child < 0 || !d ? d : d->child(child);
}

// The whole records of what the window found.
std::vector<FoundFile> Records(const CMainWnd& w) {
  std::vector<FoundFile> out;
  // record() returns 0 on success; a record that cannot be read is left out, so the vector can be
  // shorter than results().size().
  for (size_t i = 0; i < w.results().size(); ++i)
    if (FoundFile f; w.results().record(i, f) == 0) out.push_back(f);
  return out;
}

// Clicks a button from the event loop (the click may open a modal window) and waits until the
// window it opened has gone.
void ClickAndWait(QAbstractButton* b) {
  // click() does not return while a modal window it opened is still running its own event loop, so
  // done turns true only after that window has ended. The wait below spins the event loop, which
  // is what lets the timer fire at all.
  bool done = false;
  QTimer::singleShot(0, b, [b, &done] {
    b->click();
    done = true;
  });
  QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void startPageCategories();
  void diskPageListsRemovableDisks();
  void scanToCollectedResults();
  void cancelAnsweredNoThenOk();
  void scanWithoutPartition();
  void keysNeverCloseTheWindow();
  void hotPlug();
  void removalDuringScan_data();
  void removalDuringScan();
  void realKernelEvents();
  void assistMenuPages();
  void languageSwitch();
  void recoveryWindow();
  void everyControlHasANameAndTheWindowsTheirSizes();
  void deepScanOfALoopDevice();

 private:
  // card_ is needed by the whole class, while big_ may be empty and the tests that scan it skip
  // themselves.
  QString card_, big_;
};

// Qt Test calls init() before each test function, and a skip here skips the function that would
// follow.
void MainWindowTest::init() {
  card_ = test::FixturePath("app_card.img");
  big_ = test::FixturePath("app_big.img");
  if (card_.isEmpty()) QSKIP("fixture app_card.img not made (make_app_fixtures.sh)");
}

void MainWindowTest::startPageCategories() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  w.show();
  QCOMPARE(w.currentPage(), CMainWnd::kStartPage);
  QVERIFY(!Find(&w, "ToolBar2")->isVisible());
  QVERIFY(!Find(&w, "ToolBar3")->isVisible());
  auto* start = Find<QAbstractButton>(&w, "BtnStart");
  auto* all = Find<QCheckBox>(&w, "ChkRecoverAll");
  QCOMPARE(start->text(), Msg("MSG1219"));
  QCOMPARE(Find<QAbstractButton>(&w, "ChkVideo")->text(), Msg("MSG1224"));
  QVERIFY(start->isEnabled());
  QVERIFY(w.selectedTypes().count("jpg"));
  // selectedTypes() holds one entry per extension, so "rm", which both audio and video offer, can
  // point to only one option; the page two parents above it shows which section that is.
  QCOMPARE(w.selectedTypes().at("rm")->parentWidget()->parentWidget()->objectName(),
           QString("FileTypeVideo"));  // the option added last wins

  const char* boxes[] = {"ChkPhoto", "ChkMusic", "ChkVideo", "ChkOffice", "ChkArchive", "ChkOther"};
  // All categories start ticked, so this click takes photos away: the box for all turns partial,
  // "jpg" goes and "mp3" stays.
  Find<QAbstractButton>(&w, "ChkPhoto")->click();
  QCOMPARE(all->checkState(), Qt::PartiallyChecked);
  QVERIFY(!w.selectedTypes().count("jpg"));
  QVERIFY(w.selectedTypes().count("mp3"));
  // Only boxes still ticked are clicked. ChkPhoto is already off, and clicking it again would turn
  // it back on.
  for (const char* b : boxes)
    if (Find<QCheckBox>(&w, b)->isChecked()) Find<QAbstractButton>(&w, b)->click();
  QCOMPARE(all->checkState(), Qt::Unchecked);
  QVERIFY(!start->isEnabled());
  QVERIFY(w.selectedTypes().empty());
  // From the unticked state one click must tick all six categories and enable the start button
  // again.
  all->click();
  for (const char* b : boxes) QVERIFY(Find<QCheckBox>(&w, b)->isChecked());
  QVERIFY(start->isEnabled());
  QVERIFY(w.selectedTypes().count("other"));
  QVERIFY(w.extensionPattern().find("*.jpg") != std::string::npos);
  // Music only: removing "rm" from the audio section removes it for video too.
  Find<QAbstractButton>(&w, "ChkMusic")->click();
  QVERIFY(!w.selectedTypes().count("rm"));
}

void MainWindowTest::diskPageListsRemovableDisks() {
  FixtureSystem sys;
  sys.addDisk("sdx", card_, false, {{2048, 14336}});  // a fixed disk: left out
  sys.addDisk("sdy", card_, true, {{2048, 14336}});
  CMainWnd w(sys.roots());
  w.show();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  // Both disks use the same image and layout and differ in the removable flag, so a count of one
  // shows that the flag decides.
  QCOMPARE(list->topLevelItemCount(), 1);
  QTreeWidgetItem* disk = Row(list, 0);
  QVERIFY(disk->text(0).startsWith(Msg("MSG0202")));
  QVERIFY(disk->childCount() >= 1);  // the partition (and the gap after it, if any)
  QCOMPARE(disk->child(0)->text(CDiskListUI::kFileSystem), QString("FAT16"));
  QVERIFY(disk->child(0)->text(0).contains("KESTCARD"));

  Find<QAbstractButton>(&w, "BtnStart")->click();
  QCOMPARE(w.currentPage(), CMainWnd::kDiskPage);
  QVERIFY(Find(&w, "ToolBar2")->isVisible());
  QCOMPARE(Find<QLabel>(&w, "Txt1")->text(), Msg("MSG0501"));
  QCOMPARE(Find<QAbstractButton>(&w, "TabScan")->text(), Msg("MSG0503"));
  QCOMPARE(list->currentItem(), disk->child(0));  // the default row: first removable partition
  QVERIFY(Find<QLabel>(&w, "Label3")->text().contains("FAT16"));
  QVERIFY(Find<QLabel>(&w, "Label2")->text().contains("KESTCARD"));
  QVERIFY(Find<QLabel>(&w, "Label4")->text().startsWith(Msg("MSG0206")));

  // A double click on the disk row folds it and scans nothing.
  emit list->itemDoubleClick(disk);
  // The signal is emitted directly, so no mouse position is involved. The first emission folds the
  // row and the second opens it again, with no scan started by either.
  QVERIFY(!disk->isExpanded());
  emit list->itemDoubleClick(disk);
  QVERIFY(disk->isExpanded());
  QVERIFY(!w.scanning());

  Find<QAbstractButton>(&w, "BtnPrev")->click();
  QCOMPARE(w.currentPage(), CMainWnd::kStartPage);
}

void MainWindowTest::scanToCollectedResults() {
  FixtureSystem sys;
  sys.addDisk("sdy", card_, true, {{2048, 14336}});
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  Find<QAbstractButton>(&w, "BtnStart")->click();
  // The spy has to exist before the click, because the results may be shown before ClickAndWait
  // returns.
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 30000);
  // An empty list means that no message box came up on the way, neither a resume question nor an
  // error.
  QVERIFY2(answers.texts.isEmpty(), qPrintable(answers.texts.join("; ")));
  QCOMPARE(w.currentPage(), CMainWnd::kResultPage);
  QVERIFY(Find<QAbstractButton>(&w, "TabRecover")->isEnabled());
  QVERIFY(Find(&w, "BtnRecover")->isVisible());
  QVERIFY(!Find(&w, "BtnScan")->isVisible());
  // The deleted picture is among what was found.
  bool picture = false;
  for (const FoundFile& f : Records(w)) picture = picture || RecordName(f).find("each.png") != std::string::npos;
  QVERIFY(picture);
  QCOMPARE(Find<QLabel>(&w, "Txt1")->text(), Msg("MSG0801"));
  QVERIFY(Find<QLabel>(&w, "Txt2")->text().contains(QString::number(w.results().size())));
  auto* tree = Find<CFileTreeUI>(&w, "TypeTree");
  QTreeWidgetItem* photo = tree->nodeByName("NodePhoto");
  QVERIFY(photo && photo->childCount() >= 1);
  // Selecting a type node is what fills the file list, so the model is looked at only after this.
  tree->setCurrentItem(photo->child(0));
  QVERIFY(w.fileListModel()->rowCount() >= 1);
  // Back leads to the disk page.
  Find<QAbstractButton>(&w, "BtnPrev")->click();
  QCOMPARE(w.currentPage(), CMainWnd::kDiskPage);
}

void MainWindowTest::cancelAnsweredNoThenOk() {
  if (big_.isEmpty()) QSKIP("fixture app_big.img not made");
  FixtureSystem sys;
  sys.addDisk("sdw", big_, true, {{2048, 2095104}});
  CMainWnd w(sys.roots());
  w.show();
  Find<QAbstractButton>(&w, "BtnStart")->click();

  // First scan: Stop answered No (the scan goes on to its end), Escape ignored.
  {
    BoxAnswerer answers("cancelbtn");
    // The scan window may be deleted while the probe still ticks; the QPointer then turns null
    // instead of dangling.
    QPointer<CScanProcessWnd> window;
    int reportsAfterNo = 0;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&] {
      // The window is caught once and kept, because while the Stop question is open the active
      // modal widget is the message box, for which the cast gives null.
      if (!window) window = qobject_cast<CScanProcessWnd*>(QApplication::activeModalWidget());
      // Until the question has been answered the probe goes on to press keys and buttons.
      // Afterwards it only counts the ticks on which the scan window is there with progress above
      // zero, so the number is of ticks, not of distinct reports.
      if (!window || !window->isVisible() || answers.texts.size() > 0) {
        if (window && answers.texts.size() == 1 && window->lastReport().percent > 0) ++reportsAfterNo;
        return;
      }
      QTest::keyClick(window, Qt::Key_Escape);  // does nothing
      // The asking() check keeps a later tick from pressing Stop again while the question is
      // already on the screen.
      if (window->isVisible() && window->workerRunning() && !window->asking())
        Find<QAbstractButton>(window, "cancelbtn")->click();
    });
    probe.start(5);
    QSignalSpy shown(&w, &CMainWnd::resultsShown);
    ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
    // value(0) gives an empty string if no question was asked, so the comparison fails cleanly
    // where an index would assert.
    QCOMPARE(answers.texts.value(0), Msg("MSG0709"));
    QCOMPARE(answers.texts.size(), 1);
    QVERIFY(reportsAfterNo > 0);  // progress went on after the answer
  }

  // Second scan: Stop answered OK ends it early; what it found is still collected. (The scan
  // layer keeps the finished job of the first scan, so a resume question may come first; it
  // is answered No, a fresh scan.)
  Find<QAbstractButton>(&w, "TabScan")->click();
  {
    BoxAnswerer answers("okbtn");
    // Two different boxes can appear here and need opposite answers: the resume question gets
    // cancelbtn, and any other box, the Stop question among them, gets okbtn.
    answers.answerFor(Msg("MSG1206"), "cancelbtn");
    QPointer<CScanProcessWnd> window;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&] {
      if (!window) window = qobject_cast<CScanProcessWnd*>(QApplication::activeModalWidget());
      // Stop is pressed only above 10 percent, so that the scan is well under way. The recorded
      // texts are searched for the Stop question itself, since a resume question may already be in
      // the list and a plain count would mislead.
      if (window && window->isVisible() && window->workerRunning() && !window->asking() &&
          !answers.texts.contains(Msg("MSG0709")) && window->lastReport().percent > 10)
        Find<QAbstractButton>(window, "cancelbtn")->click();
    });
    probe.start(5);
    QSignalSpy shown(&w, &CMainWnd::resultsShown);
    ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
    // filter() picks out the Stop question, which must have come exactly once whether or not the
    // resume question came before it.
    QCOMPARE(answers.texts.filter(Msg("MSG0709")).size(), 1);
    QVERIFY(window.isNull() || !window->isVisible());
    QCOMPARE(w.currentPage(), CMainWnd::kResultPage);
  }

  // Third scan: the cancelled one left its job: the resume question comes before the scan.
  Find<QAbstractButton>(&w, "TabScan")->click();
  {
    BoxAnswerer answers("okbtn");
    QSignalSpy shown(&w, &CMainWnd::resultsShown);
    ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
    // The exact list also proves that nothing else was asked. This step depends on the job the
    // second scan left behind, so the three scans must keep their order.
    QCOMPARE(answers.texts, QStringList{Msg("MSG1206")});
  }
}

// A read-only loop device over an image while the object lives (empty when none can be made).
class LoopDevice {
 public:
  explicit LoopDevice(const QString& image) {
    if (::geteuid() != 0) return;
    QProcess p;
    p.start("losetup", {"-f", "--show", "-r", image});
    if (p.waitForFinished(10000) && p.exitCode() == 0)
      path_ = QString(p.readAllStandardOutput()).trimmed();
  }
  ~LoopDevice() {
    if (!path_.isEmpty()) QProcess::execute("losetup", {"-d", path_});
  }
  const QString& path() const { return path_; }

 private:
  QString path_;
};

// The Deep Scan of a card as the kernel serves it (a read-only loop device, not a page-cached
// image file), with the threads of a 16-processor machine: it ends with what the card holds,
// and Stop during the scan of a large one ends it at once.
void MainWindowTest::deepScanOfALoopDevice() {
  if (big_.isEmpty()) QSKIP("fixture app_big.img not made");
  LoopDevice card(card_), big(big_);
  if (card.path().isEmpty() || big.path().isEmpty()) QSKIP("no loop device here (needs root)");
  qputenv("KESTRUNE_PROCESSORS", "16");
  struct Unset {
    ~Unset() { qunsetenv("KESTRUNE_PROCESSORS"); }
  } unset;
  FixtureSystem sys;
  sys.addDisk("sdv", card.path(), true, {{2048, 14336}}, QFileInfo(card_).size());
  sys.addDisk("sdu", big.path(), true, {{2048, 2095104}}, QFileInfo(big_).size());
  CMainWnd w(sys.roots());
  w.show();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  Find<QAbstractButton>(&w, "BtnDeepRecovery")->click();
  QCOMPARE(list->topLevelItemCount(), 2);
  // The partition rows: the small card's is labelled KESTCARD.
  auto rowOf = [&](bool small) -> QTreeWidgetItem* {
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (QTreeWidgetItem* p = Row(list, i, 0); p && p->text(0).contains("KESTCARD") == small)
        return p;
    return nullptr;
  };
  QVERIFY(rowOf(true) && rowOf(false) && rowOf(true) != rowOf(false));
  {
    BoxAnswerer answers;
    answers.answerFor(Msg("MSG1206"), "cancelbtn");  // a fresh scan
    list->setCurrentItem(rowOf(true));
    QSignalSpy shown(&w, &CMainWnd::resultsShown);
    ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
    bool picture = false;
    for (const FoundFile& f : Records(w))
      picture = picture || RecordName(f).find("each.png") != std::string::npos;
    QVERIFY(picture);
  }
  Find<QAbstractButton>(&w, "TabScan")->click();
  {
    BoxAnswerer answers("okbtn");
    answers.answerFor(Msg("MSG1206"), "cancelbtn");
    QPointer<CScanProcessWnd> window;
    QElapsedTimer sinceStop;
    qint64 stopTook = -1;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&] {
      if (!window) window = qobject_cast<CScanProcessWnd*>(QApplication::activeModalWidget());
      if (window && window->isVisible() && window->workerRunning() && !window->asking() &&
          !sinceStop.isValid() && window->lastReport().percent > 10) {
        sinceStop.start();
        Find<QAbstractButton>(window, "cancelbtn")->click();
      }
      if (sinceStop.isValid() && stopTook < 0 && (!window || !window->workerRunning()))
        stopTook = sinceStop.elapsed();
    });
    probe.start(5);
    list->setCurrentItem(rowOf(false));
    QSignalSpy shown(&w, &CMainWnd::resultsShown);
    ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
    QVERIFY(sinceStop.isValid());
    QCOMPARE(answers.texts.filter(Msg("MSG0709")).size(), 1);
    QVERIFY2(stopTook >= 0 && stopTook < 1000, qPrintable(QString::number(stopTook)));
  }
}

void MainWindowTest::scanWithoutPartition() {
  FixtureSystem sys;  // no disks at all
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  Find<QAbstractButton>(&w, "BtnStart")->click();
  QCOMPARE(Find<CDiskListUI>(&w, "DiskList")->topLevelItemCount(), 0);
  // The message box is modal, so the click returns only because the answerer closes it.
  ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
  QCOMPARE(answers.texts, QStringList{Msg("MSG0505")});
  QCOMPARE(answers.titles, QStringList{Msg("MSG0403")});  // an Information box
}

void MainWindowTest::keysNeverCloseTheWindow() {
  FixtureSystem sys;
  sys.addDisk("sdy", card_, true, {{2048, 14336}});
  CMainWnd w(sys.roots());
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  // In a plain QDialog Escape rejects the dialog, and Return or Enter press its default button;
  // none of them may do away with this window.
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(&w, key);
    QVERIFY(w.isVisible());
  }
  Find<QAbstractButton>(&w, "BtnStart")->click();
  QTest::keyClick(Find(&w, "DiskList"), Qt::Key_Escape);
  QVERIFY(w.isVisible());
  QCOMPARE(w.currentPage(), CMainWnd::kDiskPage);
  // Tab order reaches the bottom bar's buttons from the list.
  QWidget* from = Find(&w, "DiskList");
  bool reachesScan = false;
  // The focus chain is a ring, so the walk ends when it comes back to the list, or at null.
  for (QWidget* next = from->nextInFocusChain(); next && next != from; next = next->nextInFocusChain())
    reachesScan = reachesScan || next->objectName() == "BtnScan";
  QVERIFY(reachesScan);
}

void MainWindowTest::hotPlug() {
  FixtureSystem sys;
  sys.addDisk("sdy", card_, true, {{2048, 14336}});
  CMainWnd w(sys.roots());
  // A short interval lets the arrival and removal timers run out well within the waits below.
  w.setDeviceTimerInterval(50);
  w.deviceMonitor()->stop();  // only the events fed below, not a loop device of another test
  w.show();
  Find<QAbstractButton>(&w, "BtnStart")->click();
  auto* list = Find<CDiskListUI>(&w, "DiskList");
  QCOMPARE(list->topLevelItemCount(), 1);
  QSignalSpy changed(&w, &CMainWnd::diskListChanged);

  sys.addDisk("sdv", card_, true, {{2048, 14336}});
  // The disk is added to the fixture before the event is delivered, because the event carries just
  // an action and a name, and the list has to find the disk when it is read again.
  w.deviceMonitor()->deliver("add", "sdv");
  // No event loop has run since the delivery, so the timer must still be pending here; the list
  // changes only once it has fired.
  QVERIFY(w.deviceTimer(CMainWnd::kArrivalTimer)->isActive());
  QTRY_COMPARE(list->topLevelItemCount(), 2);
  QCOMPARE(list->currentItem(), Row(list, 1, 0));  // the new card's partition is selected
  QVERIFY(!w.deviceTimer(CMainWnd::kArrivalTimer)->isActive());

  sys.removeDisk("sdv");
  w.deviceMonitor()->deliver("remove", "sdv");
  QTRY_COMPARE(list->topLevelItemCount(), 1);

  // A medium change (a card into a reader) looks at both.
  sys.addDisk("sdu", card_, true, {{2048, 14336}});
  w.deviceMonitor()->deliver("change", "sdu");
  QTRY_COMPARE(list->topLevelItemCount(), 2);
  w.deviceMonitor()->deliver("bind", "sdu");  // not a change of the list
  QVERIFY(!w.deviceTimer(CMainWnd::kArrivalTimer)->isActive());
  QVERIFY(!w.deviceTimer(CMainWnd::kRemovalTimer)->isActive());
  // One change each for the add, the remove and the medium change makes at least three.
  QVERIFY(changed.count() >= 3);
}

// Qt Test runs removalDuringScan once for each row, with the row's action fetched by column name.
void MainWindowTest::removalDuringScan_data() {
  QTest::addColumn<QString>("action");
  QTest::newRow("removed") << "remove";
  QTest::newRow("medium changed") << "change";  // looks for new disks too
}

void MainWindowTest::removalDuringScan() {
  // The scanned card goes away while its scan runs: its rows and entries (and the engine the
  // worker uses) stay until the scan window has ended, then go.
  QFETCH(QString, action);
  if (big_.isEmpty()) QSKIP("fixture app_big.img not made");
  FixtureSystem sys;
  sys.addDisk("sdt", big_, true, {{2048, 2095104}});
  CMainWnd w(sys.roots());
  // With 1 ms the list would be refreshed almost at once, in the middle of the scan, if nothing
  // held it back.
  w.setDeviceTimerInterval(1);
  w.deviceMonitor()->stop();
  w.show();
  Find<QAbstractButton>(&w, "BtnStart")->click();
  BoxAnswerer answers;
  bool pulled = false, listedDuring = false;
  QTimer probe;
  connect(&probe, &QTimer::timeout, [&] {
    auto* scan = qobject_cast<CScanProcessWnd*>(QApplication::activeModalWidget());
    // Below 5 percent the probe waits, so the card is pulled while the worker is really scanning.
    // The pulled flag makes it happen once.
    if (!scan || pulled || scan->lastReport().percent < 5) return;
    pulled = true;
    sys.removeDisk("sdt");
    w.deviceMonitor()->deliver(action, "sdt");
    // 50 ms is many times the 1 ms device timer, so a refresh that was not held back would have
    // emptied the entries by now.
    QTimer::singleShot(50, &w, [&] { listedDuring = !w.entries().empty(); });
  });
  probe.start(2);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
  // Fails if the scan ended before the probe could act, in which case the checks after it would
  // prove nothing.
  QVERIFY(pulled);
  QVERIFY(listedDuring);
  // The postponed removal is carried out some time after the scan window closes, hence the wait.
  QTRY_VERIFY_WITH_TIMEOUT(w.entries().empty(), 30000);
  QCOMPARE(Find<CDiskListUI>(&w, "DiskList")->topLevelItemCount(), 0);
}

void MainWindowTest::realKernelEvents() {
  // A loop device set up while the monitor listens: the kernel's uevent reaches it (no udev
  // daemon needed).
  if (::geteuid() != 0 || !QFile::exists("/dev/loop-control")) QSKIP("loop devices need root and /dev/loop-control");
  CDeviceMonitor monitor;
  if (!monitor.start()) QSKIP("the kernel refused a uevent socket here");
  // Both spies are set up before losetup runs, so an early event is not missed.
  QSignalSpy changed(&monitor, &CDeviceMonitor::deviceChanged);
  QSignalSpy arrived(&monitor, &CDeviceMonitor::deviceArrived);
  QProcess losetup;
  // The image is attached read-only to the first free loop device and its partitions are scanned;
  // --show prints the device name, which is needed to detach it later.
  losetup.start("losetup", {"-r", "-f", "--show", "-P", card_});
  QVERIFY(losetup.waitForFinished(10000));
  const QString device = QString::fromUtf8(losetup.readAllStandardOutput()).trimmed();
  if (losetup.exitCode() != 0 || !device.startsWith("/dev/loop")) QSKIP("losetup failed");
  // The event may be reported as a change or as an arrival, so the sum is tested and either one
  // will do.
  QTRY_VERIFY_WITH_TIMEOUT(changed.count() + arrived.count() > 0, 5000);
  QProcess::execute("losetup", {"-d", device});
}

// Catches the pages the menu opens instead of starting a browser.
class PageCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices calls the handler by its name, so this must remain a slot that takes one
  // QUrl.
  void open(const QUrl& url) { urls << url; }
};

void MainWindowTest::assistMenuPages() {
  FixtureSystem sys;
  CMainWnd w(sys.roots());
  PageCatcher catcher;
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  CAssistMenu* menu = w.assistMenu();
  const QStringList order{"item_help", "item_language", "item_faq", "", "item_about", "item_support", "", "item_exit"};
  QStringList names;
  for (QAction* a : menu->actions()) names << (a->isSeparator() ? QString() : a->objectName());
  QCOMPARE(names, order);
  for (const char* item : {"item_help", "item_faq", "item_support"}) {
    QAction* a = menu->findChild<QAction*>(item);
    QCOMPARE(a->text(), SectionText("MenuWnd", item));
    a->trigger();
  }
  const DesktopSettings& s = DesktopSettings::Instance();
  QCOMPARE(catcher.urls, (QList<QUrl>{QUrl(s.helpPage), QUrl(s.faqPage), QUrl(s.supportPage)}));
  // About is a box of the program's own: version, licence and the libraries, no browser.
  {
    BoxAnswerer about("okbtn");
    menu->findChild<QAction*>("item_about")->trigger();
    QCOMPARE(about.texts.size(), 1);
    QVERIFY(about.texts[0].contains(KESTRUNE_VERSION_FOR_TESTS));
    QVERIFY(about.texts[0].contains("GPL-3.0-or-later"));
    QVERIFY(about.texts[0].contains("Qt " + QString::fromLatin1(qVersion())));
  }
  QCOMPARE(catcher.urls.size(), 3);
  // Without a browser the page is not lost in silence: a box gives its address.
  SetUrlOpener([](const QString&) { return false; });
  {
    BoxAnswerer noBrowser("okbtn");
    menu->findChild<QAction*>("item_help")->trigger();
    QCOMPARE(noBrowser.texts, QStringList{MsgFormat("MSG1230", {s.helpPage.toStdString()})});
  }
  SetUrlOpener([](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); });
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("http");
}

void MainWindowTest::languageSwitch() {
  // A second language beside English, offered through the user's settings.
  CLanguageManager& lang = CLanguageManager::Instance();
  {
    // The enclosing block closes the file, so its text is on disk before the language manager
    // reads it.
    QFile f(Qs(lang.languageFolder()) + "Testish.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QTextStream(&f) << "[Messages]\nMSG0202=Wechseldatentraeger\nMSG0203=Laufwerk:\nMSG0501=Waehle das Geraet\n"
                       "MSG1209=Kestrune Testisch\n"
                       "[MainWnd]\nBtnScan=&Suchen\nBtnPrev=&Zurueck\n[MenuWnd]\nitem_exit=Beenden\n";
  }
  {
    QFile f(Qs(lang.userSettingsPath()));
    // The folder of the settings file may not exist yet, and opening a file does not create it.
    QDir().mkpath(QFileInfo(f).path());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QTextStream(&f) << "[DefaultLanguage]\nDefault=English\n[Languages]\nEnglish=English\nTestish=Testisch\n";
  }
  lang.SetLanguage("English");  // reads the list again
  FixtureSystem sys;
  sys.addDisk("sdy", card_, true, {{2048, 14336}});
  CMainWnd w(sys.roots());
  w.show();
  Find<QAbstractButton>(&w, "BtnStart")->click();
  CAssistMenu* menu = w.assistMenu();
  menu->refresh();
  QMenu* languages = menu->languageMenu();
  // The menu follows the [Languages] section of the user's settings, which lists two here.
  QCOMPARE(languages->actions().size(), 2);
  QVERIFY(languages->actions().at(0)->isChecked());  // English is marked
  QAction* testish = languages->findChild<QAction*>("Testish");
  QVERIFY(testish);
  testish->trigger();
  QTRY_COMPARE(Find<QAbstractButton>(&w, "BtnScan")->text(), QString("&Suchen"));
  QCOMPARE(Find<QLabel>(&w, "LblProductName")->text(), QString("Kestrune Testisch"));
  QCOMPARE(Find<QLabel>(&w, "Txt1")->text(), QString("Waehle das Geraet"));
  QVERIFY(Find<QLabel>(&w, "Label1")->text().startsWith("Laufwerk:"));
  QVERIFY(Row(Find<CDiskListUI>(&w, "DiskList"), 0)->text(0).startsWith("Wechseldatentraeger"));
  QCOMPARE(menu->findChild<QAction*>("item_exit")->text(), QString("Beenden"));
  QVERIFY(languages->findChild<QAction*>("Testish")->isChecked());
  QCOMPARE(lang.GetCurrentLanguage(), std::string("Testish"));
  // The choice must also have been written to the settings file, not just applied to the window.
  QFile settings(Qs(lang.userSettingsPath()));
  QVERIFY(settings.open(QIODevice::ReadOnly));
  QVERIFY(settings.readAll().contains("Default=Testish"));
  // Back to English: the texts return.
  languages->findChild<QAction*>("English")->trigger();
  QTRY_COMPARE(Find<QAbstractButton>(&w, "BtnScan")->text(), SectionText("MainWnd", "BtnScan"));
  // The file lies in the language folder that the other tests use too, so it is removed, after the
  // switch to English has taken effect.
  QFile::remove(Qs(lang.languageFolder()) + "Testish.ini");
}

void MainWindowTest::recoveryWindow() {
  FixtureSystem sys;
  sys.addDisk("sdy", card_, true, {{2048, 14336}});
  CMainWnd w(sys.roots());
  w.show();
  BoxAnswerer answers;
  Find<QAbstractButton>(&w, "BtnStart")->click();
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  ClickAndWait(Find<QAbstractButton>(&w, "BtnScan"));
  QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 30000);
  std::vector<FoundFile> records = Records(w);
  QVERIFY(!records.empty());
  // The sources hold plain pointers to engines that the window's entries own, so w and its entries
  // must outlive every recovery window built from them.
  std::vector<RecoverySource> sources;
  for (const auto& e : w.entries())
    if (e->engine) sources.push_back({e->target.driveLetter, e->engine.get()});
  // A record no engine serves fails: its row goes to the top, in red.
  FoundFile orphan = records.front();
  // 0xFFFF matches none of the sources. The record is appended last, so finding it in row 0 shows
  // that a failed row is moved up and did not merely start there.
  orphan.driveLetter = 0xFFFF;
  records.push_back(orphan);
  QTemporaryDir dest;
  CRecoverProcessWnd recover(&w, dest.path().toStdString(), sources, records);
  QSignalSpy finished(&recover, &CRecoverProcessWnd::finished);
  recover.show();
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
  QVERIFY(Find(&recover, "FinishBtn")->isVisible());
  QVERIFY(!Find(&recover, "CancelBtn")->isVisible());
  auto* details = Find<QTreeWidget>(&recover, "DetailList");
  // The failed record has a row of its own as well, so the count is that of all records.
  QCOMPARE(details->topLevelItemCount(), static_cast<int>(records.size()));
  QVERIFY(details->topLevelItem(0)->text(1) != "Success");
  QCOMPARE(details->topLevelItem(0)->foreground(0).color(), QColor(0xFF, 0, 0));
  QCOMPARE(details->topLevelItem(1)->text(1), QString("Success"));
  QCOMPARE(recover.summary().failed, 1u);
  QVERIFY(Find<QLabel>(&recover, "recovered")->text().contains(QString::number(records.size())));
  // Details grow the window and shrink it back.
  const QSize before = recover.size();
  Find<QAbstractButton>(&recover, "DetailBtn")->click();
  QVERIFY(details->isVisible());
  // The window grows by exactly 150 by 300 pixels, and the second click has to restore the first
  // size to the pixel.
  QCOMPARE(recover.size(), before + QSize(150, 300));
  Find<QAbstractButton>(&recover, "DetailBtn")->click();
  QCOMPARE(recover.size(), before);
  Find<QAbstractButton>(&recover, "FinishBtn")->click();
  QCOMPARE(recover.result(), int(CPopUpWnd::kFinished));

  // Escape while files are being written asks first: No goes on, OK stops.
  answers.stop();
  // One record repeated 1000 times keeps the worker writing long enough for the probe to press
  // Escape in between.
  std::vector<FoundFile> many(1000, Records(w).front());
  for (const char* answer : {"cancelbtn", "okbtn"}) {
    QTemporaryDir dest2;
    // The earlier answerer was stopped first, so that only this one answers the question and
    // records its text.
    BoxAnswerer escapeAnswers(answer);
    CRecoverProcessWnd again(&w, dest2.path().toStdString(), sources, many);
    QSignalSpy done(&again, &CRecoverProcessWnd::finished);
    bool asked = false;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&] {
      // Escape is sent once, while the worker runs and no question is open; at any other moment it
      // would not test the question.
      if (!asked && again.workerRunning() && !again.asking() && again.isVisible()) {
        asked = true;
        QTest::keyClick(&again, Qt::Key_Escape);
      }
    });
    probe.start(1);
    again.show();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
    QCOMPARE(escapeAnswers.texts, QStringList{Msg("MSG1103")});
    // With cancelbtn the run is not cancelled and all 1000 files are done; with okbtn it is
    // cancelled and the count differs from 1000.
    QCOMPARE(again.summary().cancelled, QString(answer) == "okbtn");
    QCOMPARE(again.summary().done == many.size(), QString(answer) != "okbtn");
    QTest::keyClick(&again, Qt::Key_Escape);  // once finished Escape asks nothing
    QCOMPARE(escapeAnswers.texts.size(), 1);
  }
}

void MainWindowTest::everyControlHasANameAndTheWindowsTheirSizes() {
  FixtureSystem sys;
  sys.addDisk("sdy", card_, true, {{2048, 14336}});
  CMainWnd w(sys.roots());
  w.show();
  // Every page, in every language, fits a window of 1280 × 720 logical pixels with room for
  // the desktop's panels (and a 1366 × 768 screen at 125 %: 1093 × 614).
  const QSize room(1080, 600);
  for (const char* language : {"English", "German", "Chinese"}) {
    CLanguageManager::Instance().SetLanguage(language);
    PostWindowMessage(&w, kMsgLanguageChanged);
    QCoreApplication::processEvents();
    for (CMainWnd::Page page : {CMainWnd::kStartPage, CMainWnd::kDiskPage, CMainWnd::kResultPage}) {
      w.showPage(page);
      QCoreApplication::processEvents();
      const QSize least = w.minimumSize().expandedTo(w.minimumSizeHint());
      QVERIFY2(least.width() <= room.width() && least.height() <= room.height(),
               qPrintable(QString("%1, page %2: %3 x %4")
                              .arg(language)
                              .arg(int(page))
                              .arg(least.width())
                              .arg(least.height())));
    }
  }
  CLanguageManager::Instance().SetLanguage("English");
  PostWindowMessage(&w, kMsgLanguageChanged);
  QCoreApplication::processEvents();
  w.showPage(CMainWnd::kStartPage);
  QStringList unnamed;
  auto check = [&](QWidget* root) {
    for (QWidget* c : root->findChildren<QWidget*>()) {
      const bool control = qobject_cast<QAbstractButton*>(c) || qobject_cast<QAbstractItemView*>(c) ||
                           qobject_cast<QProgressBar*>(c);
      if (!control || c->objectName().startsWith("qt_") || c->objectName().isEmpty()) continue;
      bool typePage = false;  // data only, never shown
      for (QWidget* p = c; p; p = p->parentWidget()) typePage = typePage || p->objectName() == "TypePage";
      if (typePage) continue;
      auto* b = qobject_cast<QAbstractButton*>(c);
      if (c->accessibleName().isEmpty() && (!b || b->text().isEmpty()) && c->objectName() != "ChkAllListSel")
        unnamed << root->objectName() + "/" + c->objectName();
    }
  };
  check(&w);
  std::vector<TargetEntry*> none;
  CScanProcessWnd scan(&w, none, 1);
  check(&scan);
  QVERIFY(scan.width() >= 450 && scan.height() >= 250);
  ResultSet nothing;
  CSearchProcessWnd search(&w, none, "", &nothing);
  check(&search);
  QVERIFY(search.width() >= 450 && search.height() >= 220);
  CRecoverProcessWnd recover(&w, "/nonexistent", {}, {});
  check(&recover);
  QVERIFY(recover.width() >= 500 && recover.height() >= 250);
  CCreateImageProcessWnd image(&w, "", 0, 0, "");
  check(&image);
  QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
}

KESTRUNE_QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
