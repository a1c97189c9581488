// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview/zip_members.h"

#include <archive.h>
#include <archive_entry.h>

#include <QFile>
#include <memory>

namespace kestrune {

// Copies the chosen members of a zip file into a map in one pass through libarchive, and tests a
// file for the zip signature. A member is gathered block by block and enters the map only when
// complete; a read error or a crossed bound drops it, and the loop goes on to the next header. The
// read fails if the file cannot be opened, or if the pass ends in an error with the map still
// empty.
bool ReadZipMembers(const QString& path, const std::function<bool(const std::string&)>& wanted,
                    ZipMembers& out) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return false;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), 64 * 1024) !=
      ARCHIVE_OK)
    return false;
  size_t total = 0;
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(entry);
    if (!name || !wanted(name)) continue;
    std::string data;
    char block[64 * 1024];
    bool fits = true;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), block, sizeof block);
      if (n < 0) {
        fits = false;
        break;
      }
      if (n == 0) break;
      // The bounds count unpacked bytes as they arrive, not a declared size. total covers kept
      // members only: at 80 MiB a 20 MiB member is dropped, yet a later one of 10 MiB still fits
      // under 96.
      if (data.size() + static_cast<size_t>(n) > kMaxMemberBytes ||
          total + data.size() + static_cast<size_t>(n) > kMaxMembersBytes) {
        fits = false;
        break;
      }
      data.append(block, static_cast<size_t>(n));
    }
    if (!fits) continue;
    total += data.size();
    // A repeated name replaces the earlier member, though both count towards total.
    out[name] = std::move(data);
  }
  // A container cut short still gives the members read before the damage.
  return r == ARCHIVE_EOF || !out.empty();
}

bool LooksLikeZip(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  // A file shorter than four bytes gives a shorter array, which compares unequal.
  const QByteArray head = f.read(4);
  return head == QByteArray("PK\x03\x04", 4);
}

}  // namespace kestrune
