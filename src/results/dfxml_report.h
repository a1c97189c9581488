// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A recovery report in Digital Forensics XML (DFXML 2.0): the program and the run, the images
// or devices read, each scanned volume, and each found file with its name and folders, size,
// times, the byte runs its data was read from, the digests of the recovered bytes, how it was
// found, and whether it was recovered (and why not). Written as the recovery goes, one file
// object at a time, so that a million files need no more memory than one.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "core/recovery_engine.h"

namespace kestrune {

constexpr const char* kDfxmlNamespace =
    "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr const char* kDfxmlVersion = "2.0.0-beta.0";
// Kestrune's own attributes and elements, where DFXML has none (how a file was found).
constexpr const char* kKestruneNamespace = "https://kestrune.org/dfxml";

// Text for an XML element or attribute: & < > " ' escaped, invalid UTF-8 and the characters
// XML 1.0 cannot hold (controls other than tab, newline, return; U+FFFE, U+FFFF) replaced by
// U+FFFD, so that any name read from a disk makes a well-formed document.
std::string XmlEscape(std::string_view text);
// FILETIME as xs:dateTime in UTC ("2024-05-01T12:30:00Z", with a fraction when it has one).
std::string DfxmlTime(uint64_t fileTime);

struct DfxmlVolume {
  uint16_t driveLetter = 0;    // the records of this volume carry it
  std::string source;          // image file or device read
  uint64_t offsetBytes = 0;    // where the volume starts on it
  uint32_t sectorSize = 512;
  uint64_t lengthSectors = 0;
  std::string fsName;          // "FAT32", "NTFS", … ; empty when unknown
};

struct DfxmlFile {
  FoundFile record{};
  std::string folderPath;       // the found folders, "DCIM/100CANON/" (GetRecordPath)
  std::vector<FileExtent> extents;
  bool extentsKnown = false;
  bool recovered = false;
  std::string destination;      // where it was written
  std::string error;            // why it was not recovered, or what of it could not be read
  std::string sha256, md5;      // of the recovered bytes; empty when not recovered
  uint64_t bytesWritten = 0;
  // Recovered by an earlier run of the same recovery and left in place; the digests are of
  // the file as it lies there.
  bool earlierRun = false;
};

class DfxmlReport {
 public:
  DfxmlReport();
  ~DfxmlReport();
  DfxmlReport(const DfxmlReport&) = delete;
  DfxmlReport& operator=(const DfxmlReport&) = delete;

  // Starts the report at `path` (written aside and renamed into place by finish()).
  int32_t open(const std::string& path, const std::string& programVersion,
               const std::string& commandLine, const std::vector<std::string>& sources,
               const std::vector<DfxmlVolume>& volumes);
  // One found file; a record of a volume not given to open() is filed under no volume.
  int32_t addFile(const DfxmlFile& file);
  // Writes the end of the run and puts the report in place. 0 or the error of the writes.
  int32_t finish();
  const std::string& path() const { return path_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

}  // namespace kestrune
