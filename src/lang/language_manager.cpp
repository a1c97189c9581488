// SPDX-License-Identifier: GPL-3.0-or-later
#include "lang/language_manager.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lang/ini_file.h"

namespace kestrune {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxIniBytes = 16u << 20;  // no sound settings or language file is larger
constexpr size_t kLanguageKeyChars = 63;    // the settings have always kept this much
constexpr const char* kDefaultLanguage = "English";

// A file that cannot be opened gives an empty string, and a read error ends the text at what was
// read before it.
std::string ReadFileBytes(const std::string& path) {
  std::string out;
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY);
  if (!fd) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the call before any data arrives; that is no end of file, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxIniBytes) {
      out.resize(kMaxIniBytes);
      break;
    }
  }
  fd.reset();
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<IniSection> ReadIni(const std::string& path) {
  return ParseIni(DecodeIniBytes(ReadFileBytes(path)));
}

// A language key names a file in the language folder and nothing else.
bool IsPlainFileName(const std::string& key) {
  // The length 2 is needed to get the NUL into the set, since a plain literal would end before it.
  // Refusing "/" keeps "../x" from leaving the folder.
  return !key.empty() && key != "." && key != ".." &&
         key.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string HomeFolder() {
  const char* home = getenv("HOME");
  // An empty HOME counts as unset, and the password database is asked instead.
  if (home != nullptr && home[0] != '\0') return home;
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/tmp";
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the old file whole. Returns 0 or an errno value.
int32_t WriteReplacing(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // A failure here is not checked, because opening the file below then fails and supplies the
  // error.
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string temp = path + ".tmp";
  UniqueFd fd = UniqueFd::Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return errno;
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Closing can bring up a delayed write error, so it comes before the rename; an earlier error is
  // kept.
  if (!fd.close() && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

}  // namespace

std::string GetModuleDirectory() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    // readlink adds no terminating NUL, so the length has to come from n.
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }();
  return dir;
}

std::string DataFolder() {
  const std::string exeDir = GetModuleDirectory();
  if (exeDir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(exeDir + "Languages", ec)) return exeDir;
  // <prefix>/bin/kestrune → <prefix>/share/kestrune/
  fs::path prefix = fs::path(exeDir).parent_path().parent_path();
  // exeDir ends in "/", so the first parent_path() removes just that slash: "/usr/bin/" becomes
  // "/usr/bin", then "/usr", and the result is "/usr/share/kestrune/".
  return (prefix / "share" / "kestrune").string() + "/";
}

std::string UserSettingsPath() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  std::string base = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : HomeFolder() + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Kestrune/config.ini";
}

CLanguageManager& CLanguageManager::Instance() {
  static CLanguageManager table(DataFolder(), UserSettingsPath());
  return table;
}

CLanguageManager::CLanguageManager(std::string dataFolder, std::string userSettingsPath)
    : dataFolder_(std::move(dataFolder)), userSettings_(std::move(userSettingsPath)) {
  // Paths are formed by plain joining, as in dataFolder_ + "config.ini", so the slash must be
  // there before readSettings() runs.
  if (!dataFolder_.empty() && dataFolder_.back() != '/') dataFolder_ += '/';
  readSettings();
  loadLanguage(current_);
}

void CLanguageManager::readSettings() {
  // The user's settings come first; the shipped file fills in what they do not say.
  const std::vector<IniSection> user = ReadIni(userSettings_);
  const std::vector<IniSection> shipped = ReadIni(dataFolder_ + "config.ini");

  // lang points into user or shipped, so both must live until its text is copied into current_.
  const std::string* lang = FindIniValue(user, "DefaultLanguage", "Default");
  if (lang == nullptr) lang = FindIniValue(shipped, "DefaultLanguage", "Default");
  current_ = lang != nullptr ? *lang : kDefaultLanguage;
  if (current_.size() > kLanguageKeyChars) current_.resize(kLanguageKeyChars);

  languages_.clear();
  const IniSection* list = nullptr;
  // The lists are not merged: a "Languages" section in the user's file, even an empty one,
  // replaces the shipped one.
  for (const auto* ini : {&user, &shipped}) {
    for (const IniSection& s : *ini)
      if (s.name == "Languages") list = &s;
    if (list != nullptr) break;
  }
  if (list != nullptr) languages_.assign(list->lines.begin(), list->lines.end());
}

bool CLanguageManager::loadLanguage(const std::string& key) {
  // Cleared before the checks, so a failed load shows empty texts and not those of the previous
  // language. This also ends the references handed out by GetSection.
  sections_.clear();
  if (!IsPlainFileName(key)) return false;
  const std::string path = languageFolder() + key + ".ini";
  if (!FileExists(path)) return false;
  for (const IniSection& s : ReadIni(path)) sections_.emplace(s.name, FirstWins(s));
  return true;
}

CLanguageManager::Section& CLanguageManager::GetSection(const std::string& name) {
  // operator[] may insert, so this changes the table; text() does not.
  return sections_[name];
}

const std::string& CLanguageManager::Lookup(const Section& section, const std::string& key) {
  // Static because a reference is returned, which must stay valid after the call.
  static const std::string kEmpty;
  auto it = section.find(key);
  return it == section.end() ? kEmpty : it->second;
}

const std::string& CLanguageManager::text(const std::string& section,
                                          const std::string& key) const {
  static const std::string kEmpty;
  auto it = sections_.find(section);
  return it == sections_.end() ? kEmpty : Lookup(it->second, key);
}

void CLanguageManager::SetLanguage(const std::string& key) {
  // A key that would break the settings file's lines is never written.
  if (key.empty() || key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return;
  const std::string text = DecodeIniBytes(ReadFileBytes(userSettings_));
  // With no settings file yet, text is empty and the new file holds "[DefaultLanguage]" and the
  // "Default=" line. This is also the last use of key: it may refer to an entry of languages_ or
  // to current_, which readSettings() replaces.
  WriteReplacing(userSettings_, SetIniValue(text, "DefaultLanguage", "Default", key));
  readSettings();
  loadLanguage(current_);
}

}  // namespace kestrune
