/*
 * Paints the gift and share posters and the backup-domain card with QPainter, so one painting
 * routine serves both the screen and the exported PNG. A changed input or width leads to
 * relayout(), which sets the implicit height for the width and asks for a repaint. Heights are
 * measured apart from the painting, with the same fonts and gaps, so a change to a gap or font in
 * one place needs the same change in the other. Colours, labels and image links come from the
 * remote configuration with built-in fallbacks. Network images arrive later and replace the
 * bundled ones if they still belong to the latest load.
 */
#include "poster_canvas.h"

#include "content_settings.h"
#include "image_cache.h"

#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/qr_image.h"
#include "app/shell/theme.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QUrl>

#include <cmath>

namespace app {

namespace {

const QRgb kCodeBoxColour = 0xFFEAE4CD;

// The shared pointer ends with this call, so the result lives only as long as another owner holds
// the object. Use it at once and don't keep it across a wait.
RemoteConfig* remoteConfig() {
  auto config = ServiceLocator::instance().find<RemoteConfig>();
  return config ? config.get() : nullptr;
}

// Without a locale model the fallback is shown, so the pictures can be painted before the
// translations exist.
QString translated(const QStringList& keys, const QString& fallback) {
  if (!LocaleModel::exists()) return fallback;
  LocaleModel::Lookup lookup;
  lookup.defaultText = fallback;
  return LocaleModel::of().translateFirst(keys, lookup);
}

QFont fontOf(qreal pixels, int weight = QFont::Normal, qreal spacing = 0) {
  QFont font = QGuiApplication::font();
  font.setFamily(AppTheme::fontFamily());
  // Sizes are in pixels, not points, so the layout does not change with the screen's density.
  // Fractions are rounded because Qt takes whole pixels here.
  font.setPixelSize(int(std::lround(pixels)));
  font.setWeight(QFont::Weight(weight));
  if (spacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  // The same glyphs on screen and in the file: no hinting that depends on the device.
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

// The height of a wrapped text at a width.
qreal textHeight(const QString& text, const QFont& font, qreal width) {
  if (text.isEmpty()) return 0;
  const QFontMetricsF metrics(font);
  // The height of 1e6 stands for no limit; only the width makes the text wrap.
  return metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap | Qt::AlignHCenter, text)
      .height();
}

// A small box blur of an image's alpha channel (the text shadows' softness).
QImage blurred(const QImage& source, int radius) {
  if (radius <= 0) return source;
  QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = image.width(), h = image.height();
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  // One horizontal and one vertical pass give the same box as a square window with fewer reads: at
  // radius 2, 5 + 5 pixels per point instead of 25.
  for (int pass = 0; pass < 2; ++pass) {
    const bool horizontal = pass == 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int sum[4] = {0, 0, 0, 0};
        int count = 0;
        for (int d = -radius; d <= radius; ++d) {
          const int sx = horizontal ? x + d : x, sy = horizontal ? y : y + d;
          // Pixels outside the image are left out of the average as well as the sum: at x = 0 and
          // radius 2 three pixels count, not five. The pixel itself is always inside, so the
          // divisor is never zero.
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          const QRgb p = reinterpret_cast<const QRgb*>(image.constScanLine(sy))[sx];
          // All four channels are averaged, in premultiplied form, so transparent neighbours do
          // not tint the edge of the shadow.
          sum[0] += qAlpha(p), sum[1] += qRed(p), sum[2] += qGreen(p), sum[3] += qBlue(p);
          ++count;
        }
        reinterpret_cast<QRgb*>(out.scanLine(y))[x] =
            qRgba(sum[1] / count, sum[2] / count, sum[3] / count, sum[0] / count);
      }
    }
    // The vertical pass reads the result of the horizontal one, so that is copied before `out` is
    // written again.
    if (horizontal) image = out.copy();
  }
  return out;
}

// Text with a soft shadow offset by (1, 1): the shadow is drawn into a layer and blurred.
void shadowedText(QPainter& p, const QRectF& rect, int flags, const QString& text,
                  const QFont& font, QColor colour, QColor shadow) {
  if (text.isEmpty()) return;
  const int blur = 2;  // a blur radius of 4 as a box of half that per pass
  // The layer reaches three pixels past the text at the left and top and four at the right and
  // bottom, where the shadow's offset adds one; a tighter layer would cut the blur off.
  const QRect box = rect.toAlignedRect().adjusted(-blur - 1, -blur - 1, blur + 2, blur + 2);
  QImage layer(box.size(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // The inner block ends this painter before the layer is read for the blur.
    QPainter lp(&layer);
    lp.setRenderHint(QPainter::TextAntialiasing);
    lp.setFont(font);
    lp.setPen(shadow);
    // Shifting by the layer's whole-pixel corner keeps the fraction of the text's position, so
    // shadow and text stay exactly one pixel apart.
    lp.drawText(rect.translated(-box.topLeft()).translated(1, 1), flags, text);
  }
  p.drawImage(box.topLeft(), blurred(layer, blur));
  p.setFont(font);
  p.setPen(colour);
  p.drawText(rect, flags, text);
}

// Fills the target and crops what sticks out evenly on both sides. A 1200 x 1200 image in a 300 x
// 600 target gets scale 0.5, so 600 x 1200 of it is shown, starting at x = 300.
void drawCover(QPainter& p, const QRectF& target, const QImage& image) {
  if (image.isNull()) return;
  const qreal scale = std::max(target.width() / image.width(), target.height() / image.height());
  const QSizeF shown(target.width() / scale, target.height() / scale);
  const QRectF source((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2,
                      shown.width(), shown.height());
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, image, source);
  p.restore();
}

// A path may come with or without the resource prefix. A missing file gives a null image, which
// the painting leaves out.
QImage loadAsset(const QString& path) {
  if (path.isEmpty()) return {};
  QImage image(path.startsWith(QLatin1Char(':')) ? path : QStringLiteral(":/") + path);
  return image;
}

}  // namespace

// The order is the priority. For "store_credit" and "bg_url" it is "gift_poster_bg_url",
// "store_credit_poster_bg_url", "poster_bg_url"; other types start with their own key.
QStringList posterTextKeys(const QString& type, const QString& name) {
  QStringList keys;
  if (type == QLatin1String("store_credit")) keys << QStringLiteral("gift_poster_") + name;
  keys << type + QStringLiteral("_poster_") + name << QStringLiteral("poster_") + name;
  return keys;
}

std::optional<QString> posterConfigValue(const QString& type, const QString& name) {
  RemoteConfig* config = remoteConfig();
  if (!config) return std::nullopt;
  for (const QString& key : posterTextKeys(type, name)) {
    const auto found = config->keyMap.constFind(key);
    // A key that is present wins even with an empty value, so an empty specific key hides the
    // general one. Callers that need text have to test for it.
    if (found != config->keyMap.constEnd()) return *found;
  }
  return std::nullopt;
}

// Reads a 32-bit ARGB value written in decimal or, after "0x", in hexadecimal, with an optional
// sign. Text that is not entirely such a number gives none.
std::optional<QRgb> parsePosterColor(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  bool negative = false;
  if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+'))) {
    negative = t.startsWith(QLatin1Char('-'));
    t = t.mid(1);
  }
  int base = 10;
  if (t.startsWith(QLatin1String("0x")) || t.startsWith(QLatin1String("0X"))) {
    base = 16;
    t = t.mid(2);
  }
  if (t.isEmpty()) return std::nullopt;
  // Checked digit by digit before the conversion, so a second sign or a blank inside, as in "--5",
  // is refused.
  for (QChar c : t)
    if (!(base == 16 ? c.isDigit() || QStringLiteral("abcdefABCDEF").contains(c) : c.isDigit()))
      return std::nullopt;
  bool ok = false;
  const qulonglong magnitude = t.toULongLong(&ok, base);
  if (!ok) return std::nullopt;  // more than 64 bits
  // A negative number is taken as two's complement: -1 becomes 0xFFFFFFFF, opaque white, and
  // -16777216 becomes 0xFF000000, opaque black.
  const quint64 value = negative ? quint64(0) - quint64(magnitude) : quint64(magnitude);
  // Only the low 32 bits count. The top byte of these is the alpha, so a value written with six
  // hexadecimal digits comes out fully transparent.
  return QRgb(value & 0xFFFFFFFFu);
}

QColor posterColor(const QString& type, const QString& name, QColor fallback) {
  const auto value = posterConfigValue(type, name);
  if (!value) return fallback;
  // A value that is present but unreadable leads to the fallback, not to the next key in the list.
  const auto rgb = parsePosterColor(*value);
  return rgb ? QColor::fromRgba(*rgb) : fallback;
}

PosterTheme posterTheme(const QString& word) {
  const QString background = QStringLiteral(":/assets/images/themes/%1/poster_background.jpg");
  if (word == QLatin1String("tivara"))
    return {QColor::fromRgba(0xFFF8B500), QColor::fromRgba(0xFF122439), background.arg(word)};
  if (word == QLatin1String("plenvik"))
    return {QColor::fromRgba(0xFFE65100), QColor::fromRgba(0xFF122439), background.arg(word)};
  // Any other word gets this theme together with its background, so the path never contains an
  // unknown word.
  return {QColor::fromRgba(0xFF0EBA6C), QColor::fromRgba(0xFF313F53),
          background.arg(QStringLiteral("quorvane"))};
}

PosterTheme currentPosterTheme() { return posterTheme(AppTheme::current().word()); }

namespace {
struct QrLayout {
  QrModules modules;
  int quiet = 4;  // modules of white around the code
  int scale = 1;  // pixels per module
};

// The code for a square. Modules of two pixels or more are what a reader decodes from a picture
// at pixel ratio 1, so they come first: the larger error correction with the full quiet zone of
// four modules, then the smaller, then each with a quiet zone of two modules (readers take it);
// only then modules of one pixel. None when not even that fits.
std::optional<QrLayout> qrLayoutFor(const QString& text, int side) {
  // Either encoding may be missing when the text can't be encoded at that level; its candidates
  // are then passed over.
  const std::optional<QrModules> high = encodeQr(text, QrLevel::high);
  const std::optional<QrModules> low = encodeQr(text, QrLevel::low);
  struct Candidate {
    const std::optional<QrModules>& modules;
    int quiet, minScale;
  } candidates[] = {{high, 4, 2}, {low, 4, 2}, {high, 2, 2}, {low, 2, 2}, {low, 4, 1}, {low, 2, 1}};
  for (const Candidate& c : candidates) {
    if (!c.modules) continue;
    // Whole pixels per module. In a square of 72, a code of 25 modules gets 72 / 33 = 2 with the
    // full quiet zone; one of 29 gets 72 / 37 = 1 there, but 72 / 33 = 2 with the narrow zone and
    // is accepted at that step.
    const int scale = side / (c.modules->width + 2 * c.quiet);
    if (scale >= c.minScale) return QrLayout{*c.modules, c.quiet, scale};
  }
  return std::nullopt;
}
}  // namespace

// Answers for paintQrCode beforehand, as long as it is given the same text and side that are
// painted later.
bool qrCodeFits(const QString& text, int side) { return qrLayoutFor(text, side).has_value(); }

bool paintQrCode(QPainter& painter, const QRect& square, const QString& text) {
  const int side = std::min(square.width(), square.height());
  const std::optional<QrLayout> layout = qrLayoutFor(text, side);
  // Nothing has been painted at this point, so the caller can still put the text in the code's
  // place.
  if (!layout) return false;
  const QrModules& modules = layout->modules;
  const int scale = layout->scale;
  const int drawn = scale * modules.width;
  // The pixels left over are shared around the code and widen the quiet zone: 25 modules at scale
  // 2 take 50 of 72 pixels, which leaves 11 on each side.
  const int x0 = square.x() + (square.width() - drawn) / 2;
  const int y0 = square.y() + (square.height() - drawn) / 2;
  painter.save();
  // Smoothing would grey the edges of the modules, which a reader needs hard.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.fillRect(square, Qt::white);
  for (int y = 0; y < modules.width; ++y)
    for (int x = 0; x < modules.width; ++x)
      if (modules.dark[size_t(y) * size_t(modules.width) + size_t(x)])
        painter.fillRect(x0 + x * scale, y0 + y * scale, scale, scale, Qt::black);
  painter.restore();
  return true;
}

// ---------------------------------------------------------------------------------------------

PaintedPicture::PaintedPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void PaintedPicture::relayout() {
  // The height follows from the width, so without a width there is nothing to measure yet.
  setImplicitHeight(width() > 0 ? pictureHeight(width()) : 0);
  update();
}

void PaintedPicture::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // Only the width counts. A new height is usually the result of relayout() itself, and answering
  // it would measure again for nothing.
  if (newGeometry.width() != oldGeometry.width()) relayout();
}

void PaintedPicture::paint(QPainter* painter) { paintPicture(*painter, QSizeF(width(), height())); }

// Renders one pixel per unit of the item, whatever the screen's ratio, through the routine that
// paints the screen. An item without an area gives a null image.
QImage PaintedPicture::renderImage() {
  const QSize size(int(std::lround(width())), int(std::lround(height())));
  if (size.width() <= 0 || size.height() <= 0) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(1.0);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paintPicture(painter, QSizeF(size));
  painter.end();
  return image;
}

// An empty result means that there was no image or that writing failed.
QByteArray pngBytes(const QImage& image) {
  if (image.isNull()) return {};
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  // PNG stores alpha unmultiplied, while the painting works on premultiplied pixels.
  if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) return {};
  return bytes;
}

QByteArray PaintedPicture::renderPng() { return pngBytes(renderImage()); }

// ---------------------------------------------------------------------------------------------

PosterCanvas::PosterCanvas(QQuickItem* parent) : PaintedPicture(parent) {}

// The shared setter: an equal value returns early, which spares a measurement and stops bindings
// from echoing. These inputs don't affect which images are loaded, so they go to changed() alone.
#define POSTER_SETTER(Name, field, Type) \
  void PosterCanvas::Name(Type v) {      \
    if (field == v) return;              \
    field = v;                           \
    changed();                           \
  }
POSTER_SETTER(setMessage, message_, const QString&)
POSTER_SETTER(setSignature, signature_, const QString&)
POSTER_SETTER(setCode, code_, const QString&)
POSTER_SETTER(setQrLink, qrLink_, const QString&)
POSTER_SETTER(setExtraLabel, extraLabel_, const QString&)
POSTER_SETTER(setQrAlternative, qrAlternative_, bool)
#undef POSTER_SETTER

void PosterCanvas::setType(const QString& v) {
  if (type_ == v) return;
  type_ = v;
  // The image links depend on the type. Before completion the load is left to componentComplete(),
  // so no download starts for a type that is still being set.
  if (isComponentComplete()) loadImages();
  changed();
}

void PosterCanvas::changed() {
  Q_EMIT inputsChanged();
  relayout();
}

void PosterCanvas::componentComplete() {
  PaintedPicture::componentComplete();
  loadImages();
  relayout();
}

// For changes from outside the item, such as the theme or the remote configuration: both are read
// again for the images, then the picture is measured anew.
void PosterCanvas::refresh() {
  loadImages();
  changed();
}

QString PosterCanvas::qrLabel() const {
  QStringList keys;
  // The alternative keys come before the plain ones, so a poster without an alternative text falls
  // back to the usual label.
  if (qrAlternative_) keys << posterTextKeys(type_, QStringLiteral("qr_alt_label"));
  keys << posterTextKeys(type_, QStringLiteral("qr_label"));
  return translated(keys, QString());
}

void PosterCanvas::loadImages() {
  // A new number makes downloads still under way outdated. They no longer touch pending_, so the
  // count can restart at zero.
  ++generation_;
  pending_ = 0;
  const PosterTheme theme = currentPosterTheme();
  const QImage assetBackground = loadAsset(theme.assetBackground);
  const QImage assetLogo = loadAsset(
      resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/logo{{lang}}.png")));
  // The bundled images go in first, so the poster is complete to look at while a download runs or
  // after it fails.
  background_ = assetBackground;
  backgroundSource_ = assetBackground.isNull() ? QStringLiteral("none") : QStringLiteral("asset");
  logo_ = assetLogo;
  if (const auto url = posterConfigValue(type_, QStringLiteral("bg_url")); url && !url->isEmpty())
    loadNetworkImage(*url, true);
  if (const auto url = posterConfigValue(type_, QStringLiteral("logo_url")); url && !url->isEmpty())
    loadNetworkImage(*url, false);
  Q_EMIT imagesChanged();
}

// A network image replaces the asset once it is in; a failure keeps the asset.
void PosterCanvas::loadNetworkImage(const QString& url, bool background) {
  auto cache = ServiceLocator::instance().find<NetworkImageCache>();
  // Without a cache, or with a link the cache does not allow, the bundled image stays.
  if (!cache || !NetworkImageCache::isAllowedImageUrl(QUrl(url))) return;
  auto apply = [this, background](const QImage& image) {
    (background ? background_ : logo_) = image;
    if (background) backgroundSource_ = QStringLiteral("network");
  };
  // A cached image is used within this call and needs no signal of its own, as loadImages() emits
  // one at its end.
  if (const auto cached = cache->cachedImage(url)) {
    apply(*cached);
    return;
  }
  ++pending_;
  const int generation = generation_;
  // The lambda captures nothing and takes what it needs as parameters: these are copied into the
  // coroutine, while captures would die with the lambda when this function returns. The cache's
  // shared pointer keeps it alive through the wait.
  auto load = [](QPointer<PosterCanvas> self, std::shared_ptr<NetworkImageCache> images,
                 QString address, int generation, bool isBackground) -> QCoro::Task<> {
    const std::optional<QImage> image = co_await images->load(address);
    // The item may be gone or have started a newer load by now; in both cases its images and its
    // count are left alone.
    if (!self || self->generation_ != generation) co_return;
    --self->pending_;
    if (image && !image->isNull()) {
      (isBackground ? self->background_ : self->logo_) = *image;
      if (isBackground) self->backgroundSource_ = QStringLiteral("network");
    }
    Q_EMIT self->imagesChanged();
    // A repaint is enough, because the picture's height does not depend on the images.
    self->update();
  };
  runGuarded(load(QPointer<PosterCanvas>(this), cache, url, generation, background));
}

// Measures the poster's blocks from top to bottom; paintPicture() places them by the same numbers.
// The margins are 24 pixels on each side, so a width of 360 leaves 312 for the content.
PosterCanvas::Layout PosterCanvas::layoutFor(qreal width) {
  Layout l;
  const qreal inner = std::max<qreal>(1, width - 48);
  qreal content = 0;
  if (!message_.isEmpty()) content += textHeight(message_, fontOf(18), inner);
  if (!signature_.isEmpty())
    content += 4 + textHeight(QStringLiteral("— ") + signature_, fontOf(14), inner);
  // Short texts get 120 pixels anyway, and only longer ones make the poster grow.
  l.messageBlock = std::max<qreal>(120, content);
  if (!code_.isEmpty()) {
    // The three parts mirror the code box as painted: the label with 6 pixels above and below, the
    // code in its own box with the same padding and 8 under it, then the extra label if there is
    // one.
    const qreal label = 6 + QFontMetricsF(fontOf(14)).height() + 6;
    const qreal codeBox = 6 + QFontMetricsF(fontOf(20, QFont::Bold)).height() + 6 + 8;
    const qreal extra =
        extraLabel_.isEmpty() ? 0 : textHeight(extraLabel_, fontOf(12), inner - 20) + 8;
    l.codeBlock = 24 + label + codeBox + extra;
  }
  if (!qrLink_.isEmpty()) {
    // The label gets what the 72-pixel code and a gap of 12 leave: 228 of 312. The lower bound
    // keeps a very narrow item from measuring with a negative width.
    const qreal labelWidth = std::max<qreal>(1, inner - 12 - 72);
    l.qrBlock = 20 + std::max<qreal>({72, textHeight(qrLabel(), fontOf(12), labelWidth),
                                      textHeight(qrLink_, fontOf(10), 72)});
  }
  // Rounded up, so a fractional height does not cut the bottom margin.
  l.total = std::ceil(24 + l.logo + 24 + l.messageBlock + l.codeBlock + l.qrBlock + 24);
  return l;
}

void PosterCanvas::paintPicture(QPainter& p, const QSizeF& size) {
  const PosterTheme theme = currentPosterTheme();
  // Measured again for the width at hand, so an exported image with its rounded width gets a
  // layout of its own.
  const Layout l = layoutFor(size.width());
  const QRectF all(QPointF(0, 0), size);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QPainterPath clip;
  clip.addRoundedRect(all, 16, 16);
  // The clip rounds the corners of everything painted below, the background image included.
  p.setClipPath(clip);
  // The base colour shows when there is no background image, or through its transparent parts.
  p.fillRect(all, theme.base);
  drawCover(p, all, background_);

  const QColor text = posterColor(type_, QStringLiteral("text_color"), QColor(0xFF, 0xFF, 0xFF));
  const QColor textShadow =
      posterColor(type_, QStringLiteral("text_shadow_color"), QColor(0, 0, 0));
  QColor accent179 = theme.accent;
  // An alpha of 179 out of 255 is about 70 percent.
  accent179.setAlpha(179);
  const QColor subtitle = posterColor(type_, QStringLiteral("subtitle_color"), accent179);
  const QColor subtitleShadow =
      posterColor(type_, QStringLiteral("subtitle_shadow_color"), QColor(0, 0, 0));

  const qreal left = 24, inner = size.width() - 48;
  qreal y = 24;
  // Logo, 60 pixels high, fitted and centred.
  if (!logo_.isNull()) {
    // The smaller scale fits both ways: a logo of 400 x 100 in 312 x 60 gets min(0.6, 0.78) = 0.6
    // and is shown at 240 x 60.
    const qreal scale = std::min(l.logo / logo_.height(), inner / logo_.width());
    const QSizeF shown(logo_.width() * scale, logo_.height() * scale);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(left + (inner - shown.width()) / 2, y + (l.logo - shown.height()) / 2,
                       shown.width(), shown.height()),
                logo_);
    p.restore();
  }
  // The logo's room is kept even without a logo, so the rest stays where layoutFor() counted it.
  y += l.logo + 24;

  // Message and signature, centred in their block.
  {
    const QFont messageFont = fontOf(18), signatureFont = fontOf(14);
    const QString signed_ = QStringLiteral("— ") + signature_;
    const qreal mh = message_.isEmpty() ? 0 : textHeight(message_, messageFont, inner);
    // The gap of 4 belongs to the signature's height; that is why the text is drawn 4 lower and 4
    // less high further down.
    const qreal sh = signature_.isEmpty() ? 0 : 4 + textHeight(signed_, signatureFont, inner);
    qreal ty = y + (l.messageBlock - mh - sh) / 2;
    shadowedText(p, QRectF(left, ty, inner, mh), Qt::AlignHCenter | Qt::TextWordWrap, message_,
                 messageFont, text, textShadow);
    ty += mh;
    if (!signature_.isEmpty())
      shadowedText(p, QRectF(left, ty + 4, inner, sh - 4), Qt::AlignRight | Qt::TextWordWrap,
                   signed_, signatureFont, text, textShadow);
  }
  y += l.messageBlock;

  // The code box.
  if (!code_.isEmpty()) {
    // The first 24 pixels of the block are the gap above the box.
    const QRectF box(left, y + 24, inner, l.codeBlock - 24);
    QColor base = theme.base;
    base.setAlphaF(0.75);
    p.setPen(QPen(theme.accent, 1.5));
    p.setBrush(base);
    // Moved in by half the pen's width of 1.5, so the whole stroke lies within the box.
    p.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    QStringList labelKeys = posterTextKeys(type_, QStringLiteral("code_label"));
    if (type_ == QLatin1String("store_credit")) labelKeys << QStringLiteral("gift_code_label");
    labelKeys << type_ + QStringLiteral("_code_label");
    const QFont labelFont = fontOf(14);
    const qreal labelHeight = QFontMetricsF(labelFont).height();
    p.setFont(labelFont);
    p.setPen(theme.accent);
    // The last key doubles as the fallback, so a label without a translation shows the key's name
    // and not an empty line.
    p.drawText(QRectF(box.left(), box.top() + 6, box.width(), labelHeight), Qt::AlignCenter,
               translated(labelKeys, labelKeys.last()));
    const QFont codeFont = fontOf(20, QFont::Bold, 4);
    const QFontMetricsF cm(codeFont);
    // The code's box is as wide as the code plus 16 pixels on each side, but at most the outer box
    // less 20. With 312 that is 292, which leaves 260 for the code; a longer one is elided. The
    // metrics include the letter spacing of 4.
    const qreal codeWidth = std::min(box.width() - 20, cm.horizontalAdvance(code_) + 32);
    const QRectF codeRect(box.left() + (box.width() - codeWidth) / 2, box.top() + 12 + labelHeight,
                          codeWidth, cm.height() + 12);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kCodeBoxColour));
    p.drawRoundedRect(codeRect, 12, 12);
    p.setFont(codeFont);
    p.setPen(Qt::black);
    p.drawText(codeRect.adjusted(16, 6, -16, -6), Qt::AlignCenter,
               cm.elidedText(code_, Qt::ElideRight, codeRect.width() - 32));
    if (!extraLabel_.isEmpty()) {
      p.setFont(fontOf(12));
      p.setPen(text);
      p.drawText(QRectF(box.left() + 10, codeRect.bottom() + 8, box.width() - 20,
                        box.bottom() - codeRect.bottom() - 8),
                 Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, extraLabel_);
    }
  }
  y += l.codeBlock;

  // The QR row: its label beside a white box with the code, or with the link as text.
  qrDrawn_ = false;
  if (!qrLink_.isEmpty()) {
    const qreal rowTop = y + 20, rowHeight = l.qrBlock - 20;
    const qreal labelWidth = inner - 12 - 72;
    const QFont labelFont = fontOf(12);
    const QString label = qrLabel();
    const qreal lh = textHeight(label, labelFont, labelWidth);
    shadowedText(p, QRectF(left, rowTop + (rowHeight - lh) / 2, labelWidth, lh),
                 Qt::AlignLeft | Qt::TextWordWrap, label, labelFont, subtitle, subtitleShadow);
    const QRectF qrBox(left + inner - 72, rowTop + (rowHeight - 72) / 2, 72, 72);
    QPainterPath rounded;
    rounded.addRoundedRect(qrBox, 12, 12);
    p.fillPath(rounded, Qt::white);
    // The square starts on a whole pixel, so the modules line up with the pixels of an exported
    // image.
    const QRect square(int(std::floor(qrBox.x())), int(std::floor(qrBox.y())), 72, 72);
    qrDrawn_ = paintQrCode(p, square, qrLink_);
    if (!qrDrawn_) {
      // When no code fits, the link is written out over the full height of the row, which
      // layoutFor() may have made taller than 72.
      const QRectF textBox(qrBox.left(), rowTop, 72, rowHeight);
      QPainterPath back;
      back.addRoundedRect(textBox, 12, 12);
      p.fillPath(back, Qt::white);
      p.setFont(fontOf(10));
      p.setPen(Qt::black);
      p.drawText(textBox, Qt::AlignCenter | Qt::TextWrapAnywhere, qrLink_);
    }
  }
  p.restore();
  // Emitted after a rendering into an image too, as both ways come through here.
  Q_EMIT painted();
}

// ---------------------------------------------------------------------------------------------

QString backupDomainAddress() {
  RemoteConfig* config = remoteConfig();
  if (config) {
    const QString backup = config->keyMap.value(QStringLiteral("backup_domain")).trimmed();
    // A configured backup address is returned as it stands, without a scheme being added.
    if (!backup.isEmpty()) return backup;
  }
  QString host;
  if (config) {
    const QString official = config->officialWebDomain.trimmed();
    // Without a scheme QUrl would read a bare host name as a path and leave the host empty, so one
    // is put in front.
    const QUrl url(official.contains(QStringLiteral("://"))
                       ? official
                       : QStringLiteral("https://") + official);
    if (!official.isEmpty() && url.isValid()) host = url.host();
  }
  // Reached without a configuration and also when the official domain yields no host. Only the
  // host is kept, so a path or port in the configured domain is dropped.
  if (host.isEmpty()) host = platform::read(settings::kOfficialWebHost);
  return QStringLiteral("https://") + host;
}

QString referAppLink() {
  RemoteConfig* config = remoteConfig();
  if (!config) return {};
  for (const char* key : {"refer_app_link", "computer_refer_mobile", "official_web_domain"}) {
    const QString value = config->keyMap.value(QLatin1String(key));
    // Empty values are skipped here, unlike in posterConfigValue(), so the next key gets its turn.
    if (!value.isEmpty()) return value;
  }
  return {};
}

BackupDomainCard::BackupDomainCard(QQuickItem* parent) : PaintedPicture(parent) {}

void BackupDomainCard::componentComplete() {
  PaintedPicture::componentComplete();
  refresh();
}

void BackupDomainCard::refresh() {
  // The address is held between refreshes, so the measuring and the painting work on the same one.
  // A changed configuration shows only after another refresh().
  address_ = backupDomainAddress();
  Q_EMIT contentChanged();
  relayout();
}

namespace {
struct BackupTexts {
  QString name, title, description;
};
// Read anew for each measurement and each painting. After a change of language the height is right
// again only once relayout() has run.
BackupTexts backupTexts() {
  return {LocaleModel::exists() ? LocaleModel::of().appName() : QString(),
          translated({QStringLiteral("backup_domain")}, QStringLiteral("backup_domain")),
          translated({QStringLiteral("backup_domain_desc")}, QStringLiteral("backup_domain_desc"))};
}
// The QR square: the box's 187 pixels less its padding, no wider than the card.
int backupQrSide(qreal width) { return int(std::min<qreal>(187 - 20, width - 40)); }
}  // namespace

qreal BackupDomainCard::pictureHeight(qreal width) {
  const BackupTexts t = backupTexts();
  const qreal inner = width - 20;
  // The side comes from the same function as in paintPicture(), so both choose the same branch. At
  // a width of 300 the code takes 167 + 20 = 187 pixels, at 180 it takes 140 + 20 = 160. The
  // address as text gets 26 pixels above and below instead.
  const qreal qrPart = qrCodeFits(address_, backupQrSide(width))
                           ? backupQrSide(width) + 20
                           : textHeight(address_, fontOf(16, QFont::Bold), inner - 20) + 52;
  // The terms stand in the order in which they are painted: margin, name, title, gap, code or
  // address, gap, description, margin.
  return std::ceil(10 + textHeight(t.name, fontOf(20, QFont::Bold), inner) +
                   textHeight(t.title, fontOf(16, QFont::Bold), inner) + 8 + qrPart + 8 +
                   textHeight(t.description, fontOf(16, QFont::Bold), inner) + 10);
}

void BackupDomainCard::paintPicture(QPainter& p, const QSizeF& size) {
  const BackupTexts t = backupTexts();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QPainterPath card;
  card.addRoundedRect(QRectF(QPointF(0, 0), size), 12, 12);
  p.fillPath(card, Qt::white);
  const qreal inner = size.width() - 20;
  qreal y = 10;
  // Draws one wrapped text and moves `y` down by its measured height, so an empty name takes no
  // room.
  auto line = [&](const QString& text, const QFont& font) {
    const qreal h = textHeight(text, font, inner);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRectF(10, y, inner, h), Qt::AlignHCenter | Qt::TextWordWrap, text);
    y += h;
  };
  line(t.name, fontOf(20, QFont::Bold));
  line(t.title, fontOf(16, QFont::Bold));
  y += 8;
  const int side = backupQrSide(size.width());
  const QRect square(int((size.width() - side) / 2), int(y + 10), side, side);
  qrDrawn_ = paintQrCode(p, square, address_);
  // Whichever branch runs moves `y` by the amount that pictureHeight() counted for it, so the
  // description lands in its place.
  if (qrDrawn_) {
    y += side + 20;
  } else {
    const QFont font = fontOf(16, QFont::Bold);
    const qreal h = textHeight(address_, font, inner - 20);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRectF(20, y + 26, inner - 20, h), Qt::AlignHCenter | Qt::TextWrapAnywhere,
               address_);
    y += h + 52;
  }
  y += 8;
  line(t.description, fontOf(16, QFont::Bold));
  p.restore();
}

}  // namespace app
