// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/wnd_shadow.h"

#include <QEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace kestrune {

// Draws a drop shadow as a separate translucent window that takes no input or focus and shadows
// its owner. The setters and the owner's events, caught by the event filter, lead to follow(),
// which hides the shadow or places it around the owner's frame. follow() takes the picture from
// Render() and the position from ShadowRect(), and paintEvent() copies that picture to the screen.
CWndShadow::CWndShadow(QWidget* parent)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                  Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      owner_(parent) {
  setObjectName("DravikShadowWnd");
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  if (owner_) owner_->installEventFilter(this);
}

void CWndShadow::setSize(int size) { params_.size = std::max(0, size), follow(); }
void CWndShadow::setPosition(int x, int y) { params_.offsetX = x, params_.offsetY = y, follow(); }
void CWndShadow::setColor(const QColor& color) { params_.color = color, follow(); }
void CWndShadow::setDarkness(int d) { params_.darkness = std::clamp(d, 0, 255), follow(); }
void CWndShadow::setSharpness(int s) { params_.sharpness = std::max(0, s), follow(); }

QRect CWndShadow::ShadowRect(const QRect& window, const Params& p) {
  // Widening by size on each side gives the dimensions Render() produces, which follow() relies on
  // when it compares sizes. The offset moves the result without resizing it.
  return window.adjusted(-p.size, -p.size, p.size, p.size).translated(p.offsetX, p.offsetY);
}

QImage CWndShadow::Render(const QSize& windowSize, const Params& p) {
  const QSize full = windowSize + QSize(2 * p.size, 2 * p.size);
  QImage image(full, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (full.isEmpty()) return image;
  // The edge is no wider than the margin and at least 1, which keeps the division below valid.
  // With size 4, sharpness 5 and darkness 150 it is 4, and the alphas from the border inwards are
  // 9, 38, 84 and 150.
  const int edge = std::max(1, std::min(p.sharpness, p.size > 0 ? p.size : p.sharpness));
  for (int y = 0; y < full.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < full.width(); ++x) {
      // Distance into the shadow from its outer border; full darkness past the soft edge.
      const int d = std::min({x, y, full.width() - 1 - x, full.height() - 1 - y});
      const double t = std::min(1.0, (d + 1.0) / edge);
      const int a = static_cast<int>(std::lround(p.darkness * t * t));
      line[x] = qPremultiply(qRgba(p.color.red(), p.color.green(), p.color.blue(), a));
    }
  }
  return image;
}

void CWndShadow::follow() {
  if (!owner_) return;
  const bool show = owner_->isVisible() && !owner_->isMinimized() && !owner_->isMaximized() &&
                    !owner_->isFullScreen();
  if (!show) {
    hide();
    return;
  }
  const QRect r = ShadowRect(owner_->frameGeometry(), params_);
  if (picture_.size() != r.size()) picture_ = Render(owner_->frameGeometry().size(), params_);
  setGeometry(r);
  QWidget::show();
  // Showing the shadow may put it on top, so the owner is raised again afterwards.
  owner_->raise();
  update();
}

bool CWndShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == owner_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
      case QEvent::WindowActivate:
        follow();
        break;
      case QEvent::Destroy:
        owner_ = nullptr;
        hide();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CWndShadow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Source mode replaces the pixels together with their alpha instead of blending them over what
  // was there.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(0, 0, picture_);
}

}  // namespace kestrune
