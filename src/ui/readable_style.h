// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The widget style the program draws with: the one the desktop gives, except where that one
// loses controls in a dark palette. Fusion (Qt's own style, taken wherever the desktop names
// none) draws the frame of a check box a shade darker than the window, so in a dark palette an
// unticked box is a dark square on a dark ground; here it is framed in a shade between the
// palette's base and its text, as in a light one.
#include <QProxyStyle>

namespace kestrune {

class CReadableStyle : public QProxyStyle {
 public:
  // Takes `base` over (a style of QStyleFactory's).
  explicit CReadableStyle(QStyle* base);
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

// Puts CReadableStyle over the application's style when that is Fusion (any other style is
// the desktop's own and draws its frames from its own palette). Call after QApplication is
// made and after any QApplication::setStyle.
void UseReadableStyle();

}  // namespace kestrune
