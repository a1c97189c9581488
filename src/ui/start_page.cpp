// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/start_page.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>

#include "core/recovery_engine.h"
#include "results/categories.h"
#include "ui/main_wnd.h"
#include "ui/skin.h"
#include "ui/texts.h"

namespace kestrune {
namespace {

// Category box → type-table section, in the order the sections are first applied.
constexpr std::pair<const char*, const char*> kCategories[] = {
    {"ChkPhoto", "FileTypePhoto"},   {"ChkMusic", "FileTypeAudio"}, {"ChkVideo", "FileTypeVideo"},
    {"ChkOffice", "FileTypeOffice"}, {"ChkArchive", "FileTypeZip"}, {"ChkOther", "FileTypeOther"}};
// Message ids of the category boxes' texts.
constexpr std::pair<const char*, const char*> kCategoryTexts[] = {
    {"ChkPhoto", "MSG1221"},     {"ChkMusic", "MSG1222"},   {"ChkVideo", "MSG1224"},
    {"ChkOffice", "MSG1223"},    {"ChkArchive", "MSG1225"}, {"ChkOther", "MSG1226"},
    {"ChkRecoverAll", "MSG1220"}};
// The mode buttons and the message ids of their hover texts.
constexpr std::pair<const char*, const char*> kModeButtons[] = {{"BtnDeletedRecovery", "MSG0101"},
                                                                {"BtnFormattedRecovery", "MSG0102"},
                                                                {"BtnDeepRecovery", "MSG0103"},
                                                                {"BtnCreateImageMode", "MSG0104"}};

// The type options of a type-table section: every check box of every row after the first.
std::vector<QCheckBox*> OptionsOf(QWidget* section) {
  std::vector<QCheckBox*> out;
  if (!section) return out;
  const auto rows = section->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  bool first = true;
  for (QWidget* row : rows) {
    if (qobject_cast<QCheckBox*>(row)) continue;
    if (first) {
      first = false;
      continue;
    }
    for (QCheckBox* box : row->findChildren<QCheckBox*>()) out.push_back(box);
  }
  return out;
}

}  // namespace

CStartPage::CStartPage(CMainWnd& window) : window_(window) {
  all_ = Control<QCheckBox>(&window_, "ChkRecoverAll");
  for (const auto& [box, section] : kCategories)
    if (auto* b = Control<QCheckBox>(&window_, box))
      categories_.push_back({b, Control(&window_, section)});

  if (auto* b = Control<QAbstractButton>(&window_, "BtnStart"))
    connect(b, &QAbstractButton::clicked, this,
            [this] { window_.chooseMode(CMainWnd::kScanMode, false); });
  // The mode buttons: deleted files only (the fast engines), the complete scan twice (a
  // formatted partition and the deep scan both sweep the whole volume), and image mode.
  const int modes[] = {static_cast<int>(kModeDeleted), static_cast<int>(kModeFormatted),
                       static_cast<int>(kModeFormatted), -1};
  for (size_t i = 0; i < std::size(kModeButtons); ++i)
    if (auto* b = Control<QAbstractButton>(&window_, kModeButtons[i].first)) {
      const int mode = modes[i];
      connect(b, &QAbstractButton::clicked, this, [this, mode] {
        mode < 0 ? window_.chooseMode(window_.scanMode(), true) : window_.chooseMode(mode, false);
      });
      b->installEventFilter(this);  // the hover text
    }
  for (const auto& [box, section] : categories_) {
    QCheckBox* b = box;
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      applyCategory(b);
      updateParentBox();
      updateStartButton();
    });
  }
  if (all_) {
    connect(all_, &QAbstractButton::clicked, this, [this] {
      // The parent box sets all children: a click on a half or clear box checks them all.
      const bool on = all_->checkState() != Qt::Unchecked;
      all_->setCheckState(on ? Qt::Checked : Qt::Unchecked);
      for (const auto& [box, section] : categories_) box->setChecked(on);
      for (const auto& [box, section] : categories_) applySection(section, box->isChecked());
      updateStartButton();
    });
  }
}

void CStartPage::applyTexts() {
  for (const auto& [name, id] : kModeButtons)
    if (auto* b = Control<QAbstractButton>(&window_, name)) b->setToolTip(Msg(id));
  for (const auto& [box, id] : kCategoryTexts)
    if (auto* b = Control<QAbstractButton>(&window_, box)) b->setText(Msg(id));
  if (auto* b = Control<QAbstractButton>(&window_, "BtnStart")) b->setText(Msg("MSG1219"));
}

bool CStartPage::eventFilter(QObject* watched, QEvent* event) {
  // Pointing at a mode button says what it does.
  if (event->type() == QEvent::Enter)
    for (const auto& [name, id] : kModeButtons)
      if (watched->objectName() == name)
        if (auto* info = Control<QLabel>(&window_, "TxtMainInfo")) info->setText(Msg(id));
  return QObject::eventFilter(watched, event);
}

void CStartPage::applyAllSections() {
  for (const auto& [box, section] : categories_) applySection(section, box->isChecked());
}

void CStartPage::applySection(QWidget* section, bool checked) {
  for (QCheckBox* option : OptionsOf(section)) {
    for (const QString& ext :
         option->property("userData").toString().split('|', Qt::SkipEmptyParts)) {
      if (checked)
        selectedTypes_[ext.toStdString()] = option;  // the option added last wins
      else
        selectedTypes_.erase(ext.toStdString());  // for every option that shares it
    }
  }
}

void CStartPage::applyCategory(QCheckBox* box) {
  for (const auto& [b, section] : categories_)
    if (b == box) applySection(section, box->isChecked());
}

void CStartPage::updateParentBox() {
  if (!all_) return;
  int checked = 0;
  for (const auto& [box, section] : categories_) checked += box->isChecked();
  all_->setCheckState(checked == 0                                      ? Qt::Unchecked
                      : checked == static_cast<int>(categories_.size()) ? Qt::Checked
                                                                        : Qt::PartiallyChecked);
}

void CStartPage::updateStartButton() {
  bool any = false;
  for (const auto& [box, section] : categories_) any = any || box->isChecked();
  // The scan modes look for the same kinds as Start: with none ticked there is nothing to
  // look for. Copying into an image file does not depend on them.
  for (const char* name :
       {"BtnStart", "BtnDeletedRecovery", "BtnFormattedRecovery", "BtnDeepRecovery"})
    if (auto* b = Control(&window_, name)) b->setEnabled(any);
}

bool CStartPage::allKinds() const {
  for (const auto& [box, section] : categories_)
    if (!box->isChecked()) return false;
  return true;
}

std::string CStartPage::extensionPattern() const {
  SelectedTypes selected;
  for (const auto& [ext, option] : selectedTypes_) selected.push_back({ext, 0});
  return typePattern(selected);
}

}  // namespace kestrune
