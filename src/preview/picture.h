// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pictures of found files: Qt's image formats, and camera RAW through libraw (the embedded
// preview when the file carries one, else a decode of the sensor data).
#include <QImage>
#include <QString>
#include <string_view>

namespace kestrune {

// True for the camera RAW extensions libraw is tried on first (lowercase, no dot).
bool IsCameraRaw(std::string_view extension);

// The picture in the file. `extension` is the found file's own (the extraction writes every
// picture as "tmp.jpg", so the content decides the format, and the extension only says whether
// to try libraw first). A null image when neither reader can decode it.
QImage LoadPicture(const QString& path, std::string_view extension);

// The camera RAW reader on its own: embedded preview first, else a decode.
QImage LoadCameraRaw(const QString& path);

}  // namespace kestrune
