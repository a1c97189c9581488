// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-render-icon SVG OUT.png SIZE: draws the program icon at SIZE×SIZE pixels for the
// hicolor icon theme's PNG folders (run at build time).
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kestrune-render-icon SVG OUT.png SIZE\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const int size = QString(argv[3]).toInt();
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid() || size <= 0) {
    std::fprintf(stderr, "kestrune-render-icon: cannot draw %s at %s pixels\n", argv[1], argv[3]);
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "kestrune-render-icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
