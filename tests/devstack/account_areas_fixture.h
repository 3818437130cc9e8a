#pragma once
// Calls of the sign-up, QR, recovery and account-maintenance paths as a client makes them, the
// controls that read codes and arm refusals, and a clock of the test's own for expiry and
// windows.

#include "accounts_fixture.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

namespace devstacktest {

// A decoded image: its format as the reader names it and its size (0 x 0: it did not decode).
struct Picture {
  QByteArray format;
  int width = 0, height = 0;
};

inline Picture decodeBase64Image(const std::string& text) {
  QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(text));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  Picture p;
  p.format = reader.format();
  const QImage image = reader.read();
  if (!image.isNull()) {
    p.width = image.width();
    p.height = image.height();
  }
  return p;
}

class AccountAreasTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    stack->state().accountAreas.now = [this] { return now; };
  }

  // The last code the control shows, of a purpose and an account (empty when none).
  std::string lastCode(const char* purpose, const std::string& account) {
    const Json codes = control(
        "GET",
        QStringLiteral("/control/codes?purpose=%1&account=%2")
            .arg(QLatin1String(purpose), QString::fromLatin1(QUrl::toPercentEncoding(q(account)))));
    return codes["last"].is_object() ? codes["last"].value("code", std::string()) : std::string();
  }

  Json sendCode(const char* purpose, const std::string& name, const char* type, bool resend = false,
                const char* device = kDeviceA) {
    Json own = {{"name", name}, {"type", type}, {"resend", resend}};
    return post((std::string("/api/v3/send_verification/") + purpose).c_str(), own, device);
  }
  Json signUpParams(const std::string& name, const std::string& password, const std::string& code,
                    const char* type) {
    return Json{{"name", name},
                {"password", password},
                {"src", "plenvik"},
                {"code", code},
                {"type", type},
                {"signupChannel", "plenvik"},
                {"country_code", "US"},
                {"ip", "203.0.113.10"},
                {"device_model", "PC"},
                {"device_name", "box"},
                {"device_os_version", "Debian 12"}};
  }
  // A new account through the whole sign-up, as a client makes it.
  void signUp(const std::string& name, const std::string& password, const char* type,
              const char* device = kDeviceA) {
    ASSERT_EQ(sendCode("signup", name, type, false, device)["status"], "ok");
    const Json data = post("/api/v3/user/signup",
                           signUpParams(name, password, lastCode("signup", name), type), device);
    ASSERT_EQ(data["status"], "ok") << data.dump();
  }

  void arm(const char* path, const char* reason, int times = -1) {
    control("POST", QStringLiteral("/control/refusal"),
            Json{{"path", path}, {"reason", reason}, {"times", times}});
  }

  // A control call that the control refuses: its error text.
  std::string refusedControl(const QString& path, const Json& body) {
    const HttpAnswer a = http("POST", q(info["control"].get<std::string>()) + path, bytes(body));
    EXPECT_EQ(a.status, 400) << a.body.toStdString();
    return a.json().value("error", std::string());
  }

  qint64 now = 1'000'000'000;
};

}  // namespace devstacktest
