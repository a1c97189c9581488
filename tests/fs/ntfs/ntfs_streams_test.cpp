// SPDX-License-Identifier: GPL-3.0-or-later
// Named data streams of deleted NTFS files (ntfs-3g's "file:stream" names): each stream is
// listed beside its file as "name:stream" and recovers byte-exact, resident or not, from the
// deleted-files scan and from the sweep's old records alike.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/result_codes.h"
#include "fs/ntfs/fast_ntfs_recovery.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/professional_ntfs_recovery.h"
#include "ntfs_test_util.h"
#include "results/scan_job_store.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

struct Planted {
  std::string state, path, stored;
  uint64_t size = 0;
};

std::vector<Planted> Manifest(const fs::path& image) {
  std::vector<Planted> out;
  std::ifstream in(image.string() + ".manifest");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Planted p;
    std::string size, sha;
    std::getline(s, p.state, '\t');
    std::getline(s, p.path, '\t');
    std::getline(s, size, '\t');
    std::getline(s, sha, '\t');
    std::getline(s, p.stored, '\t');
    p.size = std::stoull(size);
    out.push_back(p);
  }
  return out;
}

std::map<std::string, FoundFile> ByName(IFileRecoveryParse& e) {
  std::vector<FoundFile> all;
  EXPECT_EQ(e.ListByExtensions("*.txt|*.other", all), kOk);
  std::map<std::string, FoundFile> out;
  for (const FoundFile& f : all) out[std::string(RecordName(f))] = f;
  return out;
}

void ExpectStreamsBack(IFileRecoveryParse& e, const fs::path& image) {
  auto found = ByName(e);
  test::ScratchDir out("ntfs-streams");
  for (const Planted& p : Manifest(image)) {
    SCOPED_TRACE(p.path);
    if (p.state == "live") {
      EXPECT_EQ(found.count(p.path), 0u);
      continue;
    }
    ASSERT_TRUE(found.count(p.path)) << "not listed";
    const FoundFile& r = found[p.path];
    EXPECT_EQ(+r.fileSize, p.size);
    const fs::path dest = out.path() / p.stored;
    ASSERT_EQ(e.Recover(r, dest.string(), 0), kOk);
    EXPECT_EQ(test::ReadWholeFile(dest),
              test::ReadWholeFile(image.string() + ".files/" + p.stored));
    // The stream sits beside its file, in the same folder.
    std::string folder, fileFolder;
    EXPECT_EQ(e.GetRecordPath(r, folder), kOk);
    const std::string file = p.path.substr(0, p.path.find(':'));
    ASSERT_TRUE(found.count(file));
    EXPECT_EQ(e.GetRecordPath(found[file], fileFolder), kOk);
    EXPECT_EQ(folder, fileFolder);
  }
}

TEST(NtfsStreams, DeletedFilesStreamsListedAndRecovered) {
  test::UseScratchDataHome();
  ScanJobStore::Instance().beginNewJob();
  const auto image = test::Fixture("ntfs_streams.img");
  if (image.empty()) GTEST_SKIP() << "ntfs_streams.img not made (needs ntfs-3g, root, /dev/fuse)";
  CFastNtfsRecovery e;
  e.setJobStore(&ScanJobStore::Instance());
  ASSERT_EQ(e.OpenImage(image.string(), 5), kOk);
  ASSERT_EQ(e.Scan(nullptr), kOk);
  ExpectStreamsBack(e, image);
}

TEST(NtfsStreams, OldRecordsStreamsListedAndRecovered) {
  test::UseScratchDataHome();
  ScanJobStore::Instance().beginNewJob();
  const auto image = test::Fixture("ntfs_streams.img");
  if (image.empty()) GTEST_SKIP() << "ntfs_streams.img not made (needs ntfs-3g, root, /dev/fuse)";
  const auto bytes = test::ReadWholeFile(image);
  CProfessionalNtfsRecovery e;
  e.setJobStore(&ScanJobStore::Instance());
  ASSERT_EQ(e.OpenImage(image.string(), 5), kOk);
  ASSERT_EQ(e.BeginNtfsSweep(nullptr), kOk);
  constexpr uint32_t kSector = 512, kRecord = 1024;
  for (size_t off = 0; off + kRecord <= bytes.size(); off += kSector) {
    const Bytes sector(bytes.data() + off, kRecord);
    if (!ntfs::PassesRecordTest(sector, kRecord, kSector) || ntfs::IsDirectoryRecord(sector))
      continue;
    // The sweep meets deleted files' records (not in use) and live ones alike; the live file
    // is left out here, as the sweep of free space would never meet it.
    if (ntfs::RecordFlags(sector) & ntfs::kFlagInUse) continue;
    e.AddFileRecord(bytes.data() + off, kRecord, off / kSector);
  }
  ASSERT_EQ(e.EndNtfsSweep(), kOk);
  ExpectStreamsBack(e, image);
}

}  // namespace
}  // namespace kestrune
