// Site logos: "/api/v3/web-logo" (the same path in every API mode) with "url", answered
// {"status": "ok", "base64_logo": standard base64 with padding} for a known test site, else the
// refusal "not found". The built-in sites cover what a client must cope with: a small PNG
// (white.test, 32 x 32), a wide one (wide.test, 200 x 100), a JPEG (photo.test, 96 x 96), bytes
// that start like a PNG but decode as nothing (broken.test), an oversized PNG (huge.test,
// 4096 x 4096 and over 1 MiB), and a small PNG that comes after 3.5 s (slow.test).

#include "account_areas.h"
#include "images.h"
#include "routes.h"
#include "state.h"
#include "web_logos.h"

#include <QUrl>

#include <stdexcept>

namespace devstack {

namespace {

[[noreturn]] void refuse(const QString& text) { throw std::invalid_argument(text.toStdString()); }

ApiReply webLogo(BackendState& state, const ApiRequest& request) {
  WebLogoArea& area = state.webLogos;
  const QString url = textOf(request.params, "url").trimmed();
  if (url.isEmpty()) return ApiReply::refusal(QStringLiteral("invalid request"));
  const QString host = logoHostOf(url);
  if (host.isEmpty() || !area.sites.contains(ss(host)))
    return ApiReply::refusal(QStringLiteral("not found"));
  ApiReply reply = ApiReply::ok(
      Json{{"status", "ok"}, {"base64_logo", area.bytesOf(host).toBase64().toStdString()}});
  reply.delayMs = area.sites[ss(host)].value("delay_ms", 0);
  return reply;
}

}  // namespace

QString logoHostOf(const QString& url) {
  const QString text = url.trimmed();
  const QUrl u = QUrl::fromUserInput(
      text.contains(QLatin1String("://")) ? text : QStringLiteral("https://") + text);
  QString host = u.host().toLower();
  if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
  return host;
}

void WebLogoArea::check(const QString& host, const Json& spec) {
  if (host.isEmpty() || host != logoHostOf(host))
    refuse(QStringLiteral("not a host name: ") + host);
  if (!spec.is_object()) refuse(QStringLiteral("a logo is an object"));
  const QString image = textOf(spec, "image");
  if (image != QLatin1String("png") && image != QLatin1String("jpeg") &&
      image != QLatin1String("garbage"))
    refuse(QStringLiteral("image is png, jpeg or garbage"));
  for (const char* key : {"width", "height", "noise_rows", "delay_ms"})
    if (spec.contains(key) && !spec[key].is_number_integer())
      refuse(QStringLiteral("%1 is a whole number").arg(QLatin1String(key)));
  const int w = spec.value("width", 32), h = spec.value("height", 32);
  if (w < 1 || h < 1 || w > 8192 || h > 8192) refuse(QStringLiteral("a logo is 1 to 8192 pixels"));
}

QByteArray WebLogoArea::bytesOf(const QString& host) {
  if (auto it = made.constFind(host); it != made.constEnd()) return *it;
  const Json& spec = sites[ss(host)];
  const QString image = textOf(spec, "image");
  const QByteArray bytes = image == QLatin1String("garbage")
                               ? images::notAnImage()
                               : images::logo(spec.value("width", 32), spec.value("height", 32),
                                              image.toLatin1(), host, spec.value("noise_rows", 0));
  made.insert(host, bytes);
  return bytes;
}

void addWebLogoRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/web-logo", nullptr, webLogo);
}

}  // namespace devstack
