/*
 * Backs the shared page frame and the images the pages show. The frame state searches the body for
 * scrollable items, listens to their vertical position and reduces them to one scrolled flag. For
 * images, the asset helper turns a template, a text or Base64 data into a URL, and the providers
 * installed on the engine turn the id in that URL back into pixels. Base64 data takes its way
 * through a shared cache: it has to be decoded there before its URL can be served. The remaining
 * functions capture a view, measure it and pick swatch shades.
 */
#include "page_frame.h"

#include "qr_image.h"

#include "app/core/brand_assets.h"
#include "app/core/service_locator.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace app {

// ---- PageScaffoldState ----

namespace {

bool isScaffoldRoot(const QQuickItem* item) { return item->property("pageScaffoldRoot").toBool(); }

// Walks the item tree depth first. `top` is true just for the body itself, so a body that is a
// frame root is still searched, while frames nested further down are skipped with all their
// content. Matching by class name also catches views derived from Flickable, such as ListView.
void collectScrollables(QQuickItem* item, QList<QQuickItem*>& out, bool top) {
  if (!item) return;
  if (!top && isScaffoldRoot(item)) return;  // an inner page frame keeps its own
  if (item->inherits("QQuickFlickable")) out << item;
  for (QQuickItem* child : item->childItems()) collectScrollables(child, out, false);
}

}  // namespace

void PageScaffoldState::setBody(QQuickItem* body) {
  if (body_ == body) return;
  body_ = body;
  Q_EMIT bodyChanged();
  watchScrollables();
  // Once more after the body's content has been created.
  QMetaObject::invokeMethod(this, &PageScaffoldState::watchScrollables, Qt::QueuedConnection);
}

void PageScaffoldState::watchScrollables() {
  QList<QQuickItem*> found;
  collectScrollables(body_, found, true);
  for (QQuickItem* f : found) {
    // The search runs repeatedly over the same body; connecting a known item again would call
    // onScroll() several times for one movement.
    const bool known = std::any_of(watched_.begin(), watched_.end(),
                                   [f](const QPointer<QQuickItem>& w) { return w == f; });
    if (known) continue;
    watched_ << f;
    connect(f, SIGNAL(contentYChanged()), this, SLOT(onScroll()));
    connect(f, SIGNAL(originYChanged()), this, SLOT(onScroll()));
  }
  // A newly found view may already be scrolled, so the flag is computed now and not at the next
  // movement.
  onScroll();
}

void PageScaffoldState::onScroll() {
  bool scrolled = false;
  for (const auto& f : watched_) {
    // Items destroyed since they were found leave a null pointer behind.
    if (!f) continue;
    // The top of a list is originY, which need not be 0. With originY -40, a contentY of -40 gives
    // 0 and is the top, while a contentY of 10 gives 50 and counts as scrolled. Pulling past the
    // top gives a negative offset, which does not count.
    const double offset = f->property("contentY").toDouble() - f->property("originY").toDouble();
    if (offset > 0) scrolled = true;
  }
  if (scrolled == scrolled_) return;
  scrolled_ = scrolled;
  Q_EMIT scrolledChanged();
}

// ---- Data images ----

std::optional<QByteArray> DataImageCache::decode(const QString& text) {
  // The cache is keyed by the whole text, prefix included. Failed decodings are not stored, so a
  // bad text is tried anew at each call.
  auto it = bytes_.constFind(text);
  if (it != bytes_.constEnd()) return *it;
  // From "data:image/png;base64,QUJD" only "QUJD" is decoded; a text without a comma is taken
  // whole.
  const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
  const QByteArray data = (comma >= 0 ? text.mid(comma + 1) : text).trimmed().toLatin1();
  auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || data.isEmpty()) return std::nullopt;
  // At 128 texts the whole cache is emptied before the new one goes in. An id from before that
  // resolves again once its text has been decoded anew.
  if (bytes_.size() >= kLimit) clear();
  bytes_.insert(text, *decoded);
  // The id is the SHA-1 of the text in hex. dataImage() computes the same hash for its URL, so the
  // two must stay alike.
  ids_.insert(QString::fromLatin1(
                  QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex()),
              text);
  return *decoded;
}

std::optional<QByteArray> DataImageCache::bytesFor(const QString& id) const {
  auto text = ids_.constFind(id);
  if (text == ids_.constEnd()) return std::nullopt;
  // Both maps are filled and cleared together, so a text found by id also has its bytes.
  return bytes_.value(*text);
}

void DataImageCache::clear() {
  bytes_.clear();
  ids_.clear();
}

std::optional<QByteArray> decodeDataImage(const QString& text) {
  return service<DataImageCache>().decode(text);
}

QImage DataImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const auto bytes = service<DataImageCache>().bytesFor(id);
  QImage image;
  if (bytes) image.loadFromData(*bytes);
  // The picture is fitted inside the requested box: 200x100 asked for as 50x50 becomes 50x25.
  if (!image.isNull() && requestedSize.isValid())
    image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (size) *size = image.size();
  return image;
}

QImage TintedAssetProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  // The id is a hex colour, a slash and the asset path. "ffff0000/a/b.png" splits at the first
  // slash into opaque red and "a/b.png", so slashes in the path survive. A missing colour, a bad
  // number or an unaccepted path leaves the image null.
  const qsizetype slash = id.indexOf(QLatin1Char('/'));
  QImage image;
  if (slash > 0) {
    bool ok = false;
    const QRgb colour = static_cast<QRgb>(id.left(slash).toUInt(&ok, 16));
    const QString path = id.mid(slash + 1);
    if (ok && assetExists(path) && image.load(QStringLiteral(":/") + path)) {
      // The blending below needs an alpha channel and a format that QPainter can draw on, which
      // the loaded file may lack.
      image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      QPainter painter(&image);
      // SourceIn replaces the colour of each pixel but scales it by the alpha already there, so
      // the shape and its soft edges remain.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), QColor::fromRgba(colour));
    }
  }
  if (!image.isNull() && requestedSize.isValid())
    image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (size) *size = image.size();
  return image;
}

void installDataImageProvider(QQmlEngine* engine) {
  if (!engine) return;
  // The engine takes ownership of a provider. Looking each one up first makes repeated calls on
  // the same engine harmless.
  if (!engine->imageProvider(QStringLiteral("plenvikdata")))
    engine->addImageProvider(QStringLiteral("plenvikdata"), new DataImageProvider());
  if (!engine->imageProvider(QStringLiteral("plenviktint")))
    engine->addImageProvider(QStringLiteral("plenviktint"), new TintedAssetProvider());
  if (!engine->imageProvider(QStringLiteral("plenvikqr")))
    engine->addImageProvider(QStringLiteral("plenvikqr"), new QrImageProvider());
}

ShellAssets* ShellAssets::create(QQmlEngine* engine, QJSEngine*) {
  // The providers are in place before QML can get an image URL from this object.
  installDataImageProvider(engine);
  auto* assets = new ShellAssets();
  return assets;
}

QString ShellAssets::resolve(const QString& assetTemplate) const {
  const auto path = resolveAsset(assetTemplate);
  return path ? assetUrl(*path) : QString();
}

QString ShellAssets::qrCode(const QString& text, int size) const {
  return qrImageSource(text, size);
}

QString ShellAssets::signInQrCode(const QString& text, int size) const {
  return qrImageSource(text, size, QrLevel::low);
}

QString ShellAssets::tinted(const QString& assetTemplate, const QColor& colour) const {
  const auto path = resolveAsset(assetTemplate);
  if (!path) return {};
  return QStringLiteral("image://plenviktint/%1/%2")
      .arg(colour.rgba(), 8, 16, QLatin1Char('0'))
      .arg(*path);
}

QString ShellAssets::cached(const QString& assetTemplate) const {
  return assetUrl(cachedAssetPath(assetTemplate));
}

QString ShellAssets::dataImage(const QString& data) const {
  // Decoding here also puts the bytes into the cache, where the provider looks them up by id;
  // without this call the URL would find nothing.
  if (!decodeDataImage(data)) return {};
  return QStringLiteral("image://plenvikdata/") +
         QString::fromLatin1(
             QCryptographicHash::hash(data.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// ---- Rendering ----

std::optional<QByteArray> renderWidgetToPng(QQuickItem* item) {
  if (!item || !item->window()) return std::nullopt;
  try {
    QQuickWindow* window = item->window();
    // The whole window is grabbed and then cut, so whatever is drawn over the view appears in the
    // picture too.
    const QImage whole = window->grabWindow();
    if (whole.isNull()) return std::nullopt;
    const qreal ratio = whole.devicePixelRatio();
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // The box is in logical units, the grabbed image in device pixels. At ratio 2 a 100x50 view at
    // (10, 20) is cut out as 200x100 at (20, 40).
    const QRect pixels(qRound(box.x() * ratio), qRound(box.y() * ratio),
                       qRound(box.width() * ratio), qRound(box.height() * ratio));
    const QImage part = whole.copy(pixels);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!part.save(&buffer, "PNG")) return std::nullopt;
    return png;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<QRectF> renderBoxOf(QQuickItem* item) {
  if (!item) return std::nullopt;
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

QColor shade200(Swatch swatch) {
  return swatch == Swatch::red ? QColor::fromRgba(0xFFEF9A9A) : QColor::fromRgba(0xFFEEEEEE);
}

QColor shade300(Swatch swatch) {
  return swatch == Swatch::red ? QColor::fromRgba(0xFFE57373) : QColor::fromRgba(0xFFE0E0E0);
}

}  // namespace app
