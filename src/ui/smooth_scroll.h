// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The smooth wheel scroll of the program's lists: a wheel step starts a short eased motion
// instead of jumping, and further steps add to what is still pending.

namespace kestrune {

class CSmoothScroll {
 public:
  static constexpr int kTimerMs = 50;
  static constexpr int kMaxSpeed = 100;

  // ease(x) = 2x² below one half, 1 − 2(x − 1)² from there on.
  static double Ease(double x);

  // One wheel step (up = towards the top). Returns true when the animation timer must run.
  bool wheel(bool up);
  // One timer tick. position/maximum: the vertical scroll bar; *newPosition gets the position
  // to set when the answer is true. false: the motion is over (the state is back at rest and
  // the timer must stop).
  bool tick(int position, int maximum, int* newPosition);
  void stop() { speed_ = ticks_ = remaining_ = 0; }

  int speed() const { return speed_; }
  int ticks() const { return ticks_; }
  int remaining() const { return remaining_; }
  bool running() const { return remaining_ > 0; }

 private:
  int pending() const;
  int speed_ = 0, ticks_ = 0, remaining_ = 0;
};

}  // namespace kestrune
