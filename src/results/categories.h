// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// File categories: the extension lists the whole program shares, the membership test,
// the category folder of a name, grouping by normalised type and the listing pattern. The
// lists are the one table of extensions to kinds: a file named by a file system and a carved
// one of the same extension are of the same kind (the start page's type options name the
// same extensions).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/found_file.h"

namespace kestrune {

extern const char* const kPhotoList;
extern const char* const kAudioList;
extern const char* const kVideoList;
extern const char* const kDocumentList;
extern const char* const kArchiveList;
extern const char* const kPreviewDocumentList;

// True when the extension (with or without its dot, any case) occurs anywhere in the list
// text: a plain substring search, so "if" is in the photo list because "gif" holds it.
bool InList(std::string_view extension, const char* list);

// "photo", "audio", "video", "document", "archive" or "others".
std::string categoryOf(std::string_view name);

// The normalised type of a name without an extension.
inline constexpr const char* kNoExtensionType = "unknown";

// The normalised type of a name: extension lowercased, kNoExtensionType when there is none,
// and the aliases folded (jpeg → jpg, tiff → tif, docx → doc, …).
std::string NormalisedType(std::string_view name);

using FileTypeGroups = std::map<std::string, std::vector<FoundFile>>;
FileTypeGroups groupByType(const std::vector<FoundFile>& files);

// Ordered extension → type option, as the start page's choices make it.
using SelectedTypes = std::vector<std::pair<std::string, int>>;
// "*.a|*.b|…" of the selected extensions, or all five category lists when none is selected.
std::string typePattern(const SelectedTypes& selected);

// The file a preview of this found file goes to, in the ScanLog folder: the sanitised name for
// a document or archive, "tmp.avi" for audio and video, "tmp.jpg" for a picture (a later kind
// wins over an earlier one); empty when the preview reads into memory instead.
std::string PreviewTempName(std::string_view name);

// The five category lists joined in the order photo, audio, document, video, archive, as
// the scan log uses them to tell known extensions from "other" ones.
const std::string& KnownExtensions();

}  // namespace kestrune
