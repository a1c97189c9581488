// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/readable_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace kestrune {
namespace {

bool IsDark(const QPalette& palette) { return palette.color(QPalette::Base).lightness() < 128; }

// The colour a check box is framed in over a dark palette's base.
QColor CheckFrameColour(const QPalette& palette) {
  const QColor base = palette.color(QPalette::Base), text = palette.color(QPalette::Text);
  // Half way from the base to the text: a frame as clear as the light palette's, not as loud
  // as the text.
  auto mix = [](int a, int b) { return (a * 50 + b * 50) / 100; };
  return QColor(mix(base.red(), text.red()), mix(base.green(), text.green()),
                mix(base.blue(), text.blue()));
}

}  // namespace

CReadableStyle::CReadableStyle(QStyle* base) : QProxyStyle(base) {}

void CReadableStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const {
  QProxyStyle::drawPrimitive(element, option, painter, widget);
  if (element != PE_IndicatorCheckBox || !option || !painter || !IsDark(option->palette)) return;
  // A box that has the keyboard's focus keeps the highlighted frame the style gave it.
  if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) return;
  // Over the frame the style drew: the same square, as Fusion lays it out.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->translate(0.5, 0.5);
  QColor frame = CheckFrameColour(option->palette);
  if (!(option->state & State_Enabled)) frame = frame.darker(130);
  painter->setPen(QPen(frame));
  painter->setBrush(Qt::NoBrush);
  painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
  painter->restore();
}

void UseReadableStyle() {
  QStyle* now = QApplication::style();
  if (!now || now->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) return;
  if (dynamic_cast<CReadableStyle*>(now)) return;
  QApplication::setStyle(new CReadableStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
}

}  // namespace kestrune
