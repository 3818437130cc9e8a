/*
 * Loads and paints the chat's pictures, and paints the bubble outline and the spinner arc. A
 * change of source, `local` or decode width goes through reload(), which starts the loadInto()
 * coroutine; its result comes back through finish(), and paint() draws it once the status is
 * Ready. Changes of shape only repaint, since fill mode and corners are applied while drawing.
 * Each reload takes a new generation number, so a late result of an earlier one is dropped.
 * ChatImage and ChatBubbleShape share chatBubblePath(), so a picture and a bubble with the same
 * values have the same corners.
 */
#include "chat_image.h"

#include "chat_host.h"

#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace app {

namespace {

// The width limit is applied first, then the pixel limit to what remains; the square root spreads
// that cut over both sides. With a width of 1000 and 1000000 pixels allowed, 2000x8000 is first
// halved to 4000000 pixels, then halved again to 500x2000. A `maxWidth` of 0 or less sets no width
// limit, and nothing is ever enlarged.
QSize cappedSize(QSize size, int maxWidth, qint64 maxPixels) {
  if (size.isEmpty()) return size;
  double scale = 1.0;
  if (maxWidth > 0 && size.width() > maxWidth) scale = double(maxWidth) / size.width();
  const double pixels = double(size.width()) * size.height() * scale * scale;
  if (pixels > double(maxPixels)) scale *= std::sqrt(double(maxPixels) / pixels);
  return QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale)));
}

bool isHttps(const QString& source) {
  const QUrl url(source, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// A coroutine outlives its caller's statement, so it takes its arguments by value and watches the
// view through a QPointer. A missing host, a missing file or a failed decode leaves `image` empty
// and still calls `done`, which ends the Loading status. Scaling and decoding run on the thread
// pool.
QCoro::Task<> loadInto(QPointer<ChatImage> view, int generation, QString source, bool local,
                       int maxWidth, std::function<void(int, std::optional<QImage>)> done) {
  std::optional<QImage> image;
  if (isHttps(source)) {
    if (auto host = ServiceLocator::instance().find<ChatHost>()) {
      const std::optional<QImage> full = co_await host->loadImage(source);
      if (full && !full->isNull()) {
        QFuture<QImage> fitted =
            QtConcurrent::run(fitChatImage, *full, maxWidth, ChatImage::kMaxPixels);
        image = co_await fitted;
      }
    }
  } else if (local && QFileInfo(source).isFile()) {
    QFuture<std::optional<QImage>> decoded =
        QtConcurrent::run(decodeChatImageFile, source, maxWidth, ChatImage::kMaxPixels);
    image = co_await decoded;
  }
  if (view) done(generation, std::move(image));
}

}  // namespace

// The radius is held to half the shorter side, so arcs cannot overlap: a 40x20 box with radius 14
// gets 10, and a small radius of 3 stays 3. The path runs clockwise from the top left; Qt counts
// angles counter-clockwise, hence the sweeps of -90.
QPainterPath chatBubblePath(const QRectF& t, qreal radius, qreal smallRadius, int smallCorner) {
  const qreal r = std::max<qreal>(0, std::min(radius, std::min(t.width(), t.height()) / 2));
  const qreal bl = smallCorner == 1 ? std::min(smallRadius, r) : r;
  const qreal br = smallCorner == 2 ? std::min(smallRadius, r) : r;
  QPainterPath path;
  path.moveTo(t.left() + r, t.top());
  path.lineTo(t.right() - r, t.top());
  path.arcTo(QRectF(t.right() - 2 * r, t.top(), 2 * r, 2 * r), 90, -90);
  path.lineTo(t.right(), t.bottom() - br);
  path.arcTo(QRectF(t.right() - 2 * br, t.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  path.lineTo(t.left() + bl, t.bottom());
  path.arcTo(QRectF(t.left(), t.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  path.lineTo(t.left(), t.top() + r);
  path.arcTo(QRectF(t.left(), t.top(), 2 * r, 2 * r), 180, -90);
  path.closeSubpath();
  return path;
}

QImage fitChatImage(const QImage& image, int maxWidth, qint64 maxPixels) {
  const QSize size = cappedSize(image.size(), maxWidth, maxPixels);
  if (size == image.size()) return image;
  // The size already keeps the proportions, so it is taken exactly as computed.
  return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::optional<QImage> decodeChatImageFile(const QString& path, int maxWidth, qint64 maxPixels) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid()) reader.setScaledSize(cappedSize(size, maxWidth, maxPixels));
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // The first cap applied to the stored orientation. A file stored as 1080x1920 and turned a
  // quarter comes out 1920x1080, which a limit of 1080 brings down to 1080x607 here.
  return fitChatImage(image, maxWidth, maxPixels);
}

ChatImage::ChatImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
  connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void ChatImage::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  Q_EMIT sourceChanged();
  reload();
}

void ChatImage::setLocal(bool local) {
  if (local == local_) return;
  local_ = local;
  Q_EMIT sourceChanged();
  reload();
}

void ChatImage::setDecodeWidth(int width) {
  if (width == decodeWidth_) return;
  decodeWidth_ = width;
  Q_EMIT sourceChanged();
  reload();
}

void ChatImage::setFillMode(FillMode mode) {
  if (mode == fillMode_) return;
  fillMode_ = mode;
  Q_EMIT shapeChanged();
  update();
}

void ChatImage::setRadius(qreal radius) {
  // The comparison is relative, so rounding noise causes no repaint; against 0 only an exact 0
  // counts as equal.
  if (qFuzzyCompare(radius, radius_)) return;
  radius_ = radius;
  Q_EMIT shapeChanged();
  update();
}

void ChatImage::setSmallRadius(qreal radius) {
  if (qFuzzyCompare(radius, smallRadius_)) return;
  smallRadius_ = radius;
  Q_EMIT shapeChanged();
  update();
}

void ChatImage::setSmallCorner(Corner corner) {
  if (corner == smallCorner_) return;
  smallCorner_ = corner;
  Q_EMIT shapeChanged();
  update();
}

// QML sets the properties one by one before this call; waiting for it gives one load instead of
// one for each property.
void ChatImage::componentComplete() {
  QQuickPaintedItem::componentComplete();
  completed_ = true;
  reload();
}

void ChatImage::reload() {
  if (!completed_) return;
  // The number is taken before statusChanged is emitted. If a handler sets another source, the
  // nested reload takes a higher number and this call's load is dropped as stale.
  const int generation = ++generation_;
  image_ = QImage();
  const bool allowed = isHttps(source_) || (local_ && !source_.isEmpty());
  status_ = allowed ? Status::Loading : Status::Broken;
  Q_EMIT statusChanged();
  update();
  if (!allowed) return;
  QPointer<ChatImage> self(this);
  runGuarded(loadInto(self, generation, source_, local_, decodeWidth_,
                      [self](int g, std::optional<QImage> image) {
                        if (self) self->finish(g, std::move(image));
                      }));
}

void ChatImage::finish(int generation, std::optional<QImage> image) {
  // If the source changes twice, a late result carrying 1 no longer matches 2 and must not replace
  // the newer picture.
  if (generation != generation_) return;
  if (image && !image->isNull()) {
    image_ = std::move(*image);
    status_ = Status::Ready;
  } else {
    status_ = Status::Broken;
  }
  Q_EMIT statusChanged();
  update();
}

void ChatImage::paint(QPainter* painter) {
  if (status_ != Status::Ready || image_.isNull()) return;
  const QRectF box(0, 0, width(), height());
  if (box.isEmpty()) return;
  QRectF target = box;
  QRectF from(QPointF(0, 0), image_.size());
  const double ratio = double(image_.width()) / image_.height();
  // Fit shrinks the target and Crop shrinks the part taken from the image; Stretch leaves both
  // whole. For a 400x400 image in a 200x100 box, Fit draws 100x100 in the middle, and Crop takes
  // the middle 400x200 of the image.
  if (fillMode_ == FillMode::Fit) {
    if (box.width() / box.height() > ratio)
      target.setWidth(box.height() * ratio);
    else
      target.setHeight(box.width() / ratio);
    target.moveCenter(box.center());
  } else if (fillMode_ == FillMode::Crop) {
    if (box.width() / box.height() > ratio)
      from.setHeight(image_.width() / (box.width() / box.height()));
    else
      from.setWidth(image_.height() * (box.width() / box.height()));
    from.moveCenter(QPointF(image_.width() / 2.0, image_.height() / 2.0));
  }
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // The clip follows the target, not the box, so with Fit the picture's own corners are rounded
  // rather than those of the empty margin.
  if (radius_ > 0)
    painter->setClipPath(
        chatBubblePath(target, radius_, smallRadius_, static_cast<int>(smallCorner_)));
  painter->drawImage(target, image_, from);
}

}  // namespace app

namespace app {

ChatBubbleShape::ChatBubbleShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
  connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void ChatBubbleShape::setFill(const QColor& c) {
  if (c == fill_) return;
  fill_ = c;
  Q_EMIT changed();
  update();
}
void ChatBubbleShape::setBorder(const QColor& c) {
  if (c == border_) return;
  border_ = c;
  Q_EMIT changed();
  update();
}
void ChatBubbleShape::setRadius(qreal r) {
  if (qFuzzyCompare(r, radius_)) return;
  radius_ = r;
  Q_EMIT changed();
  update();
}
void ChatBubbleShape::setSmallRadius(qreal r) {
  if (qFuzzyCompare(r, smallRadius_)) return;
  smallRadius_ = r;
  Q_EMIT changed();
  update();
}
void ChatBubbleShape::setSmallCorner(ChatImage::Corner c) {
  if (c == smallCorner_) return;
  smallCorner_ = c;
  Q_EMIT changed();
  update();
}

void ChatBubbleShape::paint(QPainter* painter) {
  // A pen 1 wide is centred on the outline, so half a pixel of inset keeps the whole border inside
  // the item.
  const QRectF box(0.5, 0.5, width() - 1, height() - 1);
  if (box.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(border_.alpha() > 0 ? QPen(border_, 1) : Qt::NoPen);
  painter->setBrush(fill_);
  // The enum's order matches the corner numbers of chatBubblePath(); a value from QML outside 0 to
  // 2 rounds all corners alike.
  painter->drawPath(chatBubblePath(box, radius_, smallRadius_, static_cast<int>(smallCorner_)));
}

ChatArc::ChatArc(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
  connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void ChatArc::setColour(const QColor& c) {
  if (c == colour_) return;
  colour_ = c;
  Q_EMIT changed();
  update();
}

void ChatArc::setLineWidth(qreal w) {
  if (qFuzzyCompare(w, lineWidth_)) return;
  lineWidth_ = w;
  Q_EMIT changed();
  update();
}

void ChatArc::paint(QPainter* painter) {
  // Half the line lies outside the arc's box: a width of 2 gives an inset of 1.5, leaving half a
  // pixel for antialiasing.
  const qreal inset = lineWidth_ / 2 + 0.5;
  const QRectF box(inset, inset, width() - 2 * inset, height() - 2 * inset);
  if (box.width() <= 0 || box.height() <= 0) return;
  painter->setRenderHint(QPainter::Antialiasing);
  QPen pen(colour_, lineWidth_);
  pen.setCapStyle(Qt::RoundCap);
  painter->setPen(pen);
  // Angles are in sixteenths of a degree. The arc starts at twelve o'clock and runs clockwise to
  // nine, leaving the top left quarter open.
  painter->drawArc(box, 90 * 16, -270 * 16);
}

}  // namespace app
