/*
 * Turns what the user typed into scan entries, scans them one after another and gathers the found
 * files. ResolveTargets fills the entry list, RunScan drives each entry, and Collect reads those
 * that have an engine afterwards. The drive letter field ties the steps together: it is set before
 * the scan, and EngineOf uses it to get from a found file back to its engine. A signal reaches the
 * running scan only through gControl.
 */
#include "cli/scan_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "lang/language_manager.h"
#include "cli/cli_common.h"
#include "scan/result_collection.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "results/categories.h"
#include "storage/disk_registry.h"
#include "lang/format.h"
#include "storage/partition_table.h"
#include "storage/sector_reader.h"
#include "storage/targets.h"

namespace kestrune::cli {
namespace {

// Points at a JobControl that lives elsewhere, in RunScan on the stack, so it must be null again
// before that object dies. Atomic because the signal handler can read it at any moment.
std::atomic<JobControl*> gControl{nullptr};

void OnInterrupt(int) {
  if (JobControl* c = gControl.load()) c->cancel = true;
  // A second Ctrl-C ends the program at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes the whole path as one volume. If the reader cannot open it, the entry is returned all the
// same, with the length left at its default.
std::unique_ptr<TargetEntry> ImageEntry(const std::string& path) {
  auto e = std::make_unique<TargetEntry>();
  e->imagePath = path;
  e->target.driveLetter = NextRunningNumber();
  e->target.kind = TargetKind::kVolume;
  e->target.devicePath = path;
  SectorReader r;
  if (r.OpenImageReader(path) == kOk) e->target.length = r.totalSectors();
  return e;
}

// A whole-disk image: its partitions and gaps, each scanned as a partition of a disk that the
// image file stands in for.
bool ImagePartitions(const std::string& path, std::vector<std::unique_ptr<TargetEntry>>& out) {
  SectorReader reader;
  if (reader.OpenImageReader(path) != kOk) return false;
  PartitionTable table;
  // False makes ResolveTargets fall back to ImageEntry, so an image without partitions is read as
  // one volume. Up to here nothing has been added to out and no disk registered.
  if (ReadPartitionTable(reader, 512, &table) != kOk || table.scheme == TableScheme::kNone ||
      table.partitions.empty())
    return false;
  const uint32_t disk = RegisterImageAsDisk(path);
  std::vector<Extent> used;
  std::vector<ScanTarget> targets;
  for (const PartitionEntry& p : table.partitions) {
    // An extended partition is a container for logical ones, not a volume. It stays out of used as
    // well, so it does not count as occupied space.
    if (IsExtendedMbrType(p.mbrType)) continue;
    ScanTarget t;
    t.kind = TargetKind::kVolume;
    t.partitionNumber = p.number;
    t.partitionType = p.mbrType;
    t.start = p.start;
    t.length = p.length;
    targets.push_back(t);
    used.push_back({p.start, p.length});
  }
  for (const Extent& g : UnallocatedGaps(used, reader.totalSectors())) {
    ScanTarget t;
    t.kind = TargetKind::kGap;
    t.start = g.start;
    t.length = g.length;
    targets.push_back(t);
  }
  // Partitions and gaps were added in two separate runs; sorting by start puts the entries, and so
  // the scan, in disk order.
  std::sort(targets.begin(), targets.end(),
            [](const ScanTarget& a, const ScanTarget& b) { return a.start < b.start; });
  for (ScanTarget& t : targets) {
    auto e = std::make_unique<TargetEntry>();
    t.diskNumber = disk;
    t.driveLetter = RunningNumberFor(disk, t.start);
    t.devicePath =
        path +
        (t.kind == TargetKind::kGap ? " gap" : " partition " + std::to_string(t.partitionNumber));
    t.diskDevicePath = path;
    t.totalBytes = t.freeBytes = t.length * 512;
    e->target = t;
    out.push_back(std::move(e));
  }
  return true;
}

}  // namespace

int ResolveTargets(const std::string& target, std::vector<std::unique_ptr<TargetEntry>>& out) {
  out.clear();
  const bool number =
      !target.empty() && target.find_first_not_of("0123456789") == std::string::npos;
  struct stat st {};
  // An existing path made of digits wins: with a file called 3 in the current directory, 3 means
  // that file and not target number 3.
  if (number && ::stat(target.c_str(), &st) != 0) {
    TargetList list;
    list.refresh();
    unsigned long n = std::stoul(target);
    // The lookup takes 16 bits. Without the range check 65537 would wrap to 1 and pick an
    // unrelated target.
    const ScanTarget* t = n <= 0xFFFF ? list.findByLetter(static_cast<uint16_t>(n)) : nullptr;
    if (!t) {
      PrintError("no target number " + target + " (see kestrune-cli list --all)");
      return kExitUsage;
    }
    auto e = std::make_unique<TargetEntry>();
    e->target = *t;
    out.push_back(std::move(e));
    return kExitOk;
  }
  if (::stat(target.c_str(), &st) != 0) {
    PrintError(OpenFailureText(target, FromErrno(errno)));
    return kExitFailed;
  }
  if (S_ISREG(st.st_mode)) {
    if (::access(target.c_str(), R_OK) != 0) {
      PrintError(OpenFailureText(target, FromErrno(errno)));
      return kExitFailed;
    }
    if (!ImagePartitions(target, out)) out.push_back(ImageEntry(target));
    return kExitOk;
  }
  if (!S_ISBLK(st.st_mode)) {
    PrintError(target + " is neither an image file nor a block device");
    return kExitFailed;
  }
  TargetList list;
  list.refresh();
  // Devices are matched by device number and not by path, so a symbolic link to one works too. A
  // whole disk is tried first and gives all its listed targets; a volume gives a single entry.
  if (const DiskInfo* d = list.findDiskByDevice(st.st_rdev)) {
    auto it = list.byDisk().find(d->diskNumber);
    if (it != list.byDisk().end())
      for (const ScanTarget& t : it->second) {
        auto e = std::make_unique<TargetEntry>();
        e->target = t;
        out.push_back(std::move(e));
      }
  } else if (const ScanTarget* t = list.findVolumeByDevice(st.st_rdev)) {
    auto e = std::make_unique<TargetEntry>();
    e->target = *t;
    out.push_back(std::move(e));
  } else {
    // A block device the enumeration does not list (device-mapper, md): read it as an image.
    out.push_back(ImageEntry(target));
  }
  if (out.empty()) {
    PrintError("nothing to scan on " + target);
    return kExitFailed;
  }
  // A device we cannot read says so now, in one line, instead of failing inside the scan.
  SectorReader probe;
  // The entries all come from one target, so probing the first is enough. A listed entry is probed
  // through its disk, or through the typed path when no disk path is known.
  const std::string& disk = out.front()->imagePath.empty()
                                ? DiskDevicePath(out.front()->target.diskNumber)
                                : out.front()->imagePath;
  if (int32_t rc = probe.OpenDevicePath(disk.empty() ? target : disk); rc != kOk) {
    PrintError(OpenFailureText(disk.empty() ? target : disk, rc));
    return kExitFailed;
  }
  return kExitOk;
}

MessageText Messages() {
  return [](const std::string& id) { return CLanguageManager::Instance().text("Messages", id); };
}

// The pointer is stored before the handlers go in, so even the first signal finds this control.
// SIGTERM asks for the same orderly stop as Ctrl-C.
void CatchInterrupt(JobControl* control) {
  gControl = control;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

ProgressLine::ProgressLine() : tty_(::isatty(STDERR_FILENO) != 0) {}

// Text that comes too soon after the last one is dropped, not kept for later: within 200 ms on a
// terminal, 5 s elsewhere. A lastMs_ of -1 means nothing was shown yet, so the first call gets
// through, as does any call with force.
void ProgressLine::show(const std::string& text, bool force) {
  long long now = NowMs();
  const long long every = tty_ ? 200 : 5000;
  if (!force && lastMs_ >= 0 && now - lastMs_ < every) return;
  lastMs_ = now;
  if (tty_) {
    std::string line = "\r" + text;
    // Blanks wipe the tail of a longer previous text: 30 characters drawn over 34 are followed by
    // 4 spaces.
    if (text.size() < lastLen_) line += std::string(lastLen_ - text.size(), ' ');
    lastLen_ = text.size();
    std::fputs(line.c_str(), stderr);
    drawn_ = true;
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

// Ends the redrawn line so that other output starts on a fresh one, and resets the throttle so
// that the next show appears at once. Calling it twice in a row prints only one newline.
void ProgressLine::finish() {
  if (tty_ && drawn_) std::fputs("\n", stderr);
  drawn_ = false;
  lastLen_ = 0;
  lastMs_ = -1;
}

namespace {

class CliScanView final : public IScanView {
 public:
  CliScanView(ResumePolicy policy, ProgressLine& line) : policy_(policy), line_(line) {}
  void stage(const std::string& text) override {
    line_.finish();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void progress(const ScanReport& r) override {
    std::string text = std::to_string(r.percent) + "%";
    if (r.sectorsTotal)
      text += "  sectors " + std::to_string(r.sectorsDone) + "/" + std::to_string(r.sectorsTotal);
    text += "  files " + std::to_string(r.filesFound);
    text += r.remainingSeconds < 0 ? std::string("  estimating time")
                                   : "  " + FormatDuration(r.remainingSeconds) + " left";
    // The report at 100% is forced, or the throttle could swallow it and leave an older figure on
    // display.
    line_.show(text, r.percent >= 100);
  }
  bool askResume(const TargetEntry& entry) override {
    (void)entry;
    if (policy_ == ResumePolicy::kResume) return true;
    if (policy_ == ResumePolicy::kFresh) return false;
    if (!::isatty(STDIN_FILENO)) {
      std::fprintf(stderr, "Resuming the unfinished scan of this target (--fresh starts anew).\n");
      return true;
    }
    line_.finish();
    std::fprintf(stderr, "%s [Y/n] ", Messages()("MSG1206").c_str());
    std::string answer;
    std::getline(std::cin, answer);
    // Enter alone means yes, and so does the end of input, which also leaves answer empty.
    return answer.empty() || answer[0] == 'y' || answer[0] == 'Y';
  }

 private:
  ResumePolicy policy_;
  ProgressLine& line_;
};

class CliCollectView final : public ICollectView {
 public:
  explicit CliCollectView(ProgressLine& line) : line_(line) {}
  void stage(const std::string&) override {}
  void percent(int32_t value) override {
    line_.show("Collecting the results: " + std::to_string(value) + "%");
  }

 private:
  ProgressLine& line_;
};

}  // namespace

int RunScan(std::vector<std::unique_ptr<TargetEntry>>& entries, uint32_t mode,
            ResumePolicy resume, bool* cancelled) {
  JobControl control;
  CatchInterrupt(&control);
  ProgressLine line;
  CliScanView view(resume, line);
  // Unallocated gaps hold no file system: only the complete scan looks at them.
  if (mode == kModeDeleted && entries.size() > 1)
    std::erase_if(entries, [](const auto& e) { return e->target.kind == TargetKind::kGap; });
  int rc = kExitOk;
  // Each target on its own, so that one without a file system the deleted-files scan knows
  // does not keep the others from being scanned.
  for (auto& entry : entries) {
    std::vector<TargetEntry*> one{entry.get()};
    // All entries share this control. Only done is reset between them; cancel keeps its value, so
    // one Ctrl-C stops the current scan and the loop after it.
    control.done = false;
    int32_t end = RunScanDriver(one, mode, &view, control, Messages());
    line.finish();
    if (end == kNoEngine) {
      PrintError("nothing Kestrune can scan for deleted files on " +
                 (entry->imagePath.empty() ? entry->target.devicePath : entry->imagePath) +
                 " (no FAT, NTFS or ext file system); the complete scan (without --deleted) "
                 "can still find files by their contents");
      rc = kExitFailed;
    }
    if (control.cancel) break;
  }
  gControl = nullptr;
  *cancelled = control.cancel.load();
  bool any = false;
  // One engine is enough for success: if one of three partitions has no known file system, its
  // message is printed but the result is still kExitOk.
  for (auto& e : entries) any = any || e->engine != nullptr;
  return any ? kExitOk : rc;
}

// Joins the patterns with |, kinds before extensions: video with .CR2 gives kVideoList followed by
// |*.cr2. An unknown kind discards everything and returns an empty string, with the reason in
// *error.
std::string PatternFor(const std::vector<std::string>& types, const std::vector<std::string>& exts,
                       std::string* error) {
  if (types.empty() && exts.empty()) return typePattern({});
  std::string out;
  auto add = [&](const std::string& item) {
    if (!out.empty()) out += "|";
    out += item;
  };
  for (const std::string& t : types) {
    std::string k = ToLowerAscii(t);
    if (k == "photo" || k == "photos")
      add(kPhotoList);
    else if (k == "audio" || k == "music")
      add(kAudioList);
    else if (k == "video" || k == "videos")
      add(kVideoList);
    else if (k == "document" || k == "documents")
      add(kDocumentList);
    else if (k == "archive" || k == "archives")
      add(kArchiveList);
    else if (k == "other" || k == "others")
      add("*.other");
    else {
      if (error)
        *error = "unknown file kind \"" + t + "\" (photo, audio, video, document, archive, other)";
      return {};
    }
  }
  for (std::string e : exts) {
    while (!e.empty() && (e.front() == '.' || e.front() == '*')) e.erase(0, 1);
    // A | inside an extension would split it into two patterns. Such items, and those with nothing
    // left after stripping, are skipped without an error.
    if (e.empty() || e.find_first_of("|/") != std::string::npos) continue;
    add("*." + ToLowerAscii(e));
  }
  return out;
}

// Entries without an engine, such as those not reached after a cancel, are left out. The list only
// borrows pointers; entries keeps ownership.
std::vector<FoundFile> Collect(std::vector<std::unique_ptr<TargetEntry>>& entries,
                               const std::string& pattern) {
  std::vector<FoundFile> found;
  std::vector<TargetEntry*> list;
  for (auto& e : entries)
    if (e->engine) list.push_back(e.get());
  JobControl control;
  ProgressLine line;
  CliCollectView view(line);
  CollectResults(list, pattern, found, &view, control, Messages());
  line.finish();
  return found;
}

// The first entry with the record's letter decides. The engine still belongs to that entry, so the
// pointer must not outlive it.
IFileRecoveryParse* EngineOf(std::vector<std::unique_ptr<TargetEntry>>& entries,
                             const FoundFile& record) {
  for (auto& e : entries)
    if (e->target.driveLetter == record.driveLetter) return e->engine.get();
  return nullptr;
}

}  // namespace kestrune::cli
