/*
 * Fetches site logos and brings logo data to one form, a small base64 PNG. convertLogo does the
 * work: it returns a text that isSmallPng accepts as it is, and otherwise decodes, shrinks and
 * encodes it again, with an empty optional for failure. normalizeLogos runs it over stored maps,
 * while fetchSiteLogo goes through fetchWebLogo and normalizeLogo under a time limit. The size
 * checks come before the decoding, so oversized input is refused early.
 */
#include "site_logos.h"

#include "state_providers.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/async.h"
#include "app/core/errors.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <memory>

namespace app {

namespace {

const QLatin1String kPngBase64Signature("iVBORw0KGgo");

// The base64 part of a logo text: after the last ",", else the whole text.
QString base64Part(const QString& text) {
  const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
  return (comma >= 0 ? text.mid(comma + 1) : text).trimmed();
}

std::optional<QByteArray> decodeBase64(const QString& text) {
  // Strict decoding turns a stray character into a failure instead of skipping it; empty output
  // counts as a failure too.
  const auto result =
      QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!result || result.decoded.isEmpty()) return std::nullopt;
  return result.decoded;
}

}  // namespace

bool isSmallPng(const QString& text) {
  if (!text.startsWith(kPngBase64Signature) || text.size() > kSmallPngTextLimit) return false;
  // The first 44 characters are 11 full base64 groups and give 33 bytes, enough for the width at
  // byte 16 and the height at byte 20 without decoding the rest.
  if (text.size() < 44) return false;
  const std::optional<QByteArray> head = decodeBase64(text.left(44));
  if (!head || head->size() < 24) return false;
  auto be32 = [&](int at) {
    // The bytes are read as unsigned, since a negative char would spoil the combined value; 0, 0,
    // 0, 64 gives 64.
    const auto* b = reinterpret_cast<const unsigned char*>(head->constData() + at);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
  };
  const quint32 width = be32(16), height = be32(20);
  return width > 0 && height > 0 && width <= quint32(kLogoMaxSide) &&
         height <= quint32(kLogoMaxSide);
}

QSize logoTargetSize(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  // 200 x 100 gives m = 64 and 64 x 32, while 30 x 20 keeps its size. For 1000 x 10 the division
  // yields 0, so the shorter side is raised to 1.
  const int m = std::min(std::max(width, height), kLogoMaxSide);
  if (width >= height) return {m, std::max(1, int(qint64(height) * m / width))};
  return {std::max(1, int(qint64(width) * m / height)), m};
}

std::optional<QString> convertLogo(const QString& text) {
  if (text.isEmpty()) return QString();
  if (isSmallPng(text)) return text;
  if (text.size() > kLogoTextLimit) return std::nullopt;
  const std::optional<QByteArray> bytes = decodeBase64(base64Part(text));
  if (!bytes) return std::nullopt;
  QBuffer buffer;
  buffer.setData(*bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(kLogoAllocationLimitMb);
  const QSize size = reader.size();
  // Both the frame check and the scaling need the size. At four bytes a pixel, 2048 x 2048 meets
  // the 16 MB limit exactly and still passes.
  if (!size.isValid()) return std::nullopt;
  // A picture whose full frame would pass the limit is refused before it is decoded.
  if (qint64(size.width()) * size.height() * 4 > qint64(kLogoAllocationLimitMb) * 1024 * 1024)
    return std::nullopt;
  reader.setScaledSize(logoTargetSize(size.width(), size.height()));
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!image.save(&out, "PNG") || png.isEmpty()) return std::nullopt;
  return QString::fromLatin1(png.toBase64());
}

QString normalizeLogo(const QString& text) { return convertLogo(text).value_or(QString()); }

QCoro::Task<bool> normalizeLogos(std::vector<Json*> maps) {
  bool changed = false;
  for (Json* map : maps) {
    if (!map || !map->is_object() || !map->contains("logo") || !(*map)["logo"].is_string())
      continue;
    const QString logo = toQString((*map)["logo"]);
    if (logo.isEmpty() || logo.startsWith(QLatin1String("http"))) continue;
    const qsizetype comma = logo.lastIndexOf(QLatin1Char(','));
    // Only a "data:" address gets a prefix back; with another prefix convertLogo still decodes the
    // part after the comma, and the bare PNG text is stored.
    const bool dataAddress = logo.startsWith(QLatin1String("data:")) && comma > 0;
    const QString data = dataAddress ? logo.mid(comma + 1) : logo;
    if (isSmallPng(data)) continue;
    const std::optional<QString> png = convertLogo(data);
    if (!png) break;
    const QString stored = dataAddress ? QStringLiteral("data:image/png;base64,") + *png : *png;
    if (stored == logo) continue;
    (*map)["logo"] = toStd(stored);
    changed = true;
  }
  co_return changed;
}

QCoro::Task<QString> fetchWebLogo(std::shared_ptr<BackendApiClient> client, QString url) {
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.params = Json{{"url", toStd(url)}};
  const QString path = pickApiPath(QStringLiteral("/api/v3/web-logo"), std::nullopt);
  const ApiResult result = co_await client->request(path, std::move(options));
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  // A missing or non-text field reads as empty, so an answer without a status is refused like one
  // that is not "ok".
  const auto text = [&](const char* key) {
    return data.is_object() && data.contains(key) && data[key].is_string() ? toQString(data[key])
                                                                           : QString();
  };
  if (text("status") != QLatin1String("ok")) throw AppError(text("reason"));
  co_return normalizeLogo(text("base64_logo"));
}

QCoro::Task<> fetchSiteLogo(int index, QString site,
                            std::function<void(QString logo, int index)> answer) {
  QString logo;
  try {
    std::optional<QString> found =
        co_await awaitWithin(fetchWebLogo(backendApi(), site), Milliseconds(kSiteLogoLimitMs));
    if (found && !found->isEmpty()) logo = *found;
  } catch (...) {
    // Only a rejected session has an effect; the logo stays empty.
    ApiErrorOptions quiet;
    quiet.notify = false;
    userModel().handleApiError(std::current_exception(), quiet);
  }
  // Outside the try, so success, failure and timeout meet in one call.
  if (answer) answer(logo, index);
}

}  // namespace app
