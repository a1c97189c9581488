// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/popup_wnd.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

#include "app/app_settings.h"
#include "ui/message_box.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace kestrune {

namespace {

std::atomic<bool> gShuttingDown{false};

}  // namespace

bool ShuttingDown() { return gShuttingDown.load(); }

void StopAllWorkThen(std::function<void()> then, int limitMs) {
  gShuttingDown = true;
  auto* timer = new QTimer(qApp);
  auto waited = std::make_shared<int>(0);
  constexpr int kTickMs = 50;
  QObject::connect(timer, &QTimer::timeout, timer, [timer, waited, limitMs, then] {
    bool running = false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // A question left open would hold its window's worker in a pause.
      if (auto* box = qobject_cast<CMessageBox*>(w); box && box->isVisible())
        static_cast<QDialog*>(box)->reject();
      if (auto* popup = qobject_cast<CPopUpWnd*>(w)) {
        if (!popup->workerRunning()) continue;
        popup->stopForShutdown();
        running = true;
      }
    }
    *waited += kTickMs;
    if (running && *waited < limitMs) return;
    timer->stop();
    timer->deleteLater();
    then();
  });
  timer->start(kTickMs);
}

CPopUpWnd::CPopUpWnd(const QString& skin, const char* section, QWidget* owner, QSize size)
    : QDialog(owner), section_(section), owner_(owner) {
  setObjectName("UI" + skin);
  setModal(true);
  form_ = LoadSkin(skin, this, DesktopSettings::Instance().skinFolder);
  localize();
  resize(size.expandedTo(minimumSizeHint()));
}

CPopUpWnd::~CPopUpWnd() {
  // Every way of closing waits for the worker; this is the last guard.
  if (worker_) {
    control_.stop();
    worker_->wait();
  }
}

void CPopUpWnd::localize() {
  LocalizeControls(this, section_);
  setWindowTitle(SectionText(section_, "title"));
}

void CPopUpWnd::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (startedOnce_) return;
  startedOnce_ = true;
  // Start once the window is on screen, from the event loop of its modal run.
  QTimer::singleShot(0, this, [this] {
    onStart();
    emit started();
  });
}

void CPopUpWnd::runWorker(std::function<void()> job, std::function<void()> then) {
  control_.done = false;
  QThread* thread = QThread::create([this, job = std::move(job)] {
    job();
    control_.done = true;
  });
  worker_ = thread;
  // The signal is sent while the thread is still winding down, so wait() must come before the
  // deletion. worker_ is cleared before then(), which may therefore close the window or start
  // another worker.
  connect(thread, &QThread::finished, this, [this, thread, then = std::move(then)] {
    thread->wait();
    thread->deleteLater();
    worker_ = nullptr;
    then();
  });
  thread->start();
}

bool CPopUpWnd::askCancel() {
  // The box runs an event loop of its own, which may last as long as the user likes: the
  // worker is paused at its next report instead of being kept off a lock this thread holds.
  control_.pause();
  asking_ = true;
  const bool stop =
      CMessageBox::Ask(CMessageBox::kQuestion, this, cancelQuestion()) == CMessageBox::kOk;
  asking_ = false;
  if (stop || ShuttingDown())
    control_.stop();
  else
    control_.resume();
  return stop;
}

void CPopUpWnd::onCloseRequest() {
  if (!worker_) {
    done(kCancelled);
    return;
  }
  askCancel();
}

void CPopUpWnd::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    onEscape();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Enter presses the focused button ("Finish" once a recovery is done); it never answers
    // on its own, and a key held down in the window behind presses nothing.
    auto* button = qobject_cast<QAbstractButton*>(focusWidget());
    if (!event->isAutoRepeat() && button && button->isVisible() && button->isEnabled() &&
        button->window() == this)
      button->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace kestrune
