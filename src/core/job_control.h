#pragma once
// The state a long job shares with whoever watches it: a lock that the watcher holds while it
// asks "really cancel?", the cancel flag, and the done flag the watcher waits for.
#include <atomic>
#include <mutex>

namespace kestrune {

struct JobControl {
  std::mutex lock;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};

  // What a progress callback does first: wait while a cancel question is open, then tell
  // whether the job must stop.
  bool shouldStop() {
    std::lock_guard hold(lock);
    return cancel.load();
  }
  void reset() {
    cancel = false;
    done = false;
  }
};

}  // namespace kestrune
