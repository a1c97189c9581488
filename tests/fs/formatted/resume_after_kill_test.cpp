// SPDX-License-Identifier: GPL-3.0-or-later
// A complete scan killed in the middle of its sweep (SIGKILL, no clean-up at all) resumes in
// a new run and ends with exactly what one uninterrupted scan finds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <tuple>

#include "scan/engine_factory.h"
#include "core/result_codes.h"
#include "fs/formatted/professional_recovery.h"
#include "results/categories.h"
#include "results/scan_job_store.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using Finding = std::tuple<std::string, uint64_t, uint32_t, uint64_t>;

std::unique_ptr<CProfessionalRecovery> Engine(const std::string& image) {
  auto e = CreateEngineForImage(image, 1, kModeFormatted, ScanJobStore::Instance());
  auto* pro = dynamic_cast<CProfessionalRecovery*>(e.get());
  if (!pro) return nullptr;
  e.release();
  return std::unique_ptr<CProfessionalRecovery>(pro);
}

std::set<Finding> Findings(CProfessionalRecovery& e) {
  std::vector<FoundFile> list;
  EXPECT_EQ(e.ListByExtensions(typePattern({}) + "|*.other", list), kOk);
  std::set<Finding> out;
  for (const FoundFile& f : list) {
    std::string path;
    e.GetRecordPath(f, path);
    out.emplace(path + std::string(RecordName(f)), uint64_t{f.fileSize}, uint32_t{f.sourceKind},
                uint64_t{f.locationSector});
  }
  return out;
}

int gCalls = 0;
int gKillAt = 0;
int32_t KillAtCall(void*, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
  if (++gCalls == gKillAt) raise(SIGKILL);
  return 0;
}

TEST(ResumeAfterKill, EndsWithTheFindingsOfAnUninterruptedScan) {
  test::ScratchDir dir("killed");
  auto source = dir.path() / "card.img";
  std::string cmd =
      "xz -dc '" KESTRUNE_SOURCE_DIR "/samples/sample-card.img.xz' > '" + source.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  std::set<Finding> whole;
  {
    auto e = Engine(source);
    ASSERT_NE(e, nullptr);
    gCalls = 0;
    gKillAt = -1;
    e->SetCallbacks(KillAtCall, nullptr, nullptr, 100);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    whole = Findings(*e);
  }
  ASSERT_GT(whole.size(), 5u);
  // The kill points below lie in the fast stage, early in the sweep and late in it.
  ASSERT_GT(gCalls, 300) << "the sample card's sweep reports too seldom for this test";

  for (int killAt : {3, 60, 250}) {
    SCOPED_TRACE("killed at progress report " + std::to_string(killAt));
    auto copy = dir.path() / ("card-" + std::to_string(killAt) + ".img");
    std::filesystem::copy_file(source, copy);
    pid_t pid = fork();
    if (pid == 0) {
      auto e = Engine(copy);
      if (!e) _exit(2);
      e->setCheckpointInterval(std::chrono::milliseconds(0));
      gCalls = 0;
      gKillAt = killAt;
      e->SetCallbacks(KillAtCall, nullptr, nullptr, 100);
      e->Scan(nullptr);
      _exit(3);  // the scan ended before the kill: the test asks too much
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    ScanJobStore::Instance().reload();  // what the killed run left on disk
    auto e = Engine(copy);
    ASSERT_NE(e, nullptr);
    // Killed in the fast stage there is nothing to resume yet, and the scan starts anew;
    // later the sweep's last checkpoint is where it goes on.
    if (killAt > 3) {
      EXPECT_TRUE(e->resumeAvailable());
    }
    ASSERT_EQ(e->Scan(nullptr), kOk);
    EXPECT_EQ(Findings(*e), whole);
  }
}

int32_t CancelAtCall(void*, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint32_t) {
  return ++gCalls >= gKillAt ? kCancelled : 0;
}

TEST(ResumeAfterKill, ACancelledScanToo) {
  test::ScratchDir dir("cancelled");
  auto a = dir.path() / "a.img", b = dir.path() / "b.img";
  std::string cmd = "xz -dc '" KESTRUNE_SOURCE_DIR "/samples/sample-card.img.xz' > '" + a.string() +
                    "' && cp '" + a.string() + "' '" + b.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto whole = Engine(a);
  ASSERT_EQ(whole->Scan(nullptr), kOk);
  {
    auto e = Engine(b);
    gCalls = 0;
    gKillAt = 120;
    e->SetCallbacks(CancelAtCall, nullptr, nullptr, 100);
    ASSERT_EQ(e->Scan(nullptr), kCancelled);
  }
  auto e = Engine(b);
  ASSERT_TRUE(e->resumeAvailable());
  ASSERT_EQ(e->Scan(nullptr), kOk);
  EXPECT_EQ(Findings(*e), Findings(*whole));
}

}  // namespace
}  // namespace kestrune
