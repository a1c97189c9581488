// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The jbd2 journal (ext3/ext4): a ring of journal blocks holding, per transaction, descriptor
// blocks whose tags name the volume blocks copied after them, revoke blocks, and a commit
// block. A clean journal is not replayed, but its ring still holds the metadata blocks of the
// last transactions (inode table blocks, extent and directory blocks) as they were before a
// file was deleted: the engine reads those copies, never writes them back. All fields are
// big-endian.
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "core/le.h"

namespace kestrune::ext {

constexpr uint32_t kJbd2Magic = 0xC03B3998;
constexpr uint32_t kJbdDescriptor = 1, kJbdCommit = 2, kJbdSuperV1 = 3, kJbdSuperV2 = 4,
                   kJbdRevoke = 5, kJbdFastCommit = 6;
constexpr size_t kJbdHeaderBytes = 12;
constexpr size_t kJsBlockSize = 12, kJsMaxLen = 16, kJsFirst = 20, kJsSequence = 24, kJsStart = 28,
                 kJsIncompat = 40, kJsUuid = 48, kJsChecksum = 0xFC;
constexpr uint32_t kJIncompatRevoke = 0x1, kJIncompat64Bit = 0x2, kJIncompatAsyncCommit = 0x4,
                   kJIncompatCsumV2 = 0x8, kJIncompatCsumV3 = 0x10;
constexpr uint32_t kTagEscape = 0x1, kTagSameUuid = 0x2, kTagDeleted = 0x4, kTagLast = 0x8;
constexpr size_t kRevokeCount = 12;

struct JournalSuper {
  uint32_t blockSize = 0;
  uint32_t maxLen = 0;  // journal blocks
  uint32_t first = 0;   // first block of the ring
  uint32_t sequence = 0;
  uint32_t start = 0;  // 0: clean
  uint32_t incompat = 0;
  uint8_t uuid[16] = {};
  uint32_t checksumSeed = 0;
  bool csum() const { return incompat & (kJIncompatCsumV2 | kJIncompatCsumV3); }
  bool csumV3() const { return incompat & kJIncompatCsumV3; }
  bool wide() const { return incompat & kJIncompat64Bit; }
  // Bytes of one descriptor tag (without the UUID that follows a tag lacking SAME_UUID).
  size_t tagBytes() const;
};

enum class JournalStatus { kOk, kShort, kBadMagic, kBadGeometry, kBadChecksum };

// The journal superblock from the journal's block 0; `journalBlocks` is what the journal
// inode maps, which bounds the ring.
JournalStatus ParseJournalSuper(Bytes raw, uint64_t journalBlocks, JournalSuper& out);

// One copy of a volume block in the ring.
struct JournalCopy {
  uint64_t fsBlock = 0;
  uint32_t journalBlock = 0;  // where the copy lies in the journal
  uint32_t sequence = 0;      // its transaction
  bool escaped = false;       // its first four bytes were the magic and are stored as zeros
  bool committed = false;     // the transaction's commit block is in the ring
};

struct JournalScan {
  std::vector<JournalCopy> copies;                     // in ring order
  std::vector<std::pair<uint64_t, uint32_t>> revoked;  // volume block, transaction
  std::set<uint32_t> commits;
  size_t descriptors = 0, badDescriptors = 0, badCopies = 0;
};

// Reads journal block `j` (0-based in the journal) into `out`; false when it cannot.
using JournalReader = std::function<bool(uint32_t j, std::vector<uint8_t>& out)>;

// Reads every block of the ring once and notes every copy its descriptors name; a descriptor
// or copy whose checksum fails (csum v2/v3) is left out. Bounded by the ring's length: a ring
// whose tags point round and round is still read once.
void ScanJournal(const JournalSuper& js, const JournalReader& read, JournalScan& out);

// Orders transactions from oldest to newest around the ring's own sequence number, which
// wraps at 2^32: true when `a` is newer than `b`.
inline bool NewerTransaction(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace kestrune::ext
