// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program under faults: a scan-log folder that cannot be written is said in a box
// that names it and tells how to choose another (and no empty result page follows), and
// SIGTERM during a scan stops it as Stop does, keeping its job, before the program ends.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <csignal>

#include "app/shutdown.h"
#include "app_test_support.h"
#include "lang/format.h"
#include "lang/language_manager.h"
#include "results/scan_job_store.h"
#include "ui/main_wnd.h"
#include "ui/popup_wnd.h"
#include "ui/process_wnds.h"
#include "ui/texts.h"

using namespace kestrune;
using test::BoxAnswerer;
using test::Find;
using test::FixtureSystem;

namespace {

void ClickLater(QAbstractButton* b) {
  QTimer::singleShot(0, b, [b] { b->click(); });
}

}  // namespace

class FaultBoxesTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void unwritableLogFolderIsSaidInABox();
  void sigtermStopsTheScanKeepingItsJob();
  void cleanupTestCase() { QDir(QFileInfo(logs_).path()).removeRecursively(); }

 private:
  QString big_;
  QString logs_;
};

void FaultBoxesTest::initTestCase() {
  big_ = test::FixturePath("app_big.img");
  if (big_.isEmpty()) QSKIP("fixture app_big.img not made (make_app_fixtures.sh)");
  // The store's folder, chosen before its first use as the program chooses it at start.
  logs_ = QDir::temp().filePath(QString("kestrune-fault-boxes-%1/ScanLog").arg(::getpid()));
  ScanJobStore::UseFolderForInstance(logs_.toStdString());
}

void FaultBoxesTest::unwritableLogFolderIsSaidInABox() {
  // A file where the folder should be: nothing can be made in it, not even by root.
  QDir().mkpath(QFileInfo(logs_).path());
  QDir(logs_).removeRecursively();
  {
    QFile blocker(logs_);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
  }
  FixtureSystem sys;
  sys.addDisk("sdw", big_, true, {{2048, 2095104}});
  CMainWnd w(sys.roots());
  w.show();
  Find<QAbstractButton>(&w, "BtnStart")->click();
  BoxAnswerer answers("okbtn");
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  ClickLater(Find<QAbstractButton>(&w, "BtnScan"));
  QTRY_VERIFY_WITH_TIMEOUT(!answers.texts.isEmpty(), 60000);
  const QString said = answers.texts.first();
  QVERIFY2(said.contains(logs_), qPrintable(said));
  QVERIFY2(said.contains(Qs(CLanguageManager::Instance().userSettingsPath())), qPrintable(said));
  QVERIFY2(said.contains("LogFolder="), qPrintable(said));
  // No result page is built from the nothing the scan could keep.
  QTest::qWait(500);
  QCOMPARE(shown.count(), 0);
  QVERIFY(w.currentPage() != CMainWnd::kResultPage);
  QFile::remove(logs_);
}

void FaultBoxesTest::sigtermStopsTheScanKeepingItsJob() {
  QFile::remove(logs_);
  FixtureSystem sys;
  sys.addDisk("sdw", big_, true, {{2048, 2095104}});
  CMainWnd w(sys.roots());
  w.show();
  Find<QAbstractButton>(&w, "BtnStart")->click();
  // The choice of the quick pass sits on the disk page, off by default (the thorough pass).
  auto* quick = Find<QAbstractButton>(&w, "ChkQuickPass");
  QVERIFY(quick && quick->isVisible() && !quick->isChecked());
  QCOMPARE(quick->text(), Qs(CLanguageManager::Instance().text("MainWnd", "ChkQuickPass")));
  bool ended = false;
  WatchTerminationSignals(&w, [&ended] { StopAllWorkThen([&ended] { ended = true; }); });

  BoxAnswerer answers("cancelbtn");  // a fresh scan, should an earlier job be offered
  QPointer<CScanProcessWnd> window;
  bool sent = false;
  QTimer probe;
  connect(&probe, &QTimer::timeout, [&] {
    if (!window) window = qobject_cast<CScanProcessWnd*>(QApplication::activeModalWidget());
    if (!sent && window && window->workerRunning() && window->lastReport().percent > 10) {
      sent = true;
      ::raise(SIGTERM);  // what a logout sends
    }
  });
  probe.start(5);
  QSignalSpy shown(&w, &CMainWnd::resultsShown);
  ClickLater(Find<QAbstractButton>(&w, "BtnScan"));
  QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);
  probe.stop();
  QVERIFY(sent);
  QVERIFY(ShuttingDown());
  // Stopped as Stop does, without its question, and nothing collected after it.
  QVERIFY(!answers.texts.contains(Msg("MSG0709")));
  QVERIFY(window.isNull() || !window->workerRunning());
  QTest::qWait(200);
  QCOMPARE(shown.count(), 0);
  // The job is kept for the next start: an unfinished region is left.
  ScanJobStore::Instance().reload();
  bool unfinished = false;
  for (const ScanJob& job : ScanJobStore::Instance().jobs())
    unfinished = unfinished || job.regionLength != 0;
  QVERIFY(unfinished);
}

KESTRUNE_QTEST_MAIN(FaultBoxesTest)
#include "fault_boxes_test.moc"
