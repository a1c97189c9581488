// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview/picture.h"

#include <libraw/libraw.h>

#include <QFile>
#include <QImageReader>
#include <memory>

namespace kestrune {
namespace {
// Decodes a picture file into a QImage with two readers, libraw and Qt's QImageReader, in an order
// the extension sets. A listed RAW extension goes to libraw first and falls back to Qt; any other
// goes to Qt first and falls back to libraw. A null image stands for failure throughout, and it is
// what passes control to the next reader.
constexpr int kMaxRawSide = 20000;
}

bool IsCameraRaw(std::string_view e) {
  static constexpr std::string_view kRaw[] = {"3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng",
                                              "erf", "k25", "kdc", "mef", "mos", "mrw", "nef",
                                              "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl",
                                              "sr2", "srf", "srw", "x3f", "iiq"};
  for (std::string_view r : kRaw)
    if (e == r) return true;
  return false;
}

QImage LoadCameraRaw(const QString& path) {
  auto raw = std::make_unique<LibRaw>();
  if (raw->open_file(QFile::encodeName(path).constData()) != LIBRAW_SUCCESS) return {};
  // The embedded preview is what the camera showed: quick, and already a finished picture.
  if (raw->unpack_thumb() == LIBRAW_SUCCESS) {
    const libraw_thumbnail_t& t = raw->imgdata.thumbnail;
    if (t.tformat == LIBRAW_THUMBNAIL_JPEG && t.thumb && t.tlength > 0) {
      QImage image = QImage::fromData(reinterpret_cast<const uchar*>(t.thumb),
                                      static_cast<int>(t.tlength));
      // A preview Qt cannot decode does not end the attempt: control falls through to the sensor
      // decode below.
      if (!image.isNull()) return image;
    } else if (t.tformat == LIBRAW_THUMBNAIL_BITMAP && t.thumb && t.tcolors == 3 &&
               t.twidth > 0 && t.theight > 0 &&
               static_cast<uint64_t>(t.twidth) * t.theight * 3 <= t.tlength) {
      // QImage only wraps t.thumb, which raw owns, so copy() must take the pixels before raw is
      // destroyed. The stride is given because the rows are packed: 101 pixels take 303 bytes,
      // where Qt would assume 304.
      return QImage(reinterpret_cast<const uchar*>(t.thumb), t.twidth, t.theight, t.twidth * 3,
                    QImage::Format_RGB888)
          .copy();
    }
  }
  // open_file() has already filled in the sizes, so an oversized picture is refused before
  // unpack() loads its sensor data.
  if (raw->imgdata.sizes.width > kMaxRawSide || raw->imgdata.sizes.height > kMaxRawSide) return {};
  if (raw->unpack() != LIBRAW_SUCCESS) return {};
  raw->imgdata.params.output_bps = 8;
  raw->imgdata.params.use_camera_wb = 1;
  raw->imgdata.params.half_size = 1;  // a preview needs no full-size demosaic
  if (raw->dcraw_process() != LIBRAW_SUCCESS) return {};
  int err = 0;
  libraw_processed_image_t* img = raw->dcraw_make_mem_image(&err);
  if (!img) return {};
  QImage out;
  if (img->type == LIBRAW_IMAGE_BITMAP && img->colors == 3 && img->bits == 8)
    out = QImage(img->data, img->width, img->height, img->width * 3, QImage::Format_RGB888).copy();
  // img is released on its own, whatever its format; out holds a copy and outlives it.
  LibRaw::dcraw_clear_mem(img);
  return out;
}

QImage LoadPicture(const QString& path, std::string_view extension) {
  const bool raw = IsCameraRaw(extension);
  if (raw) {
    QImage image = LoadCameraRaw(path);
    if (!image.isNull()) return image;
  }
  QImageReader reader(path);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  QImage image = reader.read();
  // With a RAW extension libraw has already failed on this file, so it is not asked twice.
  if (image.isNull() && !raw) image = LoadCameraRaw(path);
  return image;
}

}  // namespace kestrune
