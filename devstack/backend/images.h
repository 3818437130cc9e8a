#pragma once
// Images the development backend makes itself: site logos of a given size and format, a
// picture code that shows its digits, and bytes that are no image at all.

#include <QByteArray>
#include <QString>

namespace devstack::images {

// A round badge of `width` x `height` pixels in a colour taken from `seed`, as PNG or JPEG
// ("png", "jpeg"). `noiseRows` rows of random pixels at the bottom make the file large.
QByteArray logo(int width, int height, const QByteArray& format, const QString& seed,
                int noiseRows = 0);

// A PNG that shows `digits` (0-9 only) large enough to read, with some noise around them.
QByteArray pictureCode(const QString& digits);

// Bytes that start like a 256 x 256 PNG but that no image decoder takes.
QByteArray notAnImage();

}  // namespace devstack::images
