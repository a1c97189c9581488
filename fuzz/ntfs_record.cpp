// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes the NTFS record layer on one record: fix-up, every attribute walk, run lists,
// file names, attribute lists and resident data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/ntfs/attribute.h"
#include "fs/ntfs/attribute_list.h"
#include "fs/ntfs/file_name.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/record_reader.h"
#include "fs/ntfs/record_scan.h"
#include "fs/ntfs/run_list.h"

using namespace kestrune;
using namespace kestrune::ntfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the record geometry, the rest is the record (an exact-size buffer,
  // so that any read past it is caught).
  const uint32_t bps = (data[0] & 1) ? 4096 : 512;
  const uint32_t spr = bps == 512 ? 2 : 1;
  std::vector<uint8_t> rec(data + 1, data + size);
  ApplyFixup(rec, spr, bps);
  const Bytes r(rec);
  const size_t recordSize = rec.size();
  PassesRecordTest(r, 1024, 512);
  for (LengthWord w : {LengthWord::kU16, LengthWord::kS16, LengthWord::kU32}) {
    SummariseRecord(r, recordSize, w, true);
    WalkAttributes(r, InUseRules(r, recordSize, w), [&](const Attribute& a) {
      std::vector<Run> runs;
      DecodeRunList(a, runs);
      ToExtents(runs);
      ParseFileName(a);
      a.residentValue();
      a.residentTail();
      if (a.type() == kAttrAttributeList)
        WalkAttributeList(a.residentValue(), [](const AttributeListEntry&) { return true; });
      return true;
    });
  }
  ResidentBytes res;
  RecordReader::ResidentDataInRecord(r, recordSize, res);
  Attribute a;
  FindNonResident(r, recordSize, kAttrData, a);
  WalkAttributeList(r, [](const AttributeListEntry&) { return true; });
  return 0;
}
