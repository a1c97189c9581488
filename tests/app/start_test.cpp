// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up and the end of the program: one copy per user (lock file and local server, also
// against the real program), the picture formats, the players Kestrune started and the
// temporary preview video, the desktop settings and an outside skin folder.
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include "app/app_settings.h"
#include "app/shutdown.h"
#include "app/single_instance.h"
#include "app_test_support.h"
#include "ui/skin.h"

using namespace kestrune;

namespace {

void Write(const QString& path, const QString& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QTextStream(&f) << text;
}

bool Running(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

class StartTest : public QObject {
  Q_OBJECT
 private slots:
  void secondCopyWhileTheFirstStarts();
  void secondProgramShowsTheFirstWindow();
  void staleLockIsTakenOver();
  void pictureFormats();
  void onlyStartedPlayersAreStopped();
  void previewVideoRemoved();
  void desktopSettings();
  void outsideSkinFolder();
};

void StartTest::secondCopyWhileTheFirstStarts() {
  QTemporaryDir dir;
  CSingleInstance first(dir.path());
  QCOMPARE(first.start(), CSingleInstance::Outcome::kFirst);
  QVERIFY(QFile::exists(first.lockPath()));
  QCOMPARE(QFileInfo(first.lockPath()).fileName(), QString("kestrune.lock"));
  // The first copy has no window (no server) yet.
  CSingleInstance second(dir.path());
  QCOMPARE(second.start(), CSingleInstance::Outcome::kOtherStarting);
}

void StartTest::secondProgramShowsTheFirstWindow() {
  // This process is the first copy; the real program started second asks it to show itself
  // and ends at once with 0.
  CSingleInstance first(test::PrivateFolder("runtime"));
  QCOMPARE(first.start(), CSingleInstance::Outcome::kFirst);
  first.listen();
  QSignalSpy shown(&first, &CSingleInstance::showRequested);
  QProcess second;
  second.start(KESTRUNE_APP, {});
  QVERIFY(second.waitForStarted(10000));
  QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
  QCOMPARE(second.exitStatus(), QProcess::NormalExit);
  QCOMPARE(second.exitCode(), 0);
  QCOMPARE(shown.count(), 1);

  // Started with image files, it hands them over (as absolute paths) instead of dropping them.
  QSignalSpy images(&first, &CSingleInstance::imagesRequested);
  QTemporaryDir cwd;
  second.setWorkingDirectory(cwd.path());
  second.start(KESTRUNE_APP, {"card.img", "/elsewhere/with\nnewline.E01"});
  QVERIFY(second.waitForStarted(10000));
  QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
  QCOMPARE(second.exitCode(), 0);
  QCOMPARE(images.count(), 1);
  QCOMPARE(images.at(0).at(0).toStringList(),
           QStringList({QDir(QFileInfo(cwd.path()).canonicalFilePath()).filePath("card.img"), "/elsewhere/with\nnewline.E01"}));
}

void StartTest::staleLockIsTakenOver() {
  QTemporaryDir dir;
  // A lock left by a copy that died: the highest process id Linux gives, which runs nothing.
  Write(dir.filePath("kestrune.lock"), QString("4194303\nkestrune\n%1\n").arg(QSysInfo::machineHostName()));
  CSingleInstance instance(dir.path());
  QCOMPARE(instance.start(), CSingleInstance::Outcome::kFirst);
}

void StartTest::pictureFormats() {
  QVERIFY2(MissingPictureFormats().isEmpty(), qPrintable(MissingPictureFormats().join(", ")));
}

void StartTest::onlyStartedPlayersAreStopped() {
  QProcess ours, theirs;
  ours.start("sleep", {"30"});
  theirs.start("sleep", {"30"});
  QVERIFY(ours.waitForStarted() && theirs.waitForStarted());
  RememberPlayer(static_cast<pid_t>(ours.processId()));
  QCOMPARE(StopStartedPlayers(), 1);
  QVERIFY(ours.waitForFinished(5000));
  QVERIFY(Running(theirs.processId()));  // same name, not ours: left alone
  QCOMPARE(StopStartedPlayers(), 0);     // nothing is remembered twice
  theirs.kill();
  theirs.waitForFinished();
}

void StartTest::previewVideoRemoved() {
  const QString video = PreviewVideoPath();
  QVERIFY(video.startsWith(test::PrivateFolder("data")));
  QVERIFY(video.endsWith("/Kestrune/ScanLog/tmp.avi"));
  RemovePreviewVideo();  // missing: no error, and no folder made
  QVERIFY(!QFileInfo::exists(QFileInfo(video).path()));
  Write(video, "not really a video");
  RemovePreviewVideo();
  QVERIFY(!QFile::exists(video));
}

void StartTest::desktopSettings() {
  QTemporaryDir dir;
  Write(dir.filePath("shipped.ini"),
        "[DefaultLanguage]\nDefault=English\n[Desktop]\nHelpPage=https://example.org/help\n"
        "FaqPage=https://example.org/faq\n");
  Write(dir.filePath("user.ini"), "[Desktop]\nFaqPage=https://example.org/my-faq\nFrameless=1\n");
  const DesktopSettings s = DesktopSettings::Read(dir.filePath("user.ini"), dir.filePath("shipped.ini"));
  QCOMPARE(s.helpPage, QString("https://example.org/help"));
  QCOMPARE(s.faqPage, QString("https://example.org/my-faq"));  // the user's file first
  QVERIFY(s.frameless);
  QVERIFY(s.skinFolder.isEmpty());
  const DesktopSettings none = DesktopSettings::Read(dir.filePath("missing1"), dir.filePath("missing2"));
  QVERIFY(!none.aboutPage.isEmpty());
  QVERIFY(!none.frameless);
}

void StartTest::outsideSkinFolder() {
  QTemporaryDir dir;
  QFile embedded(":/skin/MessageBox_Information.ui");
  QVERIFY(embedded.open(QIODevice::ReadOnly));
  QString form = QString::fromUtf8(embedded.readAll());
  form.replace("name=\"icon\"", "name=\"outsideIcon\"");
  Write(dir.filePath("MessageBox_Information.ui"), form);
  QCOMPARE(SkinPath("MessageBox_Information", dir.path()), dir.filePath("MessageBox_Information.ui"));
  QCOMPARE(SkinPath("MessageBox_Question", dir.path()), QString(":/skin/MessageBox_Question.ui"));
  QCOMPARE(SkinPath("NoSuchWindow", dir.path()), QString());
  QWidget host;
  QVERIFY(LoadSkin("MessageBox_Information", &host, dir.path()));
  QVERIFY(host.findChild<QLabel*>("outsideIcon"));
  QVERIFY(host.findChild<QLabel*>("message"));
  QWidget none;
  QVERIFY(!LoadSkin("NoSuchWindow", &none, dir.path()));
}

KESTRUNE_QTEST_MAIN(StartTest)
#include "start_test.moc"
