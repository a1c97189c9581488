// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The drop shadow of a frameless window: a click-through window under it that follows it and
// draws a soft-edged silhouette of its rectangle. Windows that the window manager decorates
// get their shadow from the compositor instead.
#include <QColor>
#include <QImage>
#include <QWidget>

namespace kestrune {

class CWndShadow : public QWidget {
  Q_OBJECT
 public:
  struct Params {
    int darkness = 150;  // 0 … 255: the opacity of the shadow's core
    int sharpness = 5;   // width of the soft edge, in pixels
    int size = 0;        // how far the shadow reaches beyond the window
    int offsetX = 5, offsetY = 5;
    QColor color = Qt::black;
  };

  explicit CWndShadow(QWidget* parent);

  void setSize(int size);
  void setPosition(int x, int y);
  void setColor(const QColor& color);
  void setDarkness(int darkness);
  void setSharpness(int sharpness);
  const Params& params() const { return params_; }

  // The shadow picture for a window of this size (its rectangle widened by the size, with a
  // soft edge as wide as the sharpness; the window's own area is left clear).
  static QImage Render(const QSize& windowSize, const Params& params);
  // Where the shadow window goes for a window at this frame rectangle.
  static QRect ShadowRect(const QRect& window, const Params& params);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow();
  QWidget* owner_;
  Params params_;
  QImage picture_;
};

}  // namespace kestrune
