// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/smooth_scroll.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kestrune {

double CSmoothScroll::Ease(double x) {
  return x < 0.5 ? 2 * x * x : 1 - 2 * (x - 1) * (x - 1);
}

int CSmoothScroll::pending() const {
  if (ticks_ == 0) return 0;
  return static_cast<int>(Ease(static_cast<double>(remaining_) / ticks_) * speed_);
}

bool CSmoothScroll::wheel(bool up) {
  int e = pending();
  // A step against the current motion is the larger one, so that it turns round quickly.
  if (up)
    e += speed_ < 0 ? 16 : 10;
  else
    e -= speed_ > 0 ? 16 : 10;
  speed_ = std::clamp(e, -kMaxSpeed, kMaxSpeed);
  // A speed of 10 gives 4 * 3 = 12 ticks, and the first tick moves by Ease(11/12) * 10, cut to 9.
  ticks_ = remaining_ = 4 * static_cast<int>(std::floor(std::sqrt(std::abs(speed_))));
  return remaining_ > 0;
}

bool CSmoothScroll::tick(int position, int maximum, int* newPosition) {
  if (remaining_ > 0) {
    --remaining_;
    const int h = pending();
    if ((h >= 1 && position != 0) || (h < 0 && position < maximum)) {
      *newPosition = position - h;
      return true;
    }
  }
  stop();
  return false;
}

}  // namespace kestrune
