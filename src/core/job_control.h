// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The state a long job shares with whoever watches it: the cancel flag, the pause the watcher
// holds while it asks "really stop?", and the done flag the watcher waits for.
//
// Threads: one worker runs the job and calls shouldStop() (or waitWhilePaused()) at each of
// its reports; one watcher cancels it, or pauses it while its question is open. The watcher
// never holds a lock across the question: pause() raises a flag and returns, the worker's
// next check waits on `wake_` while the flag stands, and the answer, resume() or stop(),
// changes the state under `lock_` and wakes it; a stop ends every wait. A watcher that cannot
// lock (the command line's signal handler) sets `cancel` directly: that wakes no one, so it
// must never be combined with a pause. The worker sets `done` as its last act.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kestrune {

struct JobControl {
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};

  // Watcher: the worker waits at its next check until resume() or stop().
  void pause() {
    std::lock_guard hold(lock_);
    paused_ = true;
  }
  // Watcher: the question was answered "go on".
  void resume() {
    {
      std::lock_guard hold(lock_);
      paused_ = false;
    }
    wake_.notify_all();
  }
  // Watcher: the job must stop; a worker waiting in a pause goes on to see it.
  void stop() {
    {
      std::lock_guard hold(lock_);
      cancel = true;
      paused_ = false;
    }
    wake_.notify_all();
  }
  bool paused() const { return paused_.load(); }

  // Worker: what a progress callback does first: wait while a question is open, then tell
  // whether the job must stop.
  bool shouldStop() {
    waitWhilePaused();
    return cancel.load();
  }
  // Worker: the same wait, for a report that does not stop the job itself.
  void waitWhilePaused() {
    if (!paused_.load()) return;
    std::unique_lock hold(lock_);
    wake_.wait(hold, [this] { return !paused_.load() || cancel.load(); });
  }

  void reset() {
    std::lock_guard hold(lock_);
    cancel = false;
    done = false;
    paused_ = false;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<bool> paused_{false};  // changed under lock_; read without it on the fast path
};

}  // namespace kestrune
