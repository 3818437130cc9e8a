/*
 * Starts the stack together with a chat service and makes the calls of a chat client against it.
 * startChat has to run first, because it fills in the addresses that the other steps use. A test
 * then obtains a token, connects a customer, and builds the paths of later calls from the chat_id
 * in the connect result. The requests take their base address as an argument, so the same steps
 * can go straight to the service or through a hub. Faults and the request log are reached through
 * a separate control address.
 */
#pragma once
// The development stack with its chat service, spoken to from the wire side: bearer headers,
// JSON bodies and multipart forms written here by hand, the service's and the hub's controls.

#include "backend_fixture.h"

namespace devstacktest {

// The name is written between quotes without escaping, so it must hold no quote or line break. The
// bytes go out raw.
struct FormFile {
  QByteArray fileName;
  QByteArray bytes;
};

class ChatTest : public BackendTest {
 protected:
  static constexpr const char* kClientId = "plenvik-devstack";

  // The overlay is taken by value and moved into the options. start() has to come before the reads
  // below, which use the client configuration and the stack's info it leaves behind.
  void startChat(const QString& mode = QStringLiteral("3"), Json overlay = Json::object()) {
    devstack::StackOptions options;
    options.apiMode = mode;
    options.overlay = std::move(overlay);
    options.chatProgram = testsupport::outputDir() + QStringLiteral("/bin/plenvik-devstack-chat");
    start(options);
    // A failed assertion leaves this function at once, so the three addresses below stay empty.
    ASSERT_TRUE(client.contains("chat")) << client.dump();
    production = q(client["chat"]["base_url"].get<std::string>());
    testBase = q(client["chat"]["test_base_url"].get<std::string>());
    chatControlUrl = q(info["chat"]["control"].get<std::string>());
  }

  // The path is appended directly, so `base` must not end in a slash. The client id is a parameter
  // so that a caller can send a different one.
  HttpAnswer tokenRequest(const QString& base, const Json& body,
                          const QByteArray& clientId = kClientId) {
    return send("POST", base + "/api/v1/client/customers/token",
                {{"Content-Type", "application/json"},
                 {"X-Wendle-Client-Id", clientId},
                 {"X-Wendle-SDK-Version", "macos/1.0.0"}},
                bytes(body));
  }
  // The defaults describe a guest whose customer token equals the device id. A signed-in customer
  // passes both, for example "login-token-9" and "logged_in".
  static Json tokenBody(const char* externalId, const char* customerToken = "device-0001",
                        const char* loginState = "guest") {
    return Json{{"token", customerToken},  {"external_id", externalId}, {"login_state", loginState},
                {"device", "device-0001"}, {"platform", "macos"},       {"brand", "plenvik"}};
  }
  // A bearer for the customer at `base`.
  QByteArray bearer(const QString& base, const char* externalId,
                    const char* customerToken = "device-0001") {
    // A wrong status is recorded as a failure but does not stop the test; an answer object without
    // a token then gives an empty bearer.
    const HttpAnswer a = tokenRequest(base, tokenBody(externalId, customerToken));
    EXPECT_EQ(a.status, 200) << a.body.toStdString();
    return QByteArray::fromStdString(a.json().value("token", std::string()));
  }

  // A call of the user API: `path` after "/api/v1/users".
  HttpAnswer api(const QByteArray& method, const QString& base, const QString& path,
                 const QByteArray& token, const Json& body = Json()) {
    QList<QPair<QByteArray, QByteArray>> headers = {{"Authorization", "Bearer " + token},
                                                    {"X-Wendle-SDK-Version", "macos/1.0.0"},
                                                    {"Accept-Language", "en"}};
    // Only a null body means no body. An empty object is not null, so it is sent with its content
    // type.
    if (!body.is_null())
      headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return send(method, base + "/api/v1/users" + path, headers,
                body.is_null() ? QByteArray() : bytes(body));
  }
  // Connects the customer; answers the connect result's data.
  Json connectChat(const QString& base, const QByteArray& token, const char* externalId) {
    const HttpAnswer a = api("POST", base, "/connect", token,
                             Json{{"sub", externalId},
                                  {"login_state", "guest"},
                                  {"name", ""},
                                  {"email", ""},
                                  {"metadata", {{"Platform", "macos"}}}});
    EXPECT_EQ(a.status, 200) << a.body.toStdString();
    return a.json()["data"];
  }
  // With chat_id 12 and "/poll" this gives "/chats/12/poll". The connect result must contain
  // chat_id, and `rest` brings its own slash.
  static QString chatPath(const Json& connected, const char* rest) {
    return QStringLiteral("/chats/%1%2").arg(connected["chat_id"].get<qint64>()).arg(rest);
  }

  // A multipart form as a browser or Qt writes it (quoted boundary).
  static QByteArray formBody(const QList<QPair<QByteArray, QByteArray>>& fields,
                             const QList<FormFile>& files) {
    // Each part opens with two dashes and the boundary, and the last line adds two more dashes to
    // close the form. Every file uses the same field name, "files"; with no fields and no files
    // only the closing line is left.
    QByteArray out;
    for (const auto& [name, value] : fields)
      out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
             "\"\r\n\r\n" + value + "\r\n";
    for (const FormFile& f : files)
      out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
             f.fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.bytes + "\r\n";
    return out + "--" + kBoundary + "--\r\n";
  }
  HttpAnswer sendForm(const QString& base, const QString& path, const QByteArray& token,
                      const QList<QPair<QByteArray, QByteArray>>& fields,
                      const QList<FormFile>& files) {
    // The boundary is quoted in this header but written without quotes in the body, as the
    // multipart format wants it.
    return send("POST", base + "/api/v1/users" + path,
                {{"Authorization", "Bearer " + token},
                 {"Content-Type", "multipart/form-data; boundary=\"" + kBoundary + "\""}},
                formBody(fields, files));
  }

  Json chatControl(const QString& path, const Json& body = Json::object()) {
    const HttpAnswer a = http("POST", chatControlUrl + path, bytes(body));
    EXPECT_EQ(a.status, 200) << path.toStdString() << ": " << a.body.toStdString();
    return a.json();
  }
  // The chat service's request log after `since`.
  Json chatLog(qint64 since = 0) {
    // `since` is compared with the "seq" numbers of the entries; the default 0 asks for the log
    // from its start.
    return http("GET", chatControlUrl + QStringLiteral("/control/requests?since=%1").arg(since))
        .json();
  }

  // Must not occur in any field or file content, since formBody does not look for it there.
  static inline const QByteArray kBoundary = "devstack-form-7f3a9c";

  // Empty until startChat has run. These addresses lead straight to the chat service, not through
  // a hub.
  QString production;
  QString testBase;
  QString chatControlUrl;
};

}  // namespace devstacktest
