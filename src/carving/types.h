// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The numeric file types of the signature catalogue. The numbers are stored nowhere but are
// the catalogue's own vocabulary (kNoType = 49 is "no type").
namespace kestrune::carving {

enum FileType : int {
  kTypeDoc = 0,
  kTypeDocx = 1,
  kTypeOle = 2,
  kTypeXls = 3,
  kTypeXlsx = 4,
  kTypePpt = 5,
  kTypePptx = 6,
  kTypeMso07 = 7,
  kTypePdf = 8,
  kTypeGhost = 9,
  kTypeJpeg = 10,
  kTypeMp2 = 11,
  kTypeMp3 = 12,
  kTypeMidi = 13,
  kTypeMmf = 14,
  kTypeMpeg = 15,
  kType3gp = 16,
  kTypeMov = 17,
  kTypeMp4 = 18,
  kTypeMkv = 19,
  kTypeTs = 20,
  kTypeWav = 21,
  kTypeAvi = 22,
  kTypeRealMedia = 23,
  kTypeAsf = 24,
  kTypeApe = 25,
  kTypeSwf = 26,
  kTypeFlv = 27,
  kTypePsd = 28,
  kTypeBmp = 29,
  kTypePng = 30,
  kTypeGif = 31,
  kTypeTiff = 32,
  kTypeCab = 33,
  kType7z = 34,
  kTypeZip = 35,
  kTypeGzip = 36,
  kTypeRar = 37,
  kTypePst = 38,
  kTypeSqlite = 39,
  kTypeDbx = 40,
  kTypeExe = 41,
  kTypeDll = 42,
  kTypeSys = 43,
  kTypeFla = 44,
  kTypeTrueType = 45,
  kTypeIco = 46,
  kTypeMts = 47,
  kTypeMxf = 48,
  // 49 is "no type". Text files are carved by their content, not by a catalogue row.
  kTypeText = 50,
  // OpenDocument files, named by their "mimetype" member.
  kTypeOdt = 51,
  kTypeOds = 52,
  kTypeOdp = 53,
  kTypeOdg = 54,
  kTypeOpenType = 55,   // an OpenType font with CFF outlines ("OTTO")
  kTypeMp3Frames = 56,  // MPEG audio that starts with a frame, without an ID3 tag
};

}  // namespace kestrune::carving
