// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the screenshot takers of docs/screenshots share (kestrune-screenshots and
// kestrune-preview-shots): where a shot goes, the dark palette they are taken in, and waiting
// on the event loop for what a shot must show.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPalette>
#include <QTest>
#include <QWidget>

namespace kestrune::test {

// OUTDIR/NAME-SUFFIX.png, from the command line of a screenshot taker.
struct ShotPlace {
  QString folder, suffix;
};

inline void SaveShot(const ShotPlace& place, QWidget* w, const QString& name) {
  QApplication::processEvents();
  const QString path = QDir(place.folder).filePath(name + "-" + place.suffix + ".png");
  if (!w->grab().save(path)) qWarning("cannot write %s", qPrintable(path));
}

inline QPalette DarkPalette() {
  QPalette p;
  const QColor window(0x2b, 0x2d, 0x31), base(0x1f, 0x21, 0x24), text(0xe8, 0xea, 0xed);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x3a, 0x3d, 0x42));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(0x2f, 0x80, 0xc8));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Mid, QColor(0x50, 0x53, 0x58));
  // The shades a style draws frames and check-box outlines with, as dark desktop themes set
  // them (without them an unticked box vanishes into the dark base).
  p.setColor(QPalette::Light, QColor(0x5a, 0x5e, 0x64));
  p.setColor(QPalette::Midlight, QColor(0x48, 0x4b, 0x50));
  p.setColor(QPalette::Dark, QColor(0x8a, 0x8e, 0x94));
  p.setColor(QPalette::Shadow, QColor(0x10, 0x11, 0x12));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x83, 0x88));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x83, 0x88));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x83, 0x88));
  return p;
}

// Runs the event loop until ready() holds (true) or `ms` have passed (false).
template <typename F>
bool WaitFor(F ready, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!ready()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(2);
  }
  return true;
}

}  // namespace kestrune::test
