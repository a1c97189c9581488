// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The base of the progress windows: a modal window built from its skin, one worker thread
// started when it opens, and the cancel question asked while the worker waits at its next
// report (the job's pause, see core/job_control.h).
#include <QDialog>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>

#include "core/job_control.h"

class QThread;

namespace kestrune {

class CPopUpWnd : public QDialog {
  Q_OBJECT
 public:
  enum Code { kFinished = 1, kCancelled = 2, kCouldNotStart = 3 };

  // skin: the form name ("ScanProcessWnd"); section: its language section.
  CPopUpWnd(const QString& skin, const char* section, QWidget* owner, QSize size);
  ~CPopUpWnd() override;

  // Texts from the window's language section (and the window title from its "title" key).
  void localize();
  JobControl& control() { return control_; }
  // Stops the job as a confirmed Stop does (StopAllWorkThen).
  void stopForShutdown() { control_.stop(); }
  bool workerRunning() const { return worker_ != nullptr; }
  // True while the cancel question is open.
  bool asking() const { return asking_; }
  QWidget* owner() const { return owner_; }

 signals:
  void started();

 protected:
  // Called once the window is shown: starts the worker.
  virtual void onStart() = 0;
  // The close button or the window manager's close: by default the cancel question.
  virtual void onCloseRequest();
  virtual void onEscape() {}
  // The id of the window's cancel question ("MSG0709").
  virtual const char* cancelQuestion() const = 0;

  // Runs job in a worker thread; then() runs on the user-interface thread once it ended.
  void runWorker(std::function<void()> job, std::function<void()> then);
  // Asks the cancel question with the job paused. OK: the job is stopped and true is returned;
  // the caller then waits for the worker's end (it is told through then()). No: it goes on.
  bool askCancel();

  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override { onCloseRequest(); }

  QWidget* form_ = nullptr;

 private:
  const char* section_;
  QWidget* owner_;
  JobControl control_;
  QThread* worker_ = nullptr;
  bool startedOnce_ = false;
  bool asking_ = false;
};

// The end of the session (SIGTERM at logout, SIGINT, SIGHUP): every progress window's job is
// stopped as its Stop button stops it, without the question (a scan keeps its job, so that
// the next start can resume it); open questions are closed, and no further step (collecting,
// showing results) starts. `then` runs on this thread once no worker runs any more, or after
// `limitMs` at the latest.
void StopAllWorkThen(std::function<void()> then, int limitMs = 30000);
// True once StopAllWorkThen was called: the windows start no new work.
bool ShuttingDown();

// The latest value a worker reported, handed to the user-interface thread without flooding
// its event queue: a report is posted only when the previous one was taken.
template <typename T>
class CLatest {
 public:
  // Worker side: keeps the value; returns true when the reader must be told.
  bool put(const T& value) {
    std::lock_guard hold(lock_);
    value_ = value;
    return !pending_.exchange(true);
  }
  // Reader side.
  T take() {
    std::lock_guard hold(lock_);
    pending_ = false;
    return value_;
  }

 private:
  std::mutex lock_;
  T value_{};
  std::atomic<bool> pending_{false};
};

}  // namespace kestrune
