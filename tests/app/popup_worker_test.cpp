// SPDX-License-Identifier: GPL-3.0-or-later
// The progress windows' worker and their "really stop?" question: while the question is open
// the worker waits at its next progress check (the window's thread holds no lock meanwhile,
// its event loop goes on), and the answer lets it go on or stops it.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "app_test_support.h"
#include "ui/message_box.h"
#include "ui/popup_wnd.h"
#include "ui/texts.h"

using namespace kestrune;

namespace {

// A window whose worker does nothing but check, a known number of times, unless stopped.
class CheckingWnd final : public CPopUpWnd {
 public:
  static constexpr int kChecks = 1000;
  CheckingWnd() : CPopUpWnd("SearchProcessWnd", "SearchProcessWnd", nullptr, QSize(450, 220)) {
    if (auto* cancel = findChild<QAbstractButton*>("cancelbtn"))
      connect(cancel, &QAbstractButton::clicked, this, [this] { onCloseRequest(); });
  }
  std::atomic<int> checks{0};

 protected:
  void onStart() override {
    runWorker(
        [this] {
          for (int i = 0; i < kChecks; ++i) {
            if (control().shouldStop()) return;
            ++checks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        },
        [this] { done(control().cancel ? kCancelled : kFinished); });
  }
  const char* cancelQuestion() const override { return "MSG0709"; }
};

}  // namespace

class PopupWorkerTest : public QObject {
  Q_OBJECT
 private slots:
  void theWorkerWaitsWhileTheQuestionIsOpen_data();
  void theWorkerWaitsWhileTheQuestionIsOpen();
};

void PopupWorkerTest::theWorkerWaitsWhileTheQuestionIsOpen_data() {
  QTest::addColumn<QString>("answer");
  QTest::addColumn<int>("code");
  QTest::newRow("No: the worker goes on to its end") << "cancelbtn" << int(CPopUpWnd::kFinished);
  QTest::newRow("OK: the worker stops") << "okbtn" << int(CPopUpWnd::kCancelled);
}

void PopupWorkerTest::theWorkerWaitsWhileTheQuestionIsOpen() {
  QFETCH(QString, answer);
  QFETCH(int, code);
  CheckingWnd window;
  // Stop is pressed once the worker has got going; the question is then held open for a while
  // (this thread's event loop keeps running all the time) before it is answered.
  int atQuestion = -1, atAnswer = -1;
  QString asked;
  bool pressed = false;
  QElapsedTimer open;
  QTimer probe;
  connect(&probe, &QTimer::timeout, [&] {
    if (!pressed && window.isVisible() && window.workerRunning() && window.checks >= 10) {
      pressed = true;
      QTimer::singleShot(0, &window,
                         [&window] { window.findChild<QAbstractButton*>("cancelbtn")->click(); });
      return;
    }
    auto* box = qobject_cast<CMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || atAnswer >= 0) return;
    if (atQuestion < 0) {
      if (!window.asking()) return;
      atQuestion = window.checks;
      asked = box->findChild<QLabel*>("message")->text();
      open.start();
      return;
    }
    if (open.elapsed() < 200) return;
    atAnswer = window.checks;
    box->findChild<QAbstractButton*>(answer)->click();
  });
  probe.start(5);
  QCOMPARE(window.exec(), code);
  QCOMPARE(asked, Msg("MSG0709"));
  QVERIFY(atQuestion >= 10);
  // The check in progress when Stop was pressed may still have counted; none after it.
  QVERIFY2(atAnswer - atQuestion <= 1,
           qPrintable(QString("%1 checks while the question was open").arg(atAnswer - atQuestion)));
  if (code == CPopUpWnd::kFinished)
    QCOMPARE(int(window.checks), CheckingWnd::kChecks);
  else
    QVERIFY(window.checks <= atAnswer + 1);
  QVERIFY(!window.workerRunning());
}

KESTRUNE_QTEST_MAIN(PopupWorkerTest)
#include "popup_worker_test.moc"
