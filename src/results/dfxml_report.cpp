// SPDX-License-Identifier: GPL-3.0-or-later
#include "results/dfxml_report.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/file_time.h"
#include "core/result_codes.h"
#include "core/unique_fd.h"

namespace kestrune {
namespace {

// Writes a DFXML report in three stages: open() creates the aside file with its header and one
// spool per volume, addFile() appends a formatted file object to the spool of its volume, and
// finish() joins the spools into the aside file and renames it into place. The spools let files
// arrive in any order while the report still groups them by volume. Impl holds the state shared by
// the stages, including a failure flag that no later success clears. Text that may hold odd bytes,
// such as names and paths, passes through XmlEscape() on its way into the document.
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when ill-formed
// (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  // char may be signed, so bytes are read as uint8_t; otherwise values from 0x80 up could turn
  // negative in the comparisons and shifts.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = 0;
  // The smallest code point that needs this length; anything below it is an overlong form. C0 80
  // would decode to 0, under the 0x80 of a two-byte sequence, and is refused at the end.
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    // For C3 A9 the lead byte gives 3, and the loop below makes it 3 << 6 | 0x29 = 0xE9 with
    // length 2.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a lead, or a byte from 0xF8 up, cannot start a sequence.
    return 0;
  }
  // Catches a sequence cut off by the end of the text before the loop reads past it. The caller
  // keeps i below s.size(), so the subtraction cannot wrap.
  if (n > s.size() - i) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  // Cut to whole seconds, so the times of the run are written without a fraction.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return DfxmlTime(UnixToFileTime(secs.count()));
}

std::string Num(uint64_t v) { return std::to_string(v); }

// A spool of file objects written aside (an unlinked temporary file), one per volume, joined
// into the report when it is finished.
struct Spool {
  // Owned by the spool. The file has no name left by the time it is stored here, so closing the
  // stream also frees its disk space.
  std::FILE* f = nullptr;
  ~Spool() {
    if (f) std::fclose(f);
  }
};

const char* EngineName(uint32_t kind) {
  switch (kind) {
    case kSourceFastFat:
    case kSourceFormattedFat: return "FAT";
    case kSourceFastNtfs:
    case kSourceFormattedNtfs: return "NTFS";
    case kSourceFastExFat:
    case kSourceFormattedExFat: return "exFAT";
    case kSourceFastExt: return "ext";
    // Carved and unknown kinds have no file system; FileObject() tests for the empty string and
    // leaves the attribute out.
    default: return "";
  }
}

// How the file was found: a deleted file of the file system present now, a file of an earlier
// file system found in the free space, or carved by its contents.
const char* FoundHow(uint32_t kind) {
  switch (kind) {
    case kSourceFastFat:
    case kSourceFastNtfs:
    case kSourceFastExFat:
    case kSourceFastExt: return "deleted";
    case kSourceFormattedFat:
    case kSourceFormattedNtfs:
    case kSourceFormattedExFat: return "earlier-file-system";
    case kSourceCarving: return "carved";
    default: return "unknown";
  }
}

// `sectorSize`: of the volume the file is on (0 when it is of no known volume).
std::string FileObject(const DfxmlFile& file, uint32_t sectorSize) {
  const FoundFile& r = file.record;
  const uint32_t kind = r.sourceKind;
  std::string x = "    <fileobject kestrune:found=\"";
  x += FoundHow(kind);
  x += "\"";
  if (*EngineName(kind)) x += std::string(" kestrune:fs=\"") + EngineName(kind) + "\"";
  x += ">\n";
  // The folder path is joined as it stands, so it must bring its own trailing slash.
  x += "      <filename>" + XmlEscape(file.folderPath + std::string(RecordName(r))) +
       "</filename>\n";
  // A recovered file can carry an error too, when part of it could not be read. One that was not
  // recovered always gets the element, with a stock text if no reason was given.
  if (!file.recovered || !file.error.empty())
    x += "      <error>" + XmlEscape(file.error.empty() ? "not recovered" : file.error) +
         "</error>\n";
  x += "      <name_type>r</name_type>\n";
  x += "      <filesize>" + Num(r.fileSize) + "</filesize>\n";
  if (kind == kSourceFastNtfs || kind == kSourceFormattedNtfs) {
    // NTFS keeps names and metadata apart: both are free once the file is deleted.
    x += "      <alloc_inode>0</alloc_inode>\n      <alloc_name>0</alloc_name>\n";
    x += "      <inode>" + Num(r.firstUnit) + "</inode>\n";
  } else if (kind != kSourceCarving) {
    // Carved files get neither allocation state nor inode, since no file system entry led to them.
    x += "      <alloc>0</alloc>\n";
    // A FAT file's metadata is its directory entry: the entry's position is its address.
    if (uint64_t position = 0; EntryPosition(r, sectorSize, position))
      x += "      <inode>" + Num(position) + "</inode>\n";
  }
  // FAT keeps the modification time in steps of 2 seconds and the access time as a date only,
  // hence the precisions of 2 and 86400 seconds. exFAT has source kinds of its own and is not
  // included.
  const bool fat = kind == kSourceFastFat || kind == kSourceFormattedFat;
  // A time of zero means the record has none, and its element is left out rather than written as
  // 1601.
  if (r.modifiedTime)
    x += std::string("      <mtime") + (fat ? " prec=\"2\"" : "") + ">" +
         DfxmlTime(r.modifiedTime) + "</mtime>\n";
  // DFXML orders the times mtime, ctime, atime, crtime.
  if (const uint64_t changed = RecordChangedTime(r))
    x += "      <ctime>" + DfxmlTime(changed) + "</ctime>\n";
  if (r.accessedTime)
    x += std::string("      <atime") + (fat ? " prec=\"86400\"" : "") + ">" +
         DfxmlTime(r.accessedTime) + "</atime>\n";
  if (r.createdTime) x += "      <crtime>" + DfxmlTime(r.createdTime) + "</crtime>\n";
  // Known extents with an empty list still write an empty byte_runs element, which keeps "no runs"
  // apart from "runs not known".
  if (file.extentsKnown) {
    x += "      <byte_runs>\n";
    for (const FileExtent& e : file.extents) {
      x += "        <byte_run file_offset=\"" + Num(e.fileOffset) + "\"";
      // Only a placed run has a position on the image. One at image offset 1048576 with 4096 bytes
      // gets file_offset, img_offset and len; a sparse run gets fill="0" in place of img_offset,
      // and a resident one its type.
      if (e.kind == FileExtent::kPlaced) x += " img_offset=\"" + Num(e.imageOffset) + "\"";
      x += " len=\"" + Num(e.length) + "\"";
      if (e.kind == FileExtent::kSparse) x += " fill=\"0\"";
      if (e.kind == FileExtent::kResident) x += " type=\"resident\"";
      x += "/>\n";
    }
    x += "      </byte_runs>\n";
  }
  // Without recovered bytes there is nothing to digest, so the elements are omitted instead of
  // left empty.
  if (file.recovered) {
    x += "      <hashdigest type=\"md5\">" + file.md5 + "</hashdigest>\n";
    x += "      <hashdigest type=\"sha256\">" + file.sha256 + "</hashdigest>\n";
  }
  // Written for every file, as 0 or 1. The marks that follow appear only when they are true.
  x += std::string("      <kestrune:recovered>") + (file.recovered ? "1" : "0") +
       "</kestrune:recovered>\n";
  if (file.earlierRun) x += "      <kestrune:recovered_before>1</kestrune:recovered_before>\n";
  // How the data was put together, where it is not plainly where the file system says.
  if (ContentIncomplete(r)) x += "      <kestrune:incomplete>1</kestrune:incomplete>\n";
  if (ContentRebuilt(r)) x += "      <kestrune:rebuilt>1</kestrune:rebuilt>\n";
  if (ContentFreeClusters(r)) x += "      <kestrune:free_clusters>1</kestrune:free_clusters>\n";
  if (ContentOverwritten(r)) x += "      <kestrune:overwritten>1</kestrune:overwritten>\n";
  if (ContentNameOnly(r)) x += "      <kestrune:name_only>1</kestrune:name_only>\n";
  if (!file.destination.empty())
    x += "      <kestrune:destination>" + XmlEscape(file.destination) +
         "</kestrune:destination>\n";
  x += "    </fileobject>\n";
  return x;
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(text, i, cp);
    // Only one byte is skipped, so a good character right after a bad byte is still read. A
    // sequence E2 82 cut off at the end therefore gives two replacement characters.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Surrogates need no test here, as DecodeUtf8() has already refused them.
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp < 0xFFFE) ||
                         cp >= 0x10000;
    if (!allowed) {
      // A well-formed but forbidden character gives one replacement for its whole sequence, as i
      // moves on by n.
      out += kReplacement;
    } else {
      switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Both kinds of quote are escaped so that the result also fits inside an attribute value.
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.append(text.substr(i, n));
      }
    }
    i += n;
  }
  return out;
}

std::string DfxmlTime(uint64_t fileTime) {
  uint32_t ns = 0;
  const int64_t secs = FileTimeToUnix(fileTime, &ns);
  const time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field; the FILETIME epoch then stands in, so the
  // report still holds a valid date.
  if (!::gmtime_r(&t, &tm)) return "1601-01-01T00:00:00Z";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  if (ns) {
    char frac[16];
    // Half a second is 500000000 ns, printed as ".5000000" and trimmed to ".5". The zero padding
    // matters: 100 ns must become ".0000001".
    std::snprintf(frac, sizeof frac, ".%07u", ns / 100);  // FILETIME counts 100 ns
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s + "Z";
}

// State of one report between open() and finish(). out is non-null only while the aside file is
// open, and addFile() and finish() take that as the sign that a report is under way.
struct DfxmlReport::Impl {
  std::string asidePath;
  std::FILE* out = nullptr;
  std::vector<DfxmlVolume> volumes;
  std::map<uint16_t, size_t> volumeOf;  // drive letter → index in volumes
  std::vector<Spool> spools;            // one per volume, and the last for files of none
  std::chrono::steady_clock::time_point started;
  // Set by any short write and never reset. finish() checks it before the rename, so a report with
  // a gap is not put in place.
  bool failed = false;
  ~Impl() {
    // Reached with out still set only when the report was abandoned before finish() closed it; the
    // partial aside file is then removed.
    if (out) {
      std::fclose(out);
      ::unlink(asidePath.c_str());
    }
  }
  void put(const std::string& s) {
    if (out && std::fwrite(s.data(), 1, s.size(), out) != s.size()) failed = true;
  }
};

// Constructor and destructor are defined here because unique_ptr needs the complete Impl to
// destroy it, and the header only declares that type.
DfxmlReport::DfxmlReport() = default;
DfxmlReport::~DfxmlReport() = default;

int32_t DfxmlReport::open(const std::string& path, const std::string& programVersion,
                          const std::string& commandLine, const std::vector<std::string>& sources,
                          const std::vector<DfxmlVolume>& volumes) {
  // Replacing impl_ destroys the state of an earlier unfinished report, which also removes its
  // aside file.
  impl_ = std::make_unique<Impl>();
  path_ = path;
  Impl& m = *impl_;
  m.started = std::chrono::steady_clock::now();
  // The aside file lies in the same folder as the report, so the final rename stays within one
  // file system.
  m.asidePath = path + ".part";
  // A report never replaces a file it did not write: an existing report is kept as it is.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link at this path counts as an
  // existing file.
  if (::lstat(path.c_str(), &st) == 0) return kFileExists;
  // A ".part" file left by an interrupted run is emptied and reused, but a symbolic link under
  // that name is refused.
  UniqueFd fd = UniqueFd::Open(m.asidePath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!fd) return FromErrno(errno);
  m.out = ::fdopen(fd.release(), "w");
  if (!m.out) return FromErrno(errno);
  m.volumes = volumes;
  // Sized once, while every stream pointer is null. Growing the vector later would copy open
  // streams and close them along with the old elements.
  m.spools.resize(volumes.size() + 1);
  // If two volumes share a drive letter the later one takes the entry, and its records all go to
  // that volume.
  for (size_t i = 0; i < volumes.size(); ++i) m.volumeOf[volumes[i].driveLetter] = i;
  // The spools sit beside the report, not in /tmp: they grow as large as the report, and /tmp
  // may be memory.
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, which means the current folder.
  if (folder.empty()) folder = ".";
  for (Spool& s : m.spools) {
    UniqueFd spool = UniqueFd::Open(folder, O_TMPFILE | O_RDWR, 0600);
    if (!spool) {
      // No unnamed files on this file system: a named one, unlinked at once.
      std::string name = folder + "/.kestrune-report-XXXXXX";
      // mkostemp writes the chosen name over the X characters, so the unlink below needs this same
      // string.
      spool.reset(::mkostemp(name.data(), O_CLOEXEC));
      if (!spool) return FromErrno(errno);
      ::unlink(name.c_str());
    }
    // UniqueFd keeps the descriptor until fdopen succeeds and closes it if not. After release()
    // the stream is the sole owner, so the descriptor is closed once.
    if (!(s.f = ::fdopen(spool.get(), "w+"))) return FromErrno(errno);
    spool.release();
  }

  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += std::string("<dfxml xmlns=\"") + kDfxmlNamespace +
       "\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:kestrune=\"" +
       kKestruneNamespace + "\" version=\"" + kDfxmlVersion + "\">\n";
  x += "  <metadata>\n    <dc:type>Recovery report</dc:type>\n  </metadata>\n";
  x += "  <creator version=\"1.0\">\n    <program>Kestrune</program>\n";
  x += "    <version>" + XmlEscape(programVersion) + "</version>\n";
  x += "    <execution_environment>\n";
  struct utsname u {};
  // If uname fails, the system elements are left out and the report goes on.
  if (::uname(&u) == 0) {
    x += "      <os_sysname>" + XmlEscape(u.sysname) + "</os_sysname>\n";
    x += "      <os_release>" + XmlEscape(u.release) + "</os_release>\n";
    x += "      <os_version>" + XmlEscape(u.version) + "</os_version>\n";
    x += "      <host>" + XmlEscape(u.nodename) + "</host>\n";
    x += "      <arch>" + XmlEscape(u.machine) + "</arch>\n";
  }
  x += "      <command_line>" + XmlEscape(commandLine) + "</command_line>\n";
  x += "      <uid>" + Num(::getuid()) + "</uid>\n";
  x += "      <start_time>" + Now() + "</start_time>\n";
  x += "    </execution_environment>\n  </creator>\n";
  x += "  <source>\n";
  for (const std::string& s : sources) x += "    <image_filename>" + XmlEscape(s) + "</image_filename>\n";
  x += "  </source>\n";
  m.put(x);
  // The header may still sit in the stdio buffer, so success here does not mean it is on disk;
  // finish() finds out when it flushes.
  return m.failed ? kDiskFull : kOk;
}

int32_t DfxmlReport::addFile(const DfxmlFile& file) {
  // Refused before open() and after finish(), when there is no open aside file.
  if (!impl_ || !impl_->out) return kInvalidParameter;
  Impl& m = *impl_;
  auto it = m.volumeOf.find(file.record.driveLetter);
  // A drive letter that open() was not given selects the last spool, and a sector size of 0 is
  // passed to FileObject() below.
  Spool& s = m.spools[it == m.volumeOf.end() ? m.spools.size() - 1 : it->second];
  const std::string x =
      FileObject(file, it == m.volumeOf.end() ? 0 : m.volumes[it->second].sectorSize);
  if (std::fwrite(x.data(), 1, x.size(), s.f) != x.size()) m.failed = true;
  // After one failed write every later call reports the error as well, even if its own write
  // succeeds.
  return m.failed ? kDiskFull : kOk;
}

int32_t DfxmlReport::finish() {
  if (!impl_ || !impl_->out) return kInvalidParameter;
  Impl& m = *impl_;
  // Appends one spool to the report. The stream was only written to until now, and C requires a
  // flush or a reposition before it may be read.
  auto copy = [&](Spool& s) {
    std::fflush(s.f);
    std::rewind(s.f);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, s.f)) > 0)
      if (std::fwrite(buf, 1, n, m.out) != n) m.failed = true;
    // fread returns 0 both at the end and on an error, and only ferror tells them apart.
    if (std::ferror(s.f)) m.failed = true;
  };
  // Spool i belongs to volume i, so the volumes appear in the order open() received them. A volume
  // without files still gets its element.
  for (size_t i = 0; i < m.volumes.size(); ++i) {
    const DfxmlVolume& v = m.volumes[i];
    std::string x = "  <volume offset=\"" + Num(v.offsetBytes) + "\">\n";
    x += "    <partition_offset>" + Num(v.offsetBytes) + "</partition_offset>\n";
    // An unset sector size is reported as 512, while the file system name and the block count are
    // omitted when unset.
    x += "    <sector_size>" + Num(v.sectorSize ? v.sectorSize : 512) + "</sector_size>\n";
    if (!v.fsName.empty()) x += "    <ftype_str>" + XmlEscape(v.fsName) + "</ftype_str>\n";
    if (v.lengthSectors) x += "    <block_count>" + Num(v.lengthSectors) + "</block_count>\n";
    m.put(x);
    copy(m.spools[i]);
    m.put("    <kestrune:source>" + XmlEscape(v.source) + "</kestrune:source>\n  </volume>\n");
  }
  // Files of no known volume stand at the top level, after the volumes, as DFXML orders them.
  copy(m.spools.back());
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Time since open(), from a clock that changes to the system time do not affect. The rusage
  // figures cover the whole process instead, including work done before the report began.
  const double clock =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m.started).count();
  char r[512];
  std::snprintf(r, sizeof r,
                "  <rusage>\n    <utime>%ld.%06ld</utime>\n    <stime>%ld.%06ld</stime>\n"
                "    <maxrss>%ld</maxrss>\n    <minflt>%ld</minflt>\n    <majflt>%ld</majflt>\n"
                "    <nswap>%ld</nswap>\n    <inblock>%ld</inblock>\n    <oublock>%ld</oublock>\n"
                "    <clocktime>%.3f</clocktime>\n  </rusage>\n",
                static_cast<long>(ru.ru_utime.tv_sec), static_cast<long>(ru.ru_utime.tv_usec),
                static_cast<long>(ru.ru_stime.tv_sec), static_cast<long>(ru.ru_stime.tv_usec),
                ru.ru_maxrss, ru.ru_minflt, ru.ru_majflt, ru.ru_nswap, ru.ru_inblock,
                ru.ru_oublock, clock);
  m.put(r);
  m.put("  <kestrune:end_time>" + Now() + "</kestrune:end_time>\n</dfxml>\n");
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. fflush comes first because fsync sees only what has left the stdio buffer.
  if (std::fflush(m.out) != 0 || ::fsync(::fileno(m.out)) != 0) m.failed = true;
  const bool closed = std::fclose(m.out) == 0;
  // The stream is gone even if fclose failed. Clearing the pointer keeps the destructor from
  // closing it again or unlinking the aside name, and makes a second finish() return
  // kInvalidParameter.
  m.out = nullptr;
  if (m.failed || !closed) {
    ::unlink(m.asidePath.c_str());
    return kDiskFull;
  }
  // The aside file becomes the report only when whole; an existing report is never replaced.
  int rc = ::renameat2(AT_FDCWD, m.asidePath.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // File systems without the no-replace rename (FAT, exFAT, FUSE): look first.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      // rc is still non-zero here, so the branch below removes the aside file and reports that the
      // target exists.
      errno = EEXIST;
    } else {
      rc = ::rename(m.asidePath.c_str(), path_.c_str());
    }
  }
  if (rc != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(m.asidePath.c_str());
    return FromErrno(err);
  }
  return kOk;
}

}  // namespace kestrune
