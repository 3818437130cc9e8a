/*
 * Turns text into QR modules with libqrencode, paints them into square images and hands those to
 * views through an image provider. A source string built by qrImageSource carries level, size and
 * text, so requestImage can rebuild the picture from the id alone. Modules and finished images sit
 * in two process-wide caches without a lock, so calls have to stay on one thread.
 */
#include "qr_image.h"

#include <QCache>
#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace app {

namespace {

struct QrCaches {
  QCache<QString, std::optional<QrModules>> modules{64};
  QCache<QString, QImage> images{32};
  int encodes = 0;
};

QrCaches& caches() {
  static QrCaches c;
  return c;
}

QString levelKey(QrLevel level) { return level == QrLevel::low ? QStringLiteral("L") : QString(); }

// The reference points into the cache and holds only until the next insert or clear there, so
// callers use it at once. A failed encoding is kept as an empty optional, which spares a second
// attempt for the same text.
const std::optional<QrModules>& modulesOf(const QString& text, QrLevel level) {
  QrCaches& c = caches();
  const QString key = levelKey(level) + QLatin1Char('/') + text;
  if (auto* kept = c.modules.object(key)) return *kept;
  auto* made = new std::optional<QrModules>(encodeQr(text, level));
  c.modules.insert(key, made);
  return *made;
}

}  // namespace

std::optional<QrModules> encodeQr(const QString& text, QrLevel level) {
  ++caches().encodes;
  if (text.isEmpty()) return std::nullopt;
  const QByteArray bytes = text.toUtf8();
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                        level == QrLevel::low ? QR_ECLEVEL_L : QR_ECLEVEL_H),
      &QRcode_free);
  if (!code) return std::nullopt;
  QrModules m;
  m.width = code->width;
  m.dark.resize(size_t(m.width) * size_t(m.width));
  // Only the lowest bit of a libqrencode byte says dark or light; the other bits describe the
  // module's role.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

QImage qrImage(const QString& text, int size, QrLevel level) {
  if (size <= 0) return {};
  QrCaches& c = caches();
  const QString key = levelKey(level) + QString::number(size) + QLatin1Char('/') + text;
  if (const QImage* kept = c.images.object(key)) return *kept;
  const std::optional<QrModules>& m = modulesOf(text, level);
  if (!m) return {};
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(Qt::white);
  // Whole pixels per module, so that every module is sharp; the rest widens the margin.
  const int margin = size / 20;
  // For size 200 and 25 modules the margin is 10, the scale 180 / 25 = 7 and the offset (200 -
  // 175) / 2 = 12.
  const int scale = std::max(1, (size - 2 * margin) / m->width);
  const int offset = (size - scale * m->width) / 2;
  QPainter painter(&image);
  for (int y = 0; y < m->width; ++y)
    for (int x = 0; x < m->width; ++x)
      if (m->dark[size_t(y) * size_t(m->width) + size_t(x)])
        painter.fillRect(offset + x * scale, offset + y * scale, scale, scale, Qt::black);
  painter.end();
  c.images.insert(key, new QImage(image));
  return image;
}

QString qrImageSource(const QString& text, int size, QrLevel level) {
  if (!modulesOf(text, level)) return {};
  return QStringLiteral("image://plenvikqr/") + levelKey(level) + QString::number(size) +
         QLatin1Char('/') +
         QString::fromLatin1(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding |
                                                    QByteArray::OmitTrailingEquals));
}

void clearQrCache() {
  caches().modules.clear();
  caches().images.clear();
}

int qrEncodeCount() { return caches().encodes; }

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.indexOf(QLatin1Char('/'));
  const QrLevel level = id.startsWith(QLatin1Char('L')) ? QrLevel::low : QrLevel::high;
  bool ok = false;
  // "L200/..." gives "L200" and then 200. Without a slash, left(-1) returns the whole id, hence
  // the slash test below.
  int side = id.left(slash).mid(level == QrLevel::low ? 1 : 0).toInt(&ok);
  if (slash < 0 || !ok) return {};
  // The view's requested size overrides the one in the id; the longer side counts because the code
  // is square.
  if (requestedSize.isValid()) side = std::max(requestedSize.width(), requestedSize.height());
  const QString text = QString::fromUtf8(
      QByteArray::fromBase64(id.mid(slash + 1).toLatin1(),
                             QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  QImage image = qrImage(text, std::clamp(side, 1, 2048), level);
  if (size) *size = image.size();
  return image;
}

}  // namespace app
