// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The two files the complete scan keeps in its job folder beside the engines' logs, so that
// a scan killed anywhere resumes to exactly what an uninterrupted one finds:
//   "Sweep_Journal": every sector handed to the formatted FAT and NTFS engines, by kind and
//                    absolute number (9 bytes an entry), appended at each checkpoint;
//   "Sweep_State":   how far the logs and the journal were sound at the last checkpoint
//                    ("KSWP", region start and length, sectors done, carving records,
//                    journal bytes; 44 bytes, little-endian), then the stretches of the
//                    region that its first pass skipped ahead of and that are still to be
//                    swept (a count, then start, length and the carving's covered-until
//                    sector there, for each), replaced atomically.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

constexpr const char* kSweepJournalName = "Sweep_Journal";
constexpr const char* kSweepStateName = "Sweep_State";

constexpr size_t kJournalEntryBytes = 9;

enum JournalKind : uint8_t {
  kJournalSubfolder = 1,
  kJournalDirectory = 2,
  kJournalRecord = 3,
  kJournalExFatEntries = 4,
};

struct JournalEntry {
  uint8_t kind = 0;
  uint64_t absoluteSector = 0;
};

struct SweepStretch {
  uint64_t start = 0, length = 0;  // sectors, from the target's start
  // Where the carving's header-length file covered up to when the sweep reached the stretch
  // (no text file starts before it), so that the stretch is carved as it would have been then.
  uint64_t coveredUntil = 0;
};

// The most skipped stretches a state holds (the sweep stops skipping ahead before).
constexpr size_t kMaxSkippedStretches = 4096;

struct SweepState {
  uint64_t regionStart = 0, regionLength = 0, done = 0;
  uint64_t carvingRecords = 0;
  uint64_t journalBytes = 0;
  std::vector<SweepStretch> skipped;
};

// jobFolder ends in "/". False when there is no state or it is not one (wrong size or magic).
bool ReadSweepState(const std::string& jobFolder, SweepState& out);
bool WriteSweepState(const std::string& jobFolder, const SweepState& state);

// Appends entries to a pending buffer in the journal's form.
void AppendJournalEntry(std::vector<uint8_t>& pending, JournalEntry entry);
// Writes the pending entries at byte `soundBytes` of the journal (a tail left by a killed run
// is overwritten). 0 or an error code.
int32_t WriteJournalAt(const std::string& jobFolder, const std::vector<uint8_t>& pending,
                       uint64_t soundBytes);
// The entries of the journal's first `claimedBytes` bytes, never more than the file holds
// (a damaged state may claim any length).
std::vector<JournalEntry> ReadJournal(const std::string& jobFolder, uint64_t claimedBytes);
// Removes both files (a fresh scan of the job).
void RemoveSweepFiles(const std::string& jobFolder);

}  // namespace kestrune
