// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Detectors of the signature catalogue: each looks at the bytes offered for a sector and
// answers a type, or kNoType. A detector never reads outside the bytes offered: where the
// bytes it compares are not all there it answers kNoType, whatever its nominal minimum.
// The few that need more than one sector read them through the context's source at its
// current sector.
#include "carving/carve_context.h"

namespace kestrune::carving {

using Detector = int (*)(CarveContext& ctx, Bytes sector);

// Audio and video.
int DetectMpeg(CarveContext&, Bytes);
int DetectMp4(CarveContext&, Bytes);
int DetectRealMedia(CarveContext&, Bytes);
int DetectAsf(CarveContext&, Bytes);
int DetectSwf(CarveContext&, Bytes);
int DetectAvi(CarveContext&, Bytes);
int DetectFlv(CarveContext&, Bytes);
int Detect3gp(CarveContext&, Bytes);
int DetectMkv(CarveContext&, Bytes);
int DetectTs(CarveContext&, Bytes);
int DetectMts(CarveContext&, Bytes);
int DetectMxf(CarveContext&, Bytes);
int DetectMp3(CarveContext&, Bytes);
int DetectMp3Frames(CarveContext&, Bytes);
int DetectMidi(CarveContext&, Bytes);
int DetectApe(CarveContext&, Bytes);
int DetectWav(CarveContext&, Bytes);
int DetectMov(CarveContext&, Bytes);
int DetectMp2(CarveContext&, Bytes);
int DetectMmf(CarveContext&, Bytes);
int DetectFla(CarveContext&, Bytes);

// Pictures.
int DetectGif(CarveContext&, Bytes);
int DetectBmp(CarveContext&, Bytes);
int DetectJpeg(CarveContext&, Bytes);
int DetectPng(CarveContext&, Bytes);
int DetectPsd(CarveContext&, Bytes);
int DetectTiff(CarveContext&, Bytes);
int DetectIco(CarveContext&, Bytes);

// Documents and databases.
int DetectOle(CarveContext&, Bytes);
int DetectOoxml(CarveContext&, Bytes);
int DetectPdf(CarveContext&, Bytes);
int DetectSqlite(CarveContext&, Bytes);
int DetectDbx(CarveContext&, Bytes);
int DetectPst(CarveContext&, Bytes);
int DetectTrueType(CarveContext&, Bytes);
int DetectOpenDocument(CarveContext&, Bytes);

// Archives and programs.
int DetectGzip(CarveContext&, Bytes);
int Detect7z(CarveContext&, Bytes);
int DetectZip(CarveContext&, Bytes);
int DetectRar(CarveContext&, Bytes);
int DetectCab(CarveContext&, Bytes);
int DetectPe(CarveContext&, Bytes);
int DetectGhost(CarveContext&, Bytes);

// The OLE compound-file classification (Word, Excel, PowerPoint or plain OLE) of a sector
// already known to carry the compound-file signature.
int ClassifyOle(CarveContext& ctx, Bytes sector);

}  // namespace kestrune::carving
