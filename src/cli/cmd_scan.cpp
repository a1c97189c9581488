// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-cli scan TARGET [--deleted | --formatted] [--types …] [--ext …] [--json]
//                          [--resume | --fresh]
// Scans, then prints what was found: a tree by category and type, or JSON.
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "lang/display_text.h"
#include "cli/cli_common.h"
#include "cli/command.h"
#include "cli/scan_output.h"
#include "cli/scan_progress.h"
#include "results/scan_job_store.h"
#include "core/file_time.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "lang/format.h"

namespace kestrune::cli {

// Turns the scan command's arguments into a scan and a listing of what it found. The values land
// in ScanOptions, whose run builds a file pattern from them, resolves the target, scans it and
// collects the matching files into a ResultSet. PrintFound then writes that set as JSON or as a
// tree, looking up folders and data positions through the engines, so the session must still be
// alive at that point. A Ctrl-C that stops a scan or a collection is carried in a cancelled flag
// beside the exit code, so the files gathered by then are still listed.
void ScanOptions::addTo(CLI::App* cmd) {
  cmd->add_option("TARGET", target, "image file, block device, or a number from `list`")
      ->required();
  auto* del = cmd->add_flag("--deleted", deleted,
                            "only the deleted files the file system still knows (fast)");
  auto* fmt = cmd->add_flag("--formatted", formatted,
                            "complete scan: deleted files, reformatted volumes and file contents "
                            "(the default)");
  // CLI11 rejects the two flags together while parsing, so run has to look at `deleted` alone.
  del->excludes(fmt);
  // The delimiter splits one argument into several entries: photo,audio arrives as two. The words
  // are not checked here; run reports a bad one when it builds the pattern.
  cmd->add_option("--types", types, "photo,audio,video,document,archive,other")->delimiter(',');
  cmd->add_option("--ext", exts, "extensions, e.g. jpg,pdf")->delimiter(',');
  auto* res = cmd->add_flag("--resume", resume, "continue an unfinished scan without asking");
  // This local hides the member of the same name, so the bool that the flag sets has to be written
  // this->fresh.
  auto* fresh =
      cmd->add_flag("--fresh", this->fresh, "start anew even if an unfinished scan exists");
  res->excludes(fresh);
  cmd->add_flag("--quick", quick,
                "quick pass over bad regions: runs of unreadable sectors are skipped and not "
                "read again at the end (they are kept with the scan, for a later thorough scan "
                "or an image copy to read); without it every skipped sector is tried once more");
}

// Returns kExitOk even when the user stopped the work, so a caller must also look at *cancelled.
// It has to be initialised by the caller, because the early returns before RunScan leave it
// untouched.
int ScanOptions::run(ScanSession& session, ResultSet& found, bool* cancelled) {
  std::string error;
  std::string pattern = KindsPattern(types, exts, &error);
  if (!error.empty()) {
    PrintError(error);
    return kExitUsage;
  }
  // The pattern is checked first, so a mistyped kind ends with a usage error before the target is
  // touched.
  if (int rc = ResolveTargets(target, session); rc != kExitOk) return rc;
  if (beforeScan)
    if (int rc = beforeScan(session); rc != kExitOk) return rc;
  // --formatted is not consulted: leaving out --deleted already means the complete scan.
  const uint32_t mode = deleted ? kModeDeleted : kModeFormatted;
  ResumePolicy policy =
      resume ? ResumePolicy::kResume : (fresh ? ResumePolicy::kFresh : ResumePolicy::kAsk);
  // A stopped scan normally returns kExitOk here too, with *cancelled set, and goes on to Collect.
  // Collect uses a JobControl of its own, so the earlier Ctrl-C does not stop the collection as
  // well.
  if (int rc = RunScan(session, mode, policy, cancelled, quick); rc != kExitOk) return rc;
  if (!Collect(session, pattern, found)) {
    *cancelled = true;
    // `found` is only partly filled now, so counting what the filter left out would give a wrong
    // number.
    return kExitOk;
  }
  // Without a filter the second collection would use the same pattern again and could find nothing
  // more.
  if (!*cancelled && (!types.empty() || !exts.empty())) {
    // What the filter left out is said, with the way to see it: a lost .dat or .sqlite is
    // still a lost file.
    ResultSet all;
    if (!Collect(session, KindsPattern({}, {}, nullptr), all, true)) {
      *cancelled = true;
      // `found` is complete in this case, but the run still counts as cancelled and the notice is
      // dropped.
      return kExitOk;
    }
    // The test also keeps the unsigned subtraction from wrapping. With 120 files in all and 45
    // matching, 75 are reported as left out.
    if (all.size() > found.size()) {
      const size_t left = all.size() - found.size();
      std::fprintf(stderr, "%s\n",
                   CliText(left == 1 ? "LeftOutOne" : "LeftOutMany", {left}).c_str());
    }
  }
  return kExitOk;
}

namespace {

using nlohmann::json;

// These tags appear both in the JSON field "engine" and in the brackets of the tree, so changing
// one changes both outputs.
const char* KindName(uint32_t kind) {
  switch (kind) {
    case kSourceFastNtfs:
      return "ntfs-deleted";
    case kSourceFastFat:
      return "fat-deleted";
    case kSourceFormattedNtfs:
      return "ntfs-formatted";
    case kSourceFormattedFat:
      return "fat-formatted";
    case kSourceCarving:
      return "carved";
    case kSourceFastExFat:
      return "exfat-deleted";
    case kSourceFormattedExFat:
      return "exfat-formatted";
    case kSourceFastExt: return "ext-deleted";
    default:
      return "unknown";
  }
}

// Zero stands for no recorded time and gives an empty string instead of a made-up date.
std::string IsoTime(uint64_t ft) {
  if (ft == 0) return "";
  CivilTime t = FileTimeToCivil(ft);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// Names come from the disk: a control character in one would be a command to the terminal
// (or break the listing's lines), so C0 and C1 controls and DEL are shown as \xHH.
std::string Printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const bool c1 =
        c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += s[i];
      continue;
    }
    // Steps over the lead byte, so the pair C2 9B becomes the single escape \x9b and its second
    // byte is not visited again.
    if (c1) c = static_cast<unsigned char>(s[++i]);
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out;
}

}  // namespace

std::string FolderOf(const ScanSession& session, const FoundFile& f) {
  IFileRecoveryParse* e = session.engineOf(f);
  std::string path;
  if (e) e->GetRecordPath(f, path);
  return path;
}

// The sector where a file's data begins, as its engine lays the data out (0 when none is
// placed: a folder, an empty or resident file, or an engine that cannot tell).
static uint64_t FirstDataSector(IFileRecoveryParse* engine, const FoundFile& f,
                                uint32_t sectorSize) {
  std::vector<FileExtent> runs;
  // The sector size is tested before the division below, and a failed extent query counts as no
  // position.
  if (!engine || f.isFolder || sectorSize == 0 || engine->FileExtents(f, runs) != kOk) return 0;
  // Takes the first placed run in the engine's order, which need not be the lowest on the disk. An
  // offset of 1048576 with 512-byte sectors gives sector 2048.
  for (const FileExtent& r : runs)
    if (r.kind == FileExtent::kPlaced) return r.imageOffset / sectorSize;
  return 0;
}

void PrintFound(const ScanSession& session, const ResultSet& found, bool asJson,
                bool cancelled) {
  // The sector size of each target, by its running number.
  std::map<uint16_t, uint32_t> sectorSizes;
  for (const TargetEntry* t : session.scanned())
    sectorSizes[t->target.driveLetter] = t->target.sectorSize ? t->target.sectorSize : 512;
  // One record buffer serves the whole function. folderOf reads it too, so found.record(i, f) must
  // have succeeded for the same i before folderOf(i) is called.
  FoundFile f;
  auto folderOf = [&](size_t i) {
    std::string path;
    if (IFileRecoveryParse* e = found.engine(i)) e->GetRecordPath(f, path);
    return path;
  };
  if (asJson) {
    // Written file by file, as one document would print: a million files never stand in
    // memory as one JSON tree.
    std::printf("{\n  \"cancelled\": %s,\n  \"files\": [", cancelled ? "true" : "false");
    for (size_t i = 0; i < found.size(); ++i) {
      if (found.record(i, f) != kOk) continue;
      std::string name(RecordName(f));
      const auto size = sectorSizes.find(f.driveLetter);
      // A record whose target is not in the map falls back to 512, as does a target that gives no
      // sector size.
      const uint64_t first =
          FirstDataSector(found.engine(i), f, size == sectorSizes.end() ? 512 : size->second);
      const json one{{"name", name},
                     {"folder", folderOf(i)},
                     {"size", uint64_t{f.fileSize}},
                     {"created", IsoTime(f.createdTime)},
                     {"modified", IsoTime(f.modifiedTime)},
                     {"accessed", IsoTime(f.accessedTime)},
                     {"category", categoryOf(name)},
                     {"type", NormalisedType(name)},
                     {"engine", KindName(f.sourceKind)},
                     {"signatureOk", SignatureOk(f)},
                     {"incomplete", ContentIncomplete(f)},
                     {"rebuilt", ContentRebuilt(f)},
                     {"freeClusters", ContentFreeClusters(f)},
                     {"overwritten", ContentOverwritten(f)},
                     {"nameOnly", ContentNameOnly(f)},
                     {"firstSector", first ? json(first) : json(nullptr)},
                     {"entrySector", uint64_t{f.locationSector}},
                     {"target", uint16_t{f.driveLetter}}};
      std::string text = one.dump(2);
      // dump(2) indents relative to the object itself, so four spaces are put before its first
      // line and after every line break to fit it into the files array.
      std::string indented = "    ";
      for (char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
      }
      std::printf("%s\n%s", i ? "," : "", indented.c_str());
    }
    // An empty set closes as [] on the same line; otherwise the bracket goes on a line of its own.
    std::printf("%s]\n}\n", found.empty() ? "" : "\n  ");
    return;
  }
  // Sets the order of the tree. A category missing from this array would be counted in the final
  // total but never listed.
  static const Category kOrder[] = {Category::kPhoto,    Category::kAudio,   Category::kVideo,
                                    Category::kDocument, Category::kArchive, Category::kOther};
  // Row numbers by category and type: four bytes a file.
  std::map<Category, std::map<std::string, std::vector<uint32_t>>> byCategory;
  // Rows are added in ascending order, so files of one type keep their order in the result set,
  // while the map sorts the types by name.
  for (size_t i = 0; i < found.size(); ++i)
    byCategory[found.row(i).category][NormalisedType(found.name(i))].push_back(
        static_cast<uint32_t>(i));
  if (found.empty()) std::printf("%s\n", CliText("NoneOfTheKinds").c_str());
  for (Category cat : kOrder) {
    auto it = byCategory.find(cat);
    if (it == byCategory.end()) continue;
    size_t n = 0;
    for (auto& [type, rows] : it->second) n += rows.size();
    std::printf("%s (%zu)\n", CategoryName(cat), n);
    for (auto& [type, rows] : it->second) {
      std::printf("  %s (%zu)\n", type.c_str(), rows.size());
      for (uint32_t i : rows) {
        // The row holds all the line shows but the folder: only a file system's record is
        // read again for it (carved files have none; in this order, rows lie far apart in
        // the log).
        const ResultRow& r = found.row(i);
        std::string folder;
        if (r.sourceKind != kSourceCarving) {
          // Refills f for this row; the name-only test further down relies on it as well.
          if (found.record(i, f) != kOk) continue;
          folder = Printable(folderOf(i));
        }
        std::string when = r.modifiedTime ? FormatFileTime(r.modifiedTime) : std::string("-");
        std::string flags = KindName(r.sourceKind);
        // Overwritten clusters already explain a content mismatch, so a file with both gets only
        // this remark.
        if (r.overwritten)
          flags += ", overwritten: its clusters belong to a file now on the disk";
        else if (!r.signatureOk)
          flags += ", content does not match (overwritten?)";
        if (r.incomplete) flags += ", incomplete: only the first part was found";
        if (r.rebuilt) flags += ", rebuilt from several places";
        if (r.freeClusters) flags += ", read through free clusters";
        // The kind is tested first because f was not read for a carved file and still holds an
        // earlier record.
        if (r.sourceKind != kSourceCarving && ContentNameOnly(f))
          flags += ", only the name survives";
        std::printf("    %s%s  %s  %s  [%s]\n", folder.c_str(), Printable(found.name(i)).c_str(),
                    FormatSize(static_cast<int64_t>(r.fileSize)).c_str(), when.c_str(),
                    flags.c_str());
      }
    }
  }
  const bool one = found.size() == 1;
  const char* key = cancelled ? (one ? "FoundOneStopped" : "FoundManyStopped")
                              : (one ? "FoundOne" : "FoundMany");
  std::printf("%s\n", CliText(key, {found.size()}).c_str());
}

namespace {

// CLI11 keeps references to the option fields until parsing, long after this function has
// returned. The callback's copy of the shared pointer keeps them alive.
void SetupScan(CLI::App& app, int* exitCode) {
  auto opts = std::make_shared<ScanOptions>();
  CLI::App* cmd =
      app.add_subcommand("scan", "Scan a card, disk, partition or image and list the lost files found");
  opts->addTo(cmd);
  cmd->add_flag("--json", opts->asJson, "print the found files as JSON");
  // Runs inside app.parse, so the result reaches main through exitCode and not as a return value.
  cmd->callback([opts, exitCode] {
    ScanSession session(Messages(), ScanJobStore::Instance());
    ResultSet found;
    bool cancelled = false;
    int rc = opts->run(session, found, &cancelled);
    // On failure no listing is printed, so --json leaves no half document behind.
    if (rc != kExitOk) {
      *exitCode = rc;
      return;
    }
    PrintFound(session, found, opts->asJson, cancelled);
    *exitCode = cancelled ? kExitCancelled : ScanEndStatus(session);
  });
}

}  // namespace

// Registers during static initialisation, before main runs. SetupScan itself is called later, once
// main has sorted the commands; 30 is only the sort key.
KESTRUNE_CLI_COMMAND(30, SetupScan);

}  // namespace kestrune::cli
