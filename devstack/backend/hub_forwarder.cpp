#include "hub_forwarder.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

namespace devstack {

namespace {

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

bool isHopByHop(const QString& name) {
  static const QStringList names = {
      QStringLiteral("host"),       QStringLiteral("content-length"),
      QStringLiteral("connection"), QStringLiteral("transfer-encoding"),
      QStringLiteral("keep-alive"), QStringLiteral("upgrade"),
      QStringLiteral("te"),         QStringLiteral("trailer")};
  return names.contains(name.toLower()) || name.toLower().startsWith(QLatin1String("proxy-"));
}

Json refusal(const QString& reason) { return Json{{"ok", "fail"}, {"reason", ss(reason)}}; }

}  // namespace

HubForwarder::HubForwarder(QList<QSslCertificate> trusted, QObject* parent)
    : QObject(parent), nam_(this), trusted_(std::move(trusted)) {}

void HubForwarder::forward(const Json& envelope, QObject* context, std::function<void(Json)> done) {
  const QString domain = textOf(envelope, "domain");
  const QUrl base(domain);
  if (!base.isValid() ||
      (base.scheme() != QLatin1String("http") && base.scheme() != QLatin1String("https")) ||
      !isLoopbackHost(base.host())) {
    done(refusal(QStringLiteral("the development hub does not reach ") + domain));
    return;
  }
  QString prefix =
      base.toString(QUrl::StripTrailingSlash | QUrl::RemoveQuery | QUrl::RemoveFragment);
  const QUrl url = QUrl::fromEncoded((prefix + textOf(envelope, "path")).toUtf8());
  if (!url.isValid()) {
    done(refusal(QStringLiteral("bad path")));
    return;
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setTransferTimeout(25000);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(trusted_);
  request.setSslConfiguration(tls);
  bool hasContentType = false;
  if (auto h = envelope.find("headers"); h != envelope.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      const QString name = qs(it.key());
      if (isHopByHop(name)) continue;
      QString value;
      if (it->is_array()) {
        QStringList parts;
        for (const auto& v : *it)
          parts << (v.is_string() ? qs(v.get<std::string>()) : qs(v.dump()));
        value = parts.join(QStringLiteral(", "));
      } else {
        value = it->is_string() ? qs(it->get<std::string>()) : qs(it->dump());
      }
      if (name.compare(QLatin1String("content-type"), Qt::CaseInsensitive) == 0)
        hasContentType = true;
      request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
  }
  const QByteArray method = textOf(envelope, "method", QStringLiteral("GET")).toUpper().toLatin1();
  const Json data = envelope.contains("data") ? envelope["data"] : Json::object();
  const bool bodiless = method == "GET" || method == "HEAD" || method == "DELETE";
  QByteArray body;
  if (!(bodiless && data.is_object() && data.empty())) body = compact(data);
  if (!body.isEmpty() && !hasContentType)
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/json; charset=utf-8"));

  QNetworkReply* reply = nam_.sendCustomRequest(request, method, body);
  connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
  connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      done(refusal(reply->errorString()));
      return;
    }
    Json headers = Json::object();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
      const std::string key = name.toStdString();
      const std::string text = value.toStdString();
      auto it = headers.find(key);
      if (it == headers.end())
        headers[key] = text;
      else if (it->is_array())
        it->push_back(text);
      else
        *it = Json::array({*it, text});
    }
    Json answer = {{"status", status.toInt()}, {"headers", headers}};
    const QByteArray bytes = reply->readAll();
    if (!bytes.isEmpty()) {
      Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
      answer["data"] = parsed.is_discarded() ? Json(bytes.toStdString()) : parsed;
    }
    done(std::move(answer));
  });
}

}  // namespace devstack
