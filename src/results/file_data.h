// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One reader of a found file's bytes. Every engine tells where a file's data lies as byte runs
// (FileExtents: placed on the source, a run of zeros, or bytes resident in a file-system
// record), and that is its only walk of the file's layout. Copying a file out, its preview copy
// and the digests of a report all read through here, so that unreadable sectors, runs of zeros,
// resident bytes and the rules for the files written are handled in one place, whichever engine
// found the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "core/recovery_engine.h"
#include "storage/sector_reader.h"

namespace kestrune {

// Receives a file's bytes in order; a non-zero answer stops the read with that answer.
using DataSink = std::function<int32_t(const uint8_t* data, size_t length)>;

// The most one piece handed to a sink holds.
constexpr size_t kDataPieceBytes = 1u << 20;

// Reads the first `limit` bytes of a file laid out as `runs` (in file order, each starting
// where the one before ended) from `reader`: placed runs from the source, sparse runs as zeros,
// resident runs from their bytes. Runs that do not follow each other are refused
// (kInvalidParameter) before anything is read. An unreadable sector: inside a DamageScope the
// reader puts zeros there, notes them and goes on; otherwise the bytes before it go to the sink
// and the read ends with kReadFault.
int32_t ReadRuns(SectorReader& reader, const std::vector<FileExtent>& runs, uint64_t limit,
                 const DataSink& sink);

// Bytes the runs hold in all.
uint64_t RunsLength(const std::vector<FileExtent>& runs);

// Progress of a copy: (percent, error so far) → non-zero to stop.
using CopyProgress = std::function<int32_t(int32_t percent, int32_t error)>;

// Copies a file's data into a new file at `destination`, never over one that is there and never
// through a link; the new file gets the record's times. The bytes go to a partial file in the
// same folder (kPartialFilePrefix…), renamed to `destination` once the copy is whole; a copy
// that fails or is stopped is removed, so that nothing is left under the found name. Progress is
// told as the bytes go, and at 100 with the error when the copy fails (a file that cannot even
// be created included).
int32_t CopyRunsToFile(SectorReader& reader, const FoundFile& record,
                       const std::vector<FileExtent>& runs, const std::string& destination,
                       const CopyProgress& progress);

// Partial files: ".kestrune-part-<pid>-<n>.tmp".
constexpr char kPartialFilePrefix[] = ".kestrune-part-";
constexpr char kPartialFileSuffix[] = ".tmp";
// A fresh partial file name for this process.
std::string PartialFileName();
// Renames a whole partial file to `destination`, never over a file that is there.
int32_t PlaceWholeFile(const std::string& temp, const std::string& destination);
// Removes the partial files in `folder` that a process no longer running left (one killed in
// the middle of a copy); the number removed.
int32_t RemoveStalePartialFiles(const std::string& folder);

// The preview copy of a file. A record whose kind is shown from a file (PreviewTempName) is
// copied into a new file in `tempFolder`, readable by the user only: whatever lies at that name
// is removed first (a link left there is never followed), and a copy that fails is removed
// again, with tempPath left empty. Any other record is read into `buffer` (byteCount: in, its
// capacity; out, the bytes placed; 0 for a temporary file).
int32_t PreviewRuns(SectorReader& reader, const FoundFile& record,
                    const std::vector<FileExtent>& runs, const std::string& tempFolder,
                    std::string& tempPath, uint8_t* buffer, uint32_t& byteCount,
                    DataProgressCallback progress, void* user);

// A recovered folder: its tree is made under `destination`, every file copied by `copyFile`,
// every name sanitised on its own. `children` lists a folder's entries at a depth (the folder
// recovered is at `depth`, its subfolders one deeper each). The walk is bounded (a hostile log
// cannot make it endless); paths that would grow past what a path can hold are left out.
struct FolderTree {
  std::function<int32_t(const FoundFile& folder, uint32_t depth, std::vector<FoundFile>& out)>
      children;
  std::function<int32_t(const FoundFile& file, const std::string& destination)> copyFile;
};
int32_t RecoverFolderTree(const FoundFile& folder, const std::string& destination, uint32_t depth,
                          const FolderTree& tree);

// Creates a folder with its missing parents; one that exists already is fine.
int32_t MakeFolders(const std::filesystem::path& folder);

// The depth a folder recovered to `destination` has when the destination folder itself lies
// `baseDepth` separators deep: what the FAT-family engines file a folder's children under.
uint32_t FolderDepthOf(const std::string& destination, uint32_t baseDepth);

}  // namespace kestrune
