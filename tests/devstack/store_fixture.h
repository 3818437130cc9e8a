#pragma once
// Calls of the store and account-centre paths as a client makes them, on top of the account
// calls: a signed-in user, the user's orders, the pay call and the gateway page, and the
// backend's own clock moved by the tests (only time-dependent cases move it).

#include "accounts_fixture.h"

#include <QDateTime>
#include <QRegularExpression>

namespace devstacktest {

class StoreTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    demoToken = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  }

  // A new account without orders, signed in on device B.
  std::string newUser(const char* name, Json more = Json::object()) {
    Json spec = {{"name", name}, {"password", "store-pass"}};
    for (auto it = more.begin(); it != more.end(); ++it) spec[it.key()] = it.value();
    accountsControl("add", spec);
    return signIn(name, "store-pass", "username", kDeviceB);
  }

  Json call(const char* path, const std::string& token, Json own = Json::object(),
            const char* device = kDeviceA) {
    own["token"] = token;
    return post(path, own, device);
  }
  Json pay(const std::string& token, const char* pid, const char* method, Json more = {}) {
    Json own = {{"pid", pid},
                {"currency", nullptr},
                {"method", method},
                {"link", "0"},
                {"coupons", Json::array()}};
    if (more.is_object())
      for (auto it = more.begin(); it != more.end(); ++it) own[it.key()] = it.value();
    return call("/api/v3/pay", token, own);
  }
  Json orderOf(const std::string& token, const std::string& oid) {
    return call("/api/v3/access/get", token, Json{{"oid", oid}})["access"];
  }
  Json userOf(const std::string& token) { return status(token)["user"]; }
  Json storeView() { return control("GET", QStringLiteral("/control/store")); }
  Json storeControl(const char* path, const Json& body) {
    return control("POST", QStringLiteral("/control/") + QLatin1String(path), body);
  }

  // Signed POSTs sent together, each from its device; what each got ("ok" or the reason),
  // sorted.
  std::vector<std::string> atOnce(const char* path,
                                  const std::vector<std::pair<Json, const char*>>& calls) {
    std::vector<QNetworkReply*> replies;
    for (const auto& [own, device] : calls) {
      QNetworkRequest request(QUrl(url("hub1") + QLatin1String(path)));
      request.setSslConfiguration(tls);
      request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
      replies.push_back(nam.post(request, bytes(signMap(paramsOf(own, device), constant))));
    }
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          return std::all_of(replies.begin(), replies.end(),
                             [](QNetworkReply* r) { return r->isFinished(); });
        },
        10000));
    std::vector<std::string> outcomes;
    for (QNetworkReply* r : replies) {
      const Json data = parse(r->readAll())["data"];
      outcomes.push_back(data["status"] == "ok" ? "ok" : data.value("reason", std::string()));
      r->deleteLater();
    }
    std::sort(outcomes.begin(), outcomes.end());
    return outcomes;
  }

  // The gateway page of a web or QR order, by its pay address; `action` "pay" or "cancel".
  HttpAnswer gateway(const std::string& payurl, const QByteArray& method = "GET",
                     const char* action = nullptr) {
    QUrl u(q(payurl));
    if (action) u.setPath(u.path() + QStringLiteral("/") + QLatin1String(action));
    return http(method, u.toString());
  }
  static QString pageState(const HttpAnswer& page) {
    const auto m = QRegularExpression(QStringLiteral("id=\"state\">([a-z]+)<"))
                       .match(QString::fromUtf8(page.body));
    return m.hasMatch() ? m.captured(1) : QString();
  }

  // The backend's clock, moved forward by the tests that need it.
  void useClock() {
    // Whole seconds, as the wire writes times.
    clockBase = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    stack->state().store.now = [this] { return clockBase.addSecs(clockOffset); };
  }
  void advance(qint64 seconds) { clockOffset += seconds; }
  static QDateTime timeOf(const Json& text) {
    QDateTime t =
        QDateTime::fromString(q(text.get<std::string>()), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    t.setTimeSpec(Qt::UTC);
    return t;
  }

  std::string demoToken;
  QDateTime clockBase;
  qint64 clockOffset = 0;
};

}  // namespace devstacktest
