// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/skin.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QLabel>
#include <QTreeWidget>
#include <QUiLoader>
#include <QVBoxLayout>

#include "ui/disk_list_ui.h"
#include "ui/file_tree_ui.h"
#include "ui/texts.h"

namespace kestrune {
namespace {

// The control factory hook: the program's own list and tree by their element names.
class CSkinLoader : public QUiLoader {
 public:
  using QUiLoader::QUiLoader;
  QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
    QWidget* w = nullptr;
    if (className == QLatin1String("DiskList"))
      w = new CDiskListUI(parent);
    else if (className == QLatin1String("FileTree"))
      w = new CFileTreeUI(parent);
    // Other classes go to the base loader. The two made here must get their object name by hand,
    // because Control() and LocalizeControls() find widgets by that name.
    if (!w) return QUiLoader::createWidget(className, parent, name);
    w->setObjectName(name);
    return w;
  }
};

}  // namespace

// A form in the outside folder wins over the embedded one, form by form: a folder holding just one
// .ui file replaces that window and leaves the rest to the resource.
QString SkinPath(const QString& name, const QString& outsideFolder) {
  if (!outsideFolder.isEmpty()) {
    const QString outside = QDir(outsideFolder).filePath(name + ".ui");
    if (QFile::exists(outside)) return outside;
  }
  const QString embedded = ":/skin/" + name + ".ui";
  return QFile::exists(embedded) ? embedded : QString();
}

QWidget* LoadSkin(const QString& name, QWidget* parent, const QString& outsideFolder) {
  QFile file(SkinPath(name, outsideFolder));
  // An empty file name is SkinPath's answer for a form found in neither place.
  if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly)) return nullptr;
  CSkinLoader loader;
  QWidget* form = loader.load(&file, parent);
  if (!form) return nullptr;
  if (parent) {
    // Qt allows a widget one layout, so parent must come here without one.
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form);
    // The minimum size set in the form holds for the window around it too.
    parent->setMinimumSize(form->minimumSize());
  }
  return form;
}

namespace {

// The skin's icons as drawn, and on a selected row in the palette's highlighted-text colour:
// their own blues and greys vanish on the highlight, in the light palette and the dark alike.
class SkinIconEngine final : public QIconEngine {
 public:
  explicit SkinIconEngine(const QString& path) : path_(path), svg_(path) {}
  // The copy parses the SVG again from path_, since a QSvgRenderer is a QObject and cannot be
  // copied.
  QIconEngine* clone() const override { return new SkinIconEngine(path_); }
  QString key() const override { return QStringLiteral("kestrune-skin"); }
  bool isNull() override { return !svg_.isValid(); }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // The device's ratio is passed on so that the icon is rendered at the pixels it will cover,
    // not scaled up afterwards.
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    // size is in logical units: 16 × 16 at scale 1.5 is rendered as 24 × 24 pixels, and the ratio
    // set at the end makes it measure 16 × 16 again.
    const QSize pixels = (QSizeF(size) * scale).toSize();
    if (pixels.isEmpty()) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The painter lives in its own block because it must have ended before the image is moved
      // into the pixmap.
      QPainter p(&image);
      svg_.render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
      if (mode == QIcon::Selected) {
        // SourceIn keeps the alpha already drawn and replaces the colour, so the fill takes the
        // icon's shape, soft edges included, and leaves the transparent ground clear.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), QApplication::palette().color(QPalette::HighlightedText));
      }
    }
    QPixmap out = QPixmap::fromImage(std::move(image));
    // The style makes the greyed look from the finished pixmap, using the application's palette.
    if (mode == QIcon::Disabled) {
      QStyleOption option;
      option.palette = QApplication::palette();
      out = QApplication::style()->generatedIconPixmap(QIcon::Disabled, out, &option);
    }
    out.setDevicePixelRatio(scale);
    return out;
  }

 private:
  QString path_;
  QSvgRenderer svg_;
};

}  // namespace

QIcon SkinIcon(const QString& name) {
  // The QIcon takes ownership of the engine.
  return QIcon(new SkinIconEngine(":/skin/icons/" + name + ".svg"));
}

QIcon SkinFileIcon(const QString& path) { return QIcon(new SkinIconEngine(path)); }

QPixmap SkinLogo(int size, bool dark, qreal devicePixelRatio) {
  QFile file(":/skin/icons/kestrune.svg");
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  // The colours are changed in the SVG's text before it is parsed. The match is literal, down to
  // the single quotes, so a logo file that spells these values differently keeps its own look on
  // dark windows.
  if (dark) {
    svg.replace("#2f80c8", "#8cc4ff");
    svg.replace("fill-opacity='0.18'", "fill-opacity='0.30'");
  }
  QSvgRenderer renderer(svg);
  // A size of 50 at ratio 1.5 gives 75 pixels, shown as 50 logical units.
  const int pixels = qRound(size * devicePixelRatio);
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    renderer.render(&p, QRectF(0, 0, pixels, pixels));
  }
  QPixmap out = QPixmap::fromImage(std::move(image));
  out.setDevicePixelRatio(devicePixelRatio);
  return out;
}

void LocalizeControls(QWidget* window, const CLanguageManager::Section& section) {
  if (!window) return;
  for (const auto& [key, value] : section) {
    const QString name = Qs(key), text = Qs(value);
    // The window is compared first, as findChild looks through its descendants and not at the
    // window itself.
    QObject* found = window->objectName() == name ? window : window->findChild<QObject*>(name);
    // The order of the casts matters: buttons, labels and group boxes are widgets too, so the
    // plain QWidget case has to come after them or they would get just an accessible name.
    if (auto* b = qobject_cast<QAbstractButton*>(found)) {
      b->setText(text);
    } else if (auto* l = qobject_cast<QLabel*>(found)) {
      l->setText(text);
    } else if (auto* g = qobject_cast<QGroupBox*>(found)) {
      g->setTitle(text);
    } else if (auto* a = qobject_cast<QAction*>(found)) {
      a->setText(text);
    } else if (auto* w = qobject_cast<QWidget*>(found)) {
      w->setAccessibleName(text);
    } else if (!found) {
      // A row of a file tree named like a control ("NodePhoto").
      for (CFileTreeUI* tree : window->findChildren<CFileTreeUI*>())
        if (QTreeWidgetItem* item = tree->nodeByName(name)) item->setText(0, text);
    }
  }
}

void LocalizeControls(QWidget* window, const char* sectionName) {
  LocalizeControls(window, CLanguageManager::Instance().GetSection(sectionName));
}

}  // namespace kestrune
