/*
 * Gives account tests a running backend and short calls to sign in, read a token's status and
 * steer accounts through the control. A call's own parameters are laid over the common ones of a
 * chosen device, then signed as a JSON map for POST or as a query for GET, and the reply's "data"
 * member is returned. The token text from signIn feeds status, whose token list devicesOf and idOf
 * search by device.
 */
#pragma once
// Calls of the account and owned-plan paths as a client makes them: its own common parameters
// for a given device, signed POSTs on the current paths and signed GETs on the legacy ones.

#include "backend_fixture.h"

#include <QUrl>

#include <string>
#include <vector>

namespace devstacktest {

inline constexpr const char* kDemo = "demo";
inline constexpr const char* kDemoPassword = "plenvik-demo";
inline constexpr const char* kDeviceA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kDeviceB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline constexpr const char* kDeviceC = "cccccccccccccccccccccccccccccccc";

class AccountsTest : public BackendTest {
 protected:
  // A stack that does not come up is a fatal failure, and GoogleTest then skips the test body, so
  // tests can rely on info, constant and table being filled.
  void SetUp() override { start(); }

  // The common parameters of `device`, then the call's own.
  static Json paramsOf(const Json& own, const char* device) {
    Json params = commonParams();
    params["device"] = device;
    for (auto it = own.begin(); it != own.end(); ++it) params[it.key()] = it.value();
    return params;
  }
  static Json signInParams(const char* name, const char* password, const char* type,
                           const char* device) {
    return Json{{"name", name},
                {"password", password},
                {"type", type},
                {"device_model", "PC"},
                {"device_name", std::string("box-") + device[0]},
                {"device_os_version", "Debian 12"}};
  }

  Json post(const char* path, const Json& own, const char* device = kDeviceA,
            const std::string& hub = "hub1") {
    return postSigned(url(hub) + path, paramsOf(own, device)).json()["data"];
  }
  // A legacy path as a signed GET, every parameter in the query.
  Json get(const QByteArray& path, const Json& own, const char* device = kDeviceA) {
    // Some legacy paths already have a query, such as "?cmd=signin".
    QByteArray target = path + (path.contains('?') ? "&" : "?");
    const Json params = paramsOf(own, device);
    QList<QByteArray> pairs;
    for (auto it = params.begin(); it != params.end(); ++it) {
      // Values other than strings go in as their JSON text, so true is sent as the word true.
      const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
      // Encoding comes before signing, because the digest covers the encoded text; a raw '&' or
      // '=' would also split a value.
      pairs << QUrl::toPercentEncoding(q(it.key())) + "=" + QUrl::toPercentEncoding(q(value));
    }
    return getSigned(url("hub2"), target + pairs.join('&')).json()["data"];
  }

  std::string signIn(const char* name, const char* password, const char* type, const char* device) {
    const Json data =
        post("/api/v3/user/signin", signInParams(name, password, type, device), device);
    EXPECT_EQ(data["status"], "ok") << data.dump();
    return data["token"].value("token", std::string());
  }
  Json status(const std::string& token, bool devices = false, const char* device = kDeviceA) {
    Json own = {{"token", token}};
    if (devices) own["devices"] = true;
    return post("/api/v3/user/get", own, device);
  }
  Json accountsControl(const char* action, const Json& body) {
    return control("POST", QStringLiteral("/control/accounts/") + QLatin1String(action), body);
  }
  static std::vector<std::string> devicesOf(const Json& tokens) {
    std::vector<std::string> out;
    for (const Json& t : tokens) out.push_back(t.value("device", std::string()));
    return out;
  }
  static qint64 idOf(const Json& tokens, const char* device) {
    for (const Json& t : tokens)
      if (t["device"] == device) return t["id"].get<qint64>();
    // 0 tells the caller that no token in the list belongs to the device.
    return 0;
  }
};

}  // namespace devstacktest
