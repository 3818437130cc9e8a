/*
 * Makes test pictures in memory and returns them as encoded bytes: an ellipse coloured by a seed,
 * a row of digits on a speckled ground, and data that only begins like a PNG. The two drawn kinds
 * share one encoder and report bad arguments or failed encoding by exceptions. Noise, speckles and
 * digit positions come from the global random generator, so they differ from call to call, while
 * the seed's colour stays the same.
 */
#include "images.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <stdexcept>

namespace devstack::images {

namespace {

QByteArray encode(const QImage& image, const QByteArray& format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (format == "jpeg") writer.setQuality(85);
  if (!writer.write(image))
    throw std::runtime_error("cannot encode an image as " + format.toStdString() + ": " +
                             writer.errorString().toStdString());
  return bytes;
}

QRgb colourOf(const QString& seed) {
  const QByteArray h = QCryptographicHash::hash(seed.toUtf8(), QCryptographicHash::Sha256);
  // Each channel lies between 64 and 223, clear of black and of the white JPEG ground: a hash byte
  // of 200 gives 64 + 40 = 104. The cast matters where char is signed, as a negative remainder
  // could fall below 64.
  return qRgb(64 + quint8(h[0]) % 160, 64 + quint8(h[1]) % 160, 64 + quint8(h[2]) % 160);
}

// Digits of five columns and seven rows, one text per row, "#" for a set pixel.
const char* const kGlyphs[10][7] = {
    {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "},
    {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "},
    {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"},
    {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "},
    {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "},
    {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "},
    {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "},
    {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "},
    {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "},
    {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "},
};

}  // namespace

// Any format other than "jpeg" yields a PNG. The noise rows overwrite the bottom of the picture;
// random pixels hardly compress, so more rows make a larger file.
QByteArray logo(int width, int height, const QByteArray& format, const QString& seed,
                int noiseRows) {
  if (width < 1 || height < 1 || width > 8192 || height > 8192)
    throw std::invalid_argument("a logo is 1 to 8192 pixels on each side");
  const bool jpeg = format == "jpeg";
  QImage image(width, height, jpeg ? QImage::Format_RGB32 : QImage::Format_ARGB32);
  // JPEG has no transparency, so the area around the ellipse is white there and clear in a PNG.
  image.fill(jpeg ? qRgb(255, 255, 255) : qRgba(0, 0, 0, 0));
  const QRgb colour = colourOf(seed);
  const double cx = width / 2.0, cy = height / 2.0;
  const double rx = width / 2.0, ry = height / 2.0;
  for (int y = 0; y < height; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      // Measures from pixel centres, which keeps the ellipse symmetric: at width 4 the outer
      // columns lie at -0.75 and 0.75.
      const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      if (dx * dx + dy * dy <= 1.0) line[x] = colour;
    }
  }
  QRandomGenerator* random = QRandomGenerator::global();
  // More noise rows than the height cover the whole picture; zero leaves it as drawn.
  for (int y = std::max(0, height - noiseRows); y < height; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = random->generate() | 0xff000000u;
  }
  return encode(image, jpeg ? QByteArray("jpeg") : QByteArray("png"));
}

QByteArray pictureCode(const QString& digits) {
  constexpr int kScale = 6, kGap = 3, kMargin = 12;
  // A digit takes (5 + 3) * 6 = 48 pixels, so four digits give 24 + 192 = 216.
  const int width = kMargin * 2 + int(digits.size()) * (5 + kGap) * kScale;
  // The extra 8 pixels leave room for the random shift of 0 to 7 below, so setPixel stays inside
  // the picture.
  const int height = kMargin * 2 + 7 * kScale + 8;
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(qRgb(238, 240, 244));
  QRandomGenerator* random = QRandomGenerator::global();
  for (int i = 0; i < width * height / 12; ++i)  // speckles
    image.setPixel(
        random->bounded(width), random->bounded(height),
        qRgb(150 + random->bounded(90), 150 + random->bounded(90), 150 + random->bounded(90)));
  for (int i = 0; i < digits.size(); ++i) {
    const int d = digits[i].digitValue();
    if (d < 0) throw std::invalid_argument("a picture code shows digits only");
    const int left = kMargin + i * (5 + kGap) * kScale;
    const int top = kMargin + random->bounded(8);  // a little up and down
    // Red and green stay below 90 and blue below 150, darker than the speckles, whose channels
    // start at 150.
    const QRgb ink = qRgb(random->bounded(90), random->bounded(90), 60 + random->bounded(90));
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (kGlyphs[d][row][col] == '#')
          for (int y = 0; y < kScale; ++y)
            for (int x = 0; x < kScale; ++x)
              image.setPixel(left + col * kScale + x, top + row * kScale + y, ink);
  }
  return encode(image, "png");
}

QByteArray notAnImage() {
  // The signature and a header chunk of a 256 x 256 PNG, then no image: only decoding finds out.
  return QByteArray::fromHex("89504e470d0a1a0a0000000d494844520000010000000100") +
         QByteArray("this is not an image at all");
}

}  // namespace devstack::images
