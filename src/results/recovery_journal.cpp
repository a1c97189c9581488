// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/recovery_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/file_io.h"
#include "core/result_codes.h"
#include "core/text.h"

namespace kestrune {
namespace {

// Keeps an append-only text file of key, tab, path lines together with a map from hashed key to
// path. open() fills the map from the file and then opens that file for appending; noteWriting()
// updates both. recoveredBefore() and earlierFiles() answer from the map but check the disk each
// time, so an entry whose file has gone counts for nothing. PathFor() and KeyOf() must give the
// same text on every run, or earlier work is not found.
constexpr const char* kJournalFolder = "recoveries";
constexpr size_t kMaxLine = 8192;  // a key and a path: far below; longer lines are damage

// FNV-1a, 64 bits: names the journal file and stands for a key in memory; not a guard against
// anything.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not sign-extended before the xor.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// lstat does not follow links, so a symbolic link or a folder at a journalled path does not pass
// for a recovered file.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Tabs and line ends would break a line apart: names from a disk never carry them into it.
std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash is doubled so that a name holding a real backslash and "t" comes back as those
    // two characters, not as a tab.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
  }
  return out;
}

}  // namespace

std::string RecoveryJournal::PathFor(const std::string& scanLogFolder,
                                     const std::vector<std::string>& sources,
                                     const std::string& destination, bool keepFolders) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, so a destination can be
  // named before it is made.
  std::string dest = std::filesystem::weakly_canonical(destination, ec).string();
  if (ec || dest.empty()) dest = destination;
  std::vector<std::string> sorted = sources;
  for (std::string& s : sorted) {
    const std::string canonical = std::filesystem::weakly_canonical(s, ec).string();
    if (!ec && !canonical.empty()) s = canonical;
  }
  // Sorted, so that the same sources given in another order lead to the same journal.
  std::sort(sorted.begin(), sorted.end());
  std::string name = dest + '\n' + (keepFolders ? "folders" : "kinds");
  for (const std::string& s : sorted) name += '\n' + s;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(name)));
  return scanLogFolder + "/" + kJournalFolder + "/Recovery_" + hex;
}

// The name comes last because it alone may contain ':', and escaped because the first tab of a
// line ends the key.
std::string RecoveryJournal::KeyOf(const FoundFile& record) {
  return std::to_string(uint32_t{record.sourceKind}) + ":" +
         std::to_string(uint16_t{record.driveLetter}) + ":" +
         std::to_string(uint64_t{record.locationSector}) + ":" +
         std::to_string(uint32_t{record.firstUnit}) + ":" +
         std::to_string(uint64_t{record.fileSize}) + ":" + Escaped(RecordName(record));
}

int32_t RecoveryJournal::open(const std::string& path) {
  paths_.clear();
  fd_.reset();
  {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) continue;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;  // a line cut short by a kill
      // A later line for the same key replaces the earlier one, so the last path noted wins.
      paths_[Fnv1a(line.substr(0, tab))] = Unescaped(std::string_view(line).substr(tab + 1));
    }
  }
  std::error_code ec;
  // The error is not looked at here: without the folder, the open below fails and returns its own.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  fd_ = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  return fd_ ? kOk : FromErrno(errno);
}

int32_t RecoveryJournal::openFresh(const std::string& path) {
  ::unlink(path.c_str());
  return open(path);
}

size_t RecoveryJournal::earlierFiles() const {
  size_t n = 0;
  for (const auto& [key, path] : paths_) n += IsRegularFile(path) ? 1 : 0;
  return n;
}

bool RecoveryJournal::recoveredBefore(const FoundFile& record, std::string& path) const {
  const auto it = paths_.find(Fnv1a(KeyOf(record)));
  if (it == paths_.end() || !IsRegularFile(it->second)) return false;
  path = it->second;
  return true;
}

void RecoveryJournal::noteWriting(const FoundFile& record, const std::string& path) {
  const std::string key = KeyOf(record);
  // The map is updated even when no file is open, so lookups in this run still see the note.
  paths_[Fnv1a(key)] = path;
  if (!fd_) return;
  const std::string line = key + '\t' + Escaped(path) + '\n';
  // One write per line (O_APPEND): a kill leaves whole lines and at most one cut-short last one.
  if (WriteAll(fd_.get(), reinterpret_cast<const uint8_t*>(line.data()), line.size()) != kOk)
    fd_.reset();
}

}  // namespace kestrune
