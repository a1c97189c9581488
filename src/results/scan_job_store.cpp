// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/scan_job_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <system_error>

#include "core/file_time.h"
#include "core/unique_fd.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "storage/bad_sector_map.h"
#include "storage/device_identity.h"
#include "storage/disk_registry.h"
#include "storage/volumes.h"

namespace kestrune {
namespace fs = std::filesystem;
namespace {

constexpr const char* kIndexName = "config";
constexpr const char* kIndexTempName = "config.tmp";
constexpr size_t kPathUnits = 260;  // char16_t units of a stored path, NUL included

// The unreadable sectors a job's scan met are kept in its folder: a resumed scan, and every
// later run that uses the job's findings, never ask the device for them again.
std::string DeviceKeyOf(uint32_t diskNumber, const std::string& imagePath) {
  return BadSectorKeyForPath(imagePath.empty() ? DiskDevicePath(diskNumber) : imagePath);
}

void LoadBadSectors(const std::string& jobFolder, uint32_t diskNumber,
                    const std::string& imagePath) {
  // Only a reader that has the device open holds its map; the engines open it first.
  if (auto map = FindBadSectorMap(DeviceKeyOf(diskNumber, imagePath)))
    map->load(jobFolder + kBadSectorFileName);
}

void SaveBadSectors(const std::string& jobFolder, uint32_t diskNumber,
                    const std::string& imagePath) {
  auto map = FindBadSectorMap(DeviceKeyOf(diskNumber, imagePath));
  if (map && !map->empty()) map->save(jobFolder + kBadSectorFileName);
}

int32_t WriteAllFd(int fd, const void* data, size_t len);
std::string PathField(const char16_t (&field)[kPathUnits]);

// The identity of the medium a job of a block device was made of (DeviceContentIdentity), kept
// in its folder: the device's number and size name a reader slot or a loop device, and another
// card there is not the one the job's findings and unreadable sectors belong to.
constexpr const char* kMediumFileName = "medium";

bool IsBlockDevice(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// False when the folder keeps no identity (a job saved before jobs carried one).
bool ReadMedium(const std::string& jobFolder, std::string& identity) {
  identity.clear();
  UniqueFd fd = UniqueFd::Open(jobFolder + kMediumFileName, O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  identity.assign(buf, static_cast<size_t>(n));
  while (!identity.empty() && (identity.back() == '\n' || identity.back() == '\r'))
    identity.pop_back();
  return true;
}

void WriteMedium(const std::string& jobFolder, const std::string& identity) {
  const std::string path = jobFolder + kMediumFileName, temp = path + ".new";
  UniqueFd fd = UniqueFd::Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) return;
  const std::string line = identity + "\n";
  const bool ok = WriteAllFd(fd.get(), line.data(), line.size()) == kOk && fd.close();
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

std::string SourceOf(const ScanJob& j) {
  const std::string image = PathField(j.imagePath);
  return image.empty() ? DiskDevicePath(j.diskNumber) : image;
}

std::string DefaultScanLogFolder() {
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {  // relative values are ignored, as XDG says
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      struct passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Kestrune/ScanLog";
}

std::string PathField(const char16_t (&field)[kPathUnits]) {
  return Utf16ToUtf8(field, kPathUnits);
}

// False when the path does not fit the field (it is never stored cut short: a cut path
// could name another folder).
bool SetPathField(char16_t (&field)[kPathUnits], const std::string& utf8) {
  std::u16string u = Utf8ToUtf16(utf8);
  if (u.size() >= kPathUnits) return false;
  memset(field, 0, sizeof field);
  std::copy(u.begin(), u.end(), field);
  return true;
}

std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::string WithoutSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool ImageWriteTime(const std::string& path, uint64_t& ft) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  ft = UnixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  return true;
}

int32_t WriteAllFd(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return kOk;
}

// True when candidate lies strictly inside base, both resolved through symlinks and "..".
bool StrictlyInside(const fs::path& base, const fs::path& candidate) {
  std::error_code ec;
  fs::path b = fs::weakly_canonical(base, ec);
  if (ec) return false;
  fs::path c = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  b = b.lexically_normal();
  c = c.lexically_normal();
  if (!b.has_filename()) b = b.parent_path();
  if (!c.has_filename()) c = c.parent_path();
  auto bi = b.begin(), ci = c.begin();
  for (; bi != b.end(); ++bi, ++ci) {
    if (ci == c.end() || *bi != *ci) return false;
  }
  return ci != c.end();  // at least one component below base
}

}  // namespace

static std::string& ChosenFolder() {
  static std::string folder;
  return folder;
}

ScanJobStore& ScanJobStore::Instance() {
  static ScanJobStore store(InstanceFolder());
  return store;
}

void ScanJobStore::UseFolderForInstance(const std::string& folder) { ChosenFolder() = folder; }

std::string ScanJobStore::InstanceFolder() {
  const std::string& chosen = ChosenFolder();
  if (chosen.empty()) return DefaultScanLogFolder();
  std::error_code ec;
  const fs::path absolute = fs::absolute(chosen, ec);
  return WithoutSlash(ec ? chosen : absolute.lexically_normal().string());
}

ScanJobStore::ScanJobStore(std::string scanLogFolder)
    : folder_(WithoutSlash(std::move(scanLogFolder))) {
  load();
}

void ScanJobStore::load() {
  counter_ = 0;
  jobs_.clear();
  const std::string index = folder_ + "/" + kIndexName;
  const std::string temp = folder_ + "/" + kIndexTempName;
  struct stat st {};
  // A save that died between writing "config.tmp" and renaming it leaves only the former.
  if (::stat(index.c_str(), &st) != 0 && errno == ENOENT && ::stat(temp.c_str(), &st) == 0)
    ::rename(temp.c_str(), index.c_str());

  UniqueFd fd = UniqueFd::Open(index, O_RDONLY);
  if (!fd) return;
  uint8_t counter[8];
  auto readFull = [&](void* dst, size_t len) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::read(fd.get(), static_cast<uint8_t*>(dst) + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done == len;
  };
  if (readFull(counter, sizeof counter)) {
    memcpy(&counter_, counter, sizeof counter_);
    ScanJob job;
    // Whole records only: a truncated tail is dropped.
    while (readFull(&job, sizeof job)) {
      job.imagePath[kPathUnits - 1] = u'\0';
      job.jobFolder[kPathUnits - 1] = u'\0';
      jobs_.push_back(job);
    }
  }
  fd.reset();
}

std::string ScanJobStore::currentJobFolder() const {
  std::lock_guard hold(mu_);
  return currentJobFolderLocked();
}

std::string ScanJobStore::currentJobFolderLocked() const {
  if (resumed_) return resumedFolder_;
  return folder_ + "/" + std::to_string(counter_) + "/";
}

std::string ScanJobStore::beginNewJob() {
  std::lock_guard hold(mu_);
  resumed_ = false;
  resumedFolder_.clear();
  // A number whose folder still belongs to a saved job is passed over: the leftover folder
  // removed below must never be a resumable scan (an index from another counter, or damaged).
  auto saved = [&](const std::string& folder) {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const ScanJob& j) {
      return WithSlash(PathField(j.jobFolder)) == folder;
    });
  };
  do {
    ++counter_;
  } while (saved(currentJobFolderLocked()) && counter_ != UINT64_MAX);
  removeJobLocked(currentJobFolderLocked());
  return currentJobFolderLocked();
}

void ScanJobStore::takeBackNewJob() {
  std::lock_guard hold(mu_);
  if (resumed_ || counter_ == 0) return;
  removeJobLocked(currentJobFolderLocked());  // whatever a failed first stage left there
  --counter_;
}

bool ScanJobStore::findJobForPartition(uint32_t diskNumber, uint64_t firstSector,
                                       uint64_t sectorCount, uint16_t driveLetter, ScanJob& out) {
  std::lock_guard hold(mu_);
  const uint64_t freeBytes = FreeBytesOfVolume(driveLetter);
  auto seen = std::find_if(freeSeen_.begin(), freeSeen_.end(), [&](const FreeBytesSeen& f) {
    return f.diskNumber == diskNumber && f.firstSector == firstSector &&
           f.sectorCount == sectorCount;
  });
  if (seen != freeSeen_.end())
    seen->freeBytes = freeBytes;
  else
    freeSeen_.push_back({diskNumber, firstSector, sectorCount, freeBytes});
  std::string identity;
  // Another card's jobs are told of only when none of this one's is found.
  const size_t notesBefore = passedOver_.size();
  auto it = jobs_.begin();
  for (;;) {
    it = std::find_if(it, jobs_.end(), [&](const ScanJob& j) {
      return j.diskNumber == diskNumber && j.firstSector == firstSector &&
             j.sectorCount == sectorCount;
    });
    if (it == jobs_.end()) return false;
    const Fit fit = fitsMediumLocked(*it, identity);
    if (fit == Fit::kYes) break;
    if (fit == Fit::kUnverifiable) {
      // It can never be told to be this card's: dropped, and this one is scanned afresh.
      const std::string folder = PathField(it->jobFolder);
      const size_t at = static_cast<size_t>(it - jobs_.begin());
      removeJobLocked(folder);
      it = jobs_.begin() + static_cast<std::ptrdiff_t>(at);
      continue;
    }
    ++it;  // another card's job: kept for that card
  }
  passedOver_.resize(notesBefore);
  if (it->freeBytes != freeBytes) {
    // The volume changed since the job was saved: its findings no longer fit.
    removeJobLocked(PathField(it->jobFolder));
    return false;
  }
  out = *it;
  resumed_ = true;
  resumedFolder_ = WithSlash(PathField(it->jobFolder));
  LoadBadSectors(resumedFolder_, diskNumber, {});
  return true;
}

bool ScanJobStore::findJobForImage(const std::string& imagePath, ScanJob& out) {
  std::lock_guard hold(mu_);
  uint64_t writeTime = 0;
  ImageWriteTime(imagePath, writeTime);
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const ScanJob& j) { return PathField(j.imagePath) == imagePath; });
  if (it == jobs_.end()) return false;
  // A block device named as an image: its node's time says nothing of the medium in it.
  std::string identity;
  if (fitsMediumLocked(*it, identity) != Fit::kYes) {
    removeJobLocked(PathField(it->jobFolder));
    return false;
  }
  if (it->imageWriteTime != writeTime) {
    removeJobLocked(PathField(it->jobFolder));
    return false;
  }
  out = *it;
  resumed_ = true;
  resumedFolder_ = WithSlash(PathField(it->jobFolder));
  LoadBadSectors(resumedFolder_, kImageDiskNumber, imagePath);
  return true;
}

size_t ScanJobStore::loadBadSectors(const std::string& sourcePath) {
  std::lock_guard hold(mu_);
  auto map = FindBadSectorMap(BadSectorKeyForPath(sourcePath));
  if (!map) return 0;
  const std::string key = BadSectorKeyForPath(sourcePath);
  size_t loaded = 0;
  const size_t notesBefore = passedOver_.size();  // the lookups have told of them already
  std::map<uint64_t, std::string> identities;     // of the medium now present, per volume start
  for (const ScanJob& j : jobs_) {
    const std::string image = PathField(j.imagePath);
    if (DeviceKeyOf(j.diskNumber, image) != key) continue;
    // Another card in the same slot has sectors of its own; these are not its.
    if (fitsMediumLocked(j, identities[j.firstSector]) != Fit::kYes) continue;
    if (map->load(WithSlash(PathField(j.jobFolder)) + kBadSectorFileName) == kOk) ++loaded;
  }
  passedOver_.resize(notesBefore);
  return loaded;
}

int32_t ScanJobStore::saveJob(const ScanJob& values, const std::string& jobFolder,
                              const std::string& imagePath) {
  std::lock_guard hold(mu_);
  const std::string folder = WithSlash(jobFolder);
  const bool image = !imagePath.empty();
  uint64_t writeTime = 0;
  if (image) ImageWriteTime(imagePath, writeTime);
  uint64_t freeBytes = values.freeBytes;
  if (!image && freeBytes == 0) {
    for (const FreeBytesSeen& f : freeSeen_)
      if (f.diskNumber == values.diskNumber && f.firstSector == values.firstSector &&
          f.sectorCount == values.sectorCount)
        freeBytes = f.freeBytes;
  }

  // A partition's scan saves into its own job: another card's job of the same partition of
  // the same slot stays as it is.
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const ScanJob& j) {
    if (image) return PathField(j.imagePath) == imagePath;
    return j.diskNumber == values.diskNumber && j.firstSector == values.firstSector &&
           j.sectorCount == values.sectorCount && WithSlash(PathField(j.jobFolder)) == folder;
  });
  if (it != jobs_.end()) {
    const bool stale = image ? it->imageWriteTime != writeTime : it->freeBytes != freeBytes;
    if (stale) {
      const std::string staleFolder = WithSlash(PathField(it->jobFolder));
      jobs_.erase(it);
      // The folder being saved is never deleted under the scan that writes into it.
      if (staleFolder != folder) removeJobLocked(staleFolder);
      it = jobs_.end();
    }
  }
  if (it != jobs_.end()) {
    it->regionStart = values.regionStart;
    it->regionLength = values.regionLength;
    it->regionDone = values.regionDone;
    it->scannedTotal = values.scannedTotal;
    it->filesFound = values.filesFound;
  } else {
    ScanJob job{};
    job.diskNumber = values.diskNumber;
    job.firstSector = values.firstSector;
    job.sectorCount = values.sectorCount;
    job.regionStart = values.regionStart;
    job.regionLength = values.regionLength;
    job.regionDone = values.regionDone;
    job.scannedTotal = values.scannedTotal;
    job.filesFound = values.filesFound;
    job.freeBytes = image ? 0 : freeBytes;
    job.imageWriteTime = image ? writeTime : 0;
    if (!SetPathField(job.imagePath, imagePath) || !SetPathField(job.jobFolder, folder))
      return kInvalidParameter;
    jobs_.push_back(job);
  }

  std::error_code ec;
  const std::string source = image ? imagePath : DiskDevicePath(values.diskNumber);
  std::string kept;
  if (IsBlockDevice(source) && !ReadMedium(folder, kept)) {
    fs::create_directories(folder, ec);
    WriteMedium(folder, DeviceContentIdentity(source, values.firstSector));
  }
  SaveBadSectors(folder, values.diskNumber, imagePath);
  fs::create_directories(folder_, ec);
  const std::string index = folder_ + "/" + kIndexName;
  const std::string temp = folder_ + "/" + kIndexTempName;
  UniqueFd fd = UniqueFd::Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return FromErrno(errno);
  int32_t rc = WriteAllFd(fd.get(), &counter_, sizeof counter_);
  if (rc == kOk && !jobs_.empty())
    rc = WriteAllFd(fd.get(), jobs_.data(), jobs_.size() * sizeof(ScanJob));
  if (rc == kOk && ::fsync(fd.get()) != 0) rc = FromErrno(errno);
  if (!fd.close() && rc == kOk) rc = FromErrno(errno);
  // Renaming over the old index replaces it in one step; a crash leaves one or the other.
  if (rc == kOk && ::rename(temp.c_str(), index.c_str()) != 0) rc = FromErrno(errno);
  if (rc != kOk) ::unlink(temp.c_str());
  return rc;
}

ScanJobStore::Fit ScanJobStore::fitsMediumLocked(const ScanJob& job, std::string& identity) {
  const std::string source = SourceOf(job);
  if (!IsBlockDevice(source)) return Fit::kYes;  // an image file: its path and time tell it
  std::string saved;
  const bool have = ReadMedium(WithSlash(PathField(job.jobFolder)), saved);
  if (have && identity.empty()) identity = DeviceContentIdentity(source, job.firstSector);
  if (have && saved == identity && !identity.empty()) return Fit::kYes;
  const PassedOver note{source, !have};
  if (std::none_of(passedOver_.begin(), passedOver_.end(), [&](const PassedOver& p) {
        return p.device == note.device && p.unverifiable == note.unverifiable;
      }))
    passedOver_.push_back(note);
  return have ? Fit::kOtherMedium : Fit::kUnverifiable;
}

std::vector<ScanJobStore::PassedOver> ScanJobStore::takePassedOver() {
  std::lock_guard hold(mu_);
  return std::exchange(passedOver_, {});
}

void ScanJobStore::removeJob(const std::string& jobFolder) {
  std::lock_guard hold(mu_);
  removeJobLocked(jobFolder);
}

void ScanJobStore::removeJobLocked(const std::string& jobFolder) {
  const std::string wanted = WithSlash(jobFolder);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const ScanJob& j) {
    return WithSlash(PathField(j.jobFolder)) == wanted;
  });
  if (it != jobs_.end()) jobs_.erase(it);

  // Whatever the index says, only a folder strictly inside the ScanLog folder is deleted.
  const fs::path given(WithoutSlash(jobFolder));
  if (given.empty() || !given.is_absolute()) return;
  for (const auto& part : given)
    if (part == "..") return;
  if (!StrictlyInside(folder_, given)) return;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(given, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_symlink(st)) {
    fs::remove(given, ec);  // the link only, never what it points at
    return;
  }
  if (fs::is_directory(st)) fs::remove_all(given, ec);  // job folders only, never the index
}

std::string ScanJobStore::findLogByPrefix(const std::string& prefix,
                                          const std::string& folder) const {
  std::lock_guard hold(mu_);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (name.find(prefix) == std::string::npos) continue;
    // A main log's companions share its name; only the main file is a log name.
    auto endsWith = [&](std::string_view s) {
      return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (endsWith("_Relation") || endsWith("_DirInfo") || endsWith("_Runs") || endsWith(".tmp"))
      continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return {};
  // Listing order of a Linux directory is arbitrary; the name order makes the choice stable.
  return *std::min_element(names.begin(), names.end());
}

}  // namespace kestrune
