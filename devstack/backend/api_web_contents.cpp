// Editorial content: "/api/v3/web-contents" (the same path in every API mode) with
// "content_type" and "content_language", answered with the records of that kind and language
// (by default as {"content": [...]}), and the content proxy "/proxy/web-content/[lang/]path",
// which answers pictures (PNG) without a signature, as a web server would.

#include "web_contents.h"

#include "account_areas.h"
#include "control_helpers.h"
#include "routes.h"
#include "stack.h"
#include "state.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

namespace devstack {

namespace {

// The freshness key a client keeps for a kind, under which the stamp is announced.
std::string stampKeyOf(const QString& kind) {
  // Just this kind has a stamp key that differs from its name; loadWebContents erases the stamps
  // under the same underscore spelling, so the two must agree.
  if (kind == QLatin1String("top-sites")) return "top_sites";
  return ss(kind);
}

// The checks run in a fixed order: missing parameters, the hyphen rule, a failure set for the
// kind, then the records. With several set at once the earliest wins, so a "zh-hans" request under
// the hyphen rule gets its 404 even if the kind has a failure of its own.
ApiReply webContents(BackendState& state, const ApiRequest& request) {
  WebContentsArea& area = state.webContents;
  const QString kind = textOf(request.params, "content_type");
  const QString language = textOf(request.params, "content_language");
  if (kind.isEmpty() || language.isEmpty())
    return ApiReply::refusal(QStringLiteral("invalid request"));
  // This looks at the language as it was sent, before languageKey turns underscores into hyphens:
  // "zh-hans" gets the 404, while "zh_hans" passes and finds the same records.
  if (area.hyphenNotFound && language.contains(QLatin1Char('-')))
    return ApiReply::failure(404, QStringLiteral("not found"));
  if (area.failures.contains(ss(kind))) {
    // A failure object may leave out either field; the status is then 500 and the message "error".
    const Json& f = area.failures[ss(kind)];
    return ApiReply::failure(f.value("status", 500), textOf(f, "message", QStringLiteral("error")));
  }
  Json records = Json::array();
  // value() returns a copy, which the reference keeps alive to the end of the function. An unknown
  // kind gives an empty object here and so ends as an empty list, not as an error.
  const Json& byLanguage = area.records.value(ss(kind), Json::object());
  const std::string key = ss(WebContentsArea::languageKey(language));
  // The object is const, so operator[] must not meet a missing key; contains() has to come first.
  if (byLanguage.is_object() && byLanguage.contains(key) && byLanguage[key].is_array())
    records = byLanguage[key];
  const QString& form = area.form;
  // The list travels as a JSON string holding its text, so an empty list is sent as the string
  // "[]"; the next form does the same with text indented over several lines.
  if (form == QLatin1String("array_text")) return ApiReply::ok(Json(records.dump()));
  if (form == QLatin1String("array_text_lines")) return ApiReply::ok(Json(records.dump(2)));
  if (form == QLatin1String("no_content")) return ApiReply::ok(Json::object());
  if (form == QLatin1String("not_list")) return ApiReply::ok(Json{{"content", "records"}});
  if (form == QLatin1String("garbage")) return ApiReply::ok(Json("[not json]"));
  return ApiReply::ok(Json{{"content", records}});
}

// "/proxy/web-content/" then an optional language segment, then the picture's path.
ApiReply proxiedPicture(BackendState& state, const ApiRequest& request) {
  static const QString prefix = QStringLiteral("/proxy/web-content/");
  if (!request.path.startsWith(prefix)) return ApiReply::failure(404, QStringLiteral("not found"));
  // The language segment is cut off, so "en/a/b.png" and "a/b.png" name the same picture. Just the
  // three spellings below count as a language; another first segment stays part of the path.
  QString path = request.path.mid(prefix.size());
  const QString first = path.section(QLatin1Char('/'), 0, 0);
  if (first == QLatin1String("en") || first == QLatin1String("zh-hans") ||
      first == QLatin1String("zh_hans"))
    path = path.section(QLatin1Char('/'), 1);
  WebContentsArea& area = state.webContents;
  // The exact path is tried first, then the entry "*", then an empty object. A path that nobody
  // configured therefore still gets a picture, 320 x 160 in size.
  Json spec = area.pictures.value(ss(path), Json());
  if (!spec.is_object()) spec = area.pictures.value("*", Json::object());
  // The presence of "fail" decides, and its value becomes the HTTP status.
  if (spec.contains("fail"))
    return ApiReply::failure(spec.value("fail", 404), QStringLiteral("not found"));
  ApiReply reply = ApiReply::page(area.pictureBytes(path, spec), "image/png");
  // The delay is read from the entry on each request, so a picture that comes from the cache is
  // still late.
  reply.delayMs = spec.value("delay_ms", 0);
  return reply;
}

}  // namespace

// Works on a copy, since replace() changes its string in place: "zh_Hans" becomes "zh-hans".
// Requests and the control both go through here, but loadWebContents takes the configuration as it
// stands, so the keys there must already have this form.
QString WebContentsArea::languageKey(const QString& language) {
  return QString(language).replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
}

// Draws a picture that depends only on its size and seed, and keeps the bytes in `made`, so
// repeated requests get identical bytes without new drawing.
QByteArray WebContentsArea::pictureBytes(const QString& path, const Json& spec) {
  // Sizes are forced into range, not refused: 0 becomes 1 and 10000 becomes 4096. A QImage with a
  // zero side would be null and could not be painted on.
  const int width = std::clamp(spec.value("width", 320), 1, 4096);
  const int height = std::clamp(spec.value("height", 160), 1, 4096);
  const QString seed = textOf(spec, "seed", path);
  // The key holds all that shapes the picture, so an entry with a new size or seed can't meet old
  // bytes. For "a.png" with the defaults it is "a.png|320|160a.png".
  const QString key = QStringLiteral("%1|%2|%3").arg(path).arg(width).arg(height) + seed;
  if (auto it = made.constFind(key); it != made.constEnd()) return *it;
  const QByteArray h = QCryptographicHash::hash(seed.toUtf8(), QCryptographicHash::Sha256);
  // Each channel lands between 40 and 199 (a hash byte of 255 gives 40 + 95 = 135), so the colour
  // is never near black or white and the pale rings stand out.
  const QColor a =
      QColor::fromRgb(40 + quint8(h[0]) % 160, 40 + quint8(h[1]) % 160, 40 + quint8(h[2]) % 160);
  QImage image(width, height, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, width, height);
  gradient.setColorAt(0, a);
  gradient.setColorAt(1, a.darker(220));
  painter.fillRect(image.rect(), gradient);
  // Rings, so that a stretched or cropped picture shows it.
  painter.setPen(QPen(QColor(255, 255, 255, 110), std::max(2, width / 80)));
  for (int i = 1; i <= 4; ++i) {
    // For 320 x 160 the radii are 16, 32, 48 and 64. The largest is four tenths of the shorter
    // side, so the rings stay inside the picture.
    const int r = std::min(width, height) * i / 10;
    painter.drawEllipse(QPoint(width / 2, height / 2), r, r);
  }
  // Painting has to be finished before the writer reads the image.
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter(&buffer, "png").write(image);
  made.insert(key, bytes);
  return bytes;
}

// Puts the whole area back to the configuration, so whatever the control changed is dropped: form,
// hyphen rule, failures and pictures. The stamps lie in a map on the state itself, so just the
// four keys of this area are erased.
void loadWebContents(BackendState& state, const Json& config) {
  const Json area = config.value("web_contents", Json::object());
  state.webContents.records = area.value("records", Json::object());
  state.webContents.pictures = area.value("pictures", Json::object());
  state.webContents.made.clear();
  state.webContents.form = QStringLiteral("content");
  state.webContents.hyphenNotFound = false;
  state.webContents.failures = Json::object();
  for (const char* key : {"faq", "top_sites", "tour", "ads"}) state.stamps.erase(key);
}

void addWebContentsRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/web-contents", nullptr, webContents);
  // Pictures are asked for without a signature, so the fallback must not demand one. It receives
  // the full path, which is why proxiedPicture tests the prefix itself.
  Router::Options open;
  open.requireSign = false;
  router.setFallback([&state](const ApiRequest& r) { return proxiedPicture(state, r); }, open);
}

void addWebContentsControls(QHttpServer& server, BackendStack& stack) {
  using namespace control;
  using Method = QHttpServerRequest::Method;
  BackendState& state = stack.state();
  // Holds the state by reference and reads it at each call, so the POST handler below can use a
  // copy of it to report the values after its changes.
  auto describe = [&state] {
    const WebContentsArea& a = state.webContents;
    return Json{
        {"records", a.records},   {"form", ss(a.form)},     {"hyphen_not_found", a.hyphenNotFound},
        {"failures", a.failures}, {"pictures", a.pictures}, {"stamps", state.stamps}};
  };
  server.route(QStringLiteral("/control/web-contents"), Method::Get,
               guarded([describe](const QHttpServerRequest&) { return json(describe()); }));
  server.route(
      QStringLiteral("/control/web-contents"), Method::Post,
      guarded([&state, &stack, describe](const QHttpServerRequest& request) -> QHttpServerResponse {
        const Json body = bodyOf(request);
        if (!body.is_object()) return bad(QStringLiteral("the body must be a JSON object"));
        WebContentsArea& a = state.webContents;
        const QString kind = textOf(body, "kind");
        static const QStringList kinds = {QStringLiteral("faq"), QStringLiteral("top-sites"),
                                          QStringLiteral("tour"), QStringLiteral("ads")};
        // An empty kind passes, because the form, the hyphen rule and the pictures need none;
        // records, failure and stamp each ask for it themselves.
        if (!kind.isEmpty() && !kinds.contains(kind))
          return bad(QStringLiteral("kind is faq, top-sites, tour or ads"));
        if (body.contains("records")) {
          if (kind.isEmpty()) return bad(QStringLiteral("records need a kind"));
          // Taken from the configuration and not from the area, whose records an earlier call may
          // have replaced.
          const Json defaults = stack.configuration()
                                    .value("web_contents", Json::object())
                                    .value("records", Json::object())
                                    .value(ss(kind), Json::object());
          const QString language = textOf(body, "language");
          const Json& given = body["records"];
          if (!given.is_null() && !given.is_array())
            return bad(QStringLiteral("records are a list, or null for the built-in ones"));
          if (language.isEmpty()) {
            // Without a language the whole kind is replaced: a list is stored for both "en" and
            // "zh-hans" and other languages go, while null brings back the configured map.
            a.records[ss(kind)] =
                given.is_null() ? defaults : Json{{"en", given}, {"zh-hans", given}};
          } else {
            const std::string key = ss(WebContentsArea::languageKey(language));
            // With a language the others stay untouched; null brings back the configured list, or
            // an empty one if there is none.
            a.records[ss(kind)][key] = given.is_null() ? defaults.value(key, Json::array()) : given;
          }
        }
        if (body.contains("form")) {
          static const QStringList forms = {
              QStringLiteral("content"),          QStringLiteral("array_text"),
              QStringLiteral("array_text_lines"), QStringLiteral("no_content"),
              QStringLiteral("not_list"),         QStringLiteral("garbage")};
          const QString form = textOf(body, "form");
          // webContents treats an unknown form like "content", so a misspelt one would go
          // unnoticed if it were stored.
          if (!forms.contains(form)) return bad(QStringLiteral("no such form: ") + form);
          a.form = form;
        }
        if (body.contains("hyphen_not_found"))
          a.hyphenNotFound = body.value("hyphen_not_found", false);
        if (body.contains("failure")) {
          if (kind.isEmpty()) return bad(QStringLiteral("a failure needs a kind"));
          if (body["failure"].is_null())
            a.failures.erase(ss(kind));
          else if (body["failure"].is_object())
            a.failures[ss(kind)] = body["failure"];
          else
            return bad(QStringLiteral("a failure is {\"status\", \"message\"} or null"));
        }
        if (body.contains("stamp")) {
          if (kind.isEmpty()) return bad(QStringLiteral("a stamp needs a kind"));
          state.stamps[stampKeyOf(kind)] = stampValue(body["stamp"]);
        }
        if (body.contains("pictures")) {
          const Json& pictures = body["pictures"];
          if (!pictures.is_object()) return bad(QStringLiteral("pictures are an object"));
          // Entries are merged by path: null removes one, an object replaces it, and paths not
          // named here keep theirs.
          for (auto it = pictures.begin(); it != pictures.end(); ++it) {
            if (it->is_null())
              a.pictures.erase(it.key());
            else if (it->is_object())
              a.pictures[it.key()] = *it;
            else
              return bad(QStringLiteral("a picture is an object or null"));
          }
          a.made.clear();
        }
        Json out = describe();
        out["ok"] = true;
        return json(out);
      }));
}

}  // namespace devstack
