/*
 * Turns a form description into a widget tree and then writes language texts into it. LoadSkin
 * asks SkinPath which file to read, builds the form through CSkinLoader and stretches it over the
 * parent. LocalizeControls works afterwards on the finished tree and depends on the object names
 * the loader gave to the widgets, so it has to run after LoadSkin.
 */
#include "ui/skin.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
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
    if (!w) return QUiLoader::createWidget(className, parent, name);
    // The base factory is bypassed for these two classes, so the name has to be set here or
    // lookups by name would miss them.
    w->setObjectName(name);
    return w;
  }
};

}  // namespace

// An outside folder may hold just some of the forms: a name it lacks falls through to the
// resource.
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
  if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly)) return nullptr;
  CSkinLoader loader;
  QWidget* form = loader.load(&file, parent);
  if (!form) return nullptr;
  // Without a parent the form stays a top-level widget that the caller has to size and delete.
  if (parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form);
    parent->setMinimumSize(form->minimumSize());
  }
  return form;
}

QIcon SkinIcon(const QString& name) { return QIcon(":/skin/icons/" + name + ".svg"); }

void LocalizeControls(QWidget* window, const CLanguageManager::Section& section) {
  if (!window) return;
  for (const auto& [key, value] : section) {
    const QString name = Qs(key), text = Qs(value);
    // findChild searches descendants, so the window's own name is compared first.
    QObject* found = window->objectName() == name ? window : window->findChild<QObject*>(name);
    // The specific types are tried before QWidget, because a button, label or group box is a
    // QWidget too and would end up with just an accessible name.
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
