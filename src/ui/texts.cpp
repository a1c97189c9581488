/*
 * Looks texts up in the one language manager instance on each call and converts them to QString,
 * apart from MessageTexts, which returns the lookup itself as a function.
 */
#include "ui/texts.h"

#include "lang/language_manager.h"

namespace kestrune {

QString Msg(const char* id) {
  return Qs(CLanguageManager::Instance().text("Messages", id));
}

QString MsgFormat(const char* id, std::initializer_list<FormatArg> args) {
  return Qs(FormatText(CLanguageManager::Instance().text("Messages", id), args));
}

QString SectionText(const char* section, const char* key) {
  return Qs(CLanguageManager::Instance().text(section, key));
}

MessageText MessageTexts() {
  return [](const std::string& id) { return CLanguageManager::Instance().text("Messages", id); };
}

}  // namespace kestrune
