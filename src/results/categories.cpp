// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/categories.h"

#include "core/text.h"

namespace kestrune {

// Sorts file names into kinds by looking up their extension in fixed pattern lists, and derives
// from it the category, the grouping type, the listing pattern and the temporary name for a
// preview. The lookups go through InList(), a substring search, so the order in which the lists
// are tested decides the result when an extension occurs in more than one. The lists are written
// in lowercase because the search lowercases only the extension.
const char* const kPhotoList =
    "*.bmp|*.gif|*.jpg|*.jpeg|*.png|*.psd|*.tif|*.tiff|*.pcx|*.scr|*.ico|*.nef|*.nrw|*.crw|*.cr2|"
    "*.sr2|*.arw|*.srf|*.divu|*.pgm|*.k25|*.kdc|*.dcr|*.raf|*.iff|*.pbm|*.mef|*.jp2|*.mos|*.x3f|"
    "*.orf|*.erf|*.indd|*.pef|*.psp|*.mrw|*.dng|*.raw|*.pct|*.tga|*.thm";
const char* const kAudioList =
    "*.mp3|*.wav|*.ape|*.aiff|*.rps|*.mid|*.midi|*.m4a|*.m4p|*.au|*.ogg|*.wma|*.rm|*.ra|*.acd|"
    "*.amr|*.at3|*.caf|*.dss|*.m4r|*.nra|*.snd";
// "rm" stands here and in kAudioList; categoryOf() tests audio first, so such a file is "audio".
const char* const kVideoList =
    "*.rmvb|*.rm|*.mpeg|*.mpg|*.mov|*.avi|*.wmv|*.asf|*.mp4|*.flv|*.fla|*.swf|*.m4v|*.3gp|*.dv|*."
    "3g2|"
    "*.m4b|*.mkv|*.mts|*.divx|*.ogm|*.moi|*.vob|*.ajp|*.f4v|*.mqv|*.svi|*.vid|*.tod|*.hdmov|"
    "*.mod|*.mxf|*.lrv";
const char* const kDocumentList =
    "*.doc|*.xls|*.ppt|*.odt|*.ods|*.odp|*.odg|*.pdf|*.docx|*.xlsx|*.pptx|*.ole|*.txt|*.xml|*.chm|*"
    ".htm|"
    "*.html|*.pst|*.dbx|*.wps|*.dps|*.et|*.one|*.mpp|*.mdb|*.db|*.sqlite|*.accdb|*.csv|*.json";
const char* const kArchiveList =
    "*.zip|*.rar|*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|*.iso";
// The tail from "*.zip" on repeats kArchiveList. An archive type added only there would get a
// category but no temporary name from PreviewTempName().
const char* const kPreviewDocumentList =
    "*.pdf|*.doc|*.dot|*.docx|*.dotx|*.docm|*.dotm|*.rtf|*.odt|*.ppt|*.pptx|*.pptm|*.pps|*.ppsx|"
    "*.ppsm|*.odp|*.xls|*.xlsx|*.xlsm|*.csv|*.odc|*.vsd|*.vsdm|*.vsdx|*.pub|*.mpp|*.ics|*.vcf|"
    "*.msg|*.zip|*.rar|*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|*.iso";

bool InList(std::string_view extension, const char* list) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string e = ToLowerAscii(extension);
  // An empty string is found at position 0 of any list, so without this test a name with no
  // extension would match them all.
  if (e.empty()) return false;
  return std::string_view(list).find(e) != std::string_view::npos;
}

std::string categoryOf(std::string_view name) {
  std::string e = ExtensionOf(name);
  if (e.empty()) return "others";
  if (InList(e, kPhotoList)) return "photo";
  if (InList(e, kAudioList)) return "audio";
  if (InList(e, kVideoList)) return "video";
  if (InList(e, kDocumentList)) return "document";
  if (InList(e, kArchiveList)) return "archive";
  return "others";
}

std::string NormalisedType(std::string_view name) {
  std::string e = ExtensionOf(name);
  if (e.empty()) return kNoExtensionType;
  // One lookup is enough, because no alias leads to another: none of the right-hand names appears
  // on the left.
  static const std::pair<const char*, const char*> kAliases[] = {
      {"jpeg", "jpg"},
      {"tiff", "tif"},
      {"scr", "pcx"},
      {"midi", "mid"},
      {"m4p", "m4a"},
      {"docx", "doc"},
      {"xlsx", "xls"},
      {"pptx", "ppt"},
      {"htm", "html"},
      // One type for the extensions one start-page option names.
      {"mpg", "mpeg"},
      {"sqlite", "db"},
      {"odg", "odp"}};
  for (const auto& [from, to] : kAliases)
    if (e == from) return to;
  return e;
}

FileTypeGroups groupByType(const std::vector<FoundFile>& files) {
  FileTypeGroups groups;
  // Each record is copied into its group. Files keep their input order within a group, while the
  // map orders the groups by type name.
  for (const FoundFile& f : files) groups[NormalisedType(f.name)].push_back(f);
  return groups;
}

std::string typePattern(const SelectedTypes& selected) {
  // No selection means no restriction, so the pattern then covers all five categories.
  if (selected.empty())
    return std::string(kPhotoList) + "|" + kAudioList + "|" + kVideoList + "|" + kDocumentList +
           "|" + kArchiveList;
  std::string out;
  for (const auto& [ext, option] : selected) {
    (void)option;
    if (!out.empty()) out += "|";
    // The extension is expected without its dot: "jpg" and "png" give "*.jpg|*.png". A repeated
    // extension is repeated in the pattern.
    out += "*." + ext;
  }
  return out;
}

std::string PreviewTempName(std::string_view name) {
  const std::string e = ExtensionOf(name);
  if (e.empty()) return {};
  std::string target;
  // These tests are not exclusive, and each match overwrites the last. "notes.txt" matches none of
  // the lists tested here and leaves target empty.
  if (InList(e, kPreviewDocumentList)) target = SanitizeFileName(name);
  if (InList(e, kAudioList) || InList(e, kVideoList)) target = "tmp.avi";
  if (InList(e, kPhotoList)) target = "tmp.jpg";
  return target;
}

const std::string& KnownExtensions() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::string known = std::string(kPhotoList) + "|" + kAudioList + "|" +
                                   kDocumentList + "|" + kVideoList + "|" + kArchiveList;
  return known;
}

}  // namespace kestrune
