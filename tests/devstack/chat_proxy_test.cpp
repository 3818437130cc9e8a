// The hubs' chat proxy: "/proxy/wendle/..." forwarded to the chat service unchanged and unsigned,
// over HTTPS and HTTP in every HTTP API mode and carried over the socket-message transport in
// zelt mode (no multipart there), as both logs show it.

#include "chat_fixture.h"

namespace devstacktest {
namespace {

// The parameter is the HTTP API mode handed to startChat; the values are listed where the suite is
// instantiated below.
class ChatProxy : public ChatTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { startChat(QString::fromLatin1(GetParam())); }
};

TEST_P(ChatProxy, HubsForwardTheChatAsItCame) {
  // Both passes use the same running stack, so the second one finds the customer, the chat and the
  // log entries of the first.
  for (const char* transport : {"https", "http"}) {
    SCOPED_TRACE(transport);
    const QString base = url("hub1", transport) + "/proxy/wendle";
    // Marks the last entry of each log, so that the comparison at the end sees only this pass. An
    // empty log has no last entry and starts from 0.
    const qint64 chatSince = chatLog().empty() ? 0 : chatLog().back()["seq"].get<qint64>();
    const qint64 hubSince = requests().empty() ? 0 : requests().back()["seq"].get<qint64>();

    // Written out instead of using tokenRequest, to add a header of its own that must turn up
    // again in the service's log.
    const HttpAnswer issued = send("POST", base + "/api/v1/client/customers/token",
                                   {{"Content-Type", "application/json"},
                                    {"X-Wendle-Client-Id", kClientId},
                                    {"X-Devstack-Trace", "one"}},
                                   bytes(tokenBody("u-p", "login-token-9", "logged_in")));
    ASSERT_EQ(issued.status, 200) << issued.body.toStdString();
    const QByteArray token = QByteArray::fromStdString(issued.json()["token"].get<std::string>());
    // The token issued through the hub is used directly at the service. This request has no "via"
    // and is left out of the proxied entries later.
    EXPECT_EQ(api("GET", production, "/session-status", token).status, 200)
        << "the proxy leads to the production deployment";

    const Json connected = connectChat(base, token, "u-p");
    const HttpAnswer polled =
        api("GET", base,
            chatPath(connected, "/poll") +
                QStringLiteral("?session_id=%1").arg(connected["session_id"].get<qint64>()),
            token);
    EXPECT_EQ(polled.status, 200);
    EXPECT_EQ(polled.json()["data"]["session"]["session_id"], connected["session_id"]);

    // Files go up and come back through the proxy, byte for byte.
    QByteArray picture(3 * 1024 * 1024, Qt::Uninitialized);
    // Since 7 and 251 share no factor, the values run through 0 to 250 and repeat every 251 bytes.
    // Zero bytes, carriage returns and line feeds are thus included, and any treatment as text
    // would show.
    for (qsizetype i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 % 251);
    const HttpAnswer sent =
        sendForm(base, chatPath(connected, "/messages"), token,
                 {{"content", "screenshot"}, {"client_id", "c-1"}}, {{"screen.png", picture}});
    ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
    const Json attachment = sent.json()["data"]["attachments"][0];
    const QString fileUrl = q(attachment["file_url"].get<std::string>());
    // The file address is absolute and begins with the production address. mid() cuts that part
    // off, and the rest is asked for through the hub, without a bearer.
    const HttpAnswer fetched = send("GET", base + fileUrl.mid(production.size()));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, picture);

    // Statuses and bodies as the service gave them.
    const HttpAnswer refused = send("GET", base + "/api/v1/users/session-status");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json()["message"], "Missing bearer token");
    // Feedback needs a message to refer to, so the control writes an answer from the "ai" side and
    // gives back its id.
    const Json reply = chatControl(
        QStringLiteral("/control/message"),
        Json{{"external_id", "u-p"}, {"author_type", "ai"}, {"content", "answer"}})["message"];
    const HttpAnswer withdrawn = api("DELETE", base,
                                     chatPath(connected, "/messages/") +
                                         QString::number(reply["id"].get<qint64>()) + "/feedback",
                                     token);
    EXPECT_EQ(withdrawn.status, 204);
    EXPECT_TRUE(withdrawn.body.isEmpty());
    // Two times, because two requests follow: one through the hub and one direct. Both get the
    // broken body, so they can be compared.
    chatControl(QStringLiteral("/control/fault"),
                Json{{"kind", "bad_json"}, {"op", "sessions"}, {"times", 2}});
    const HttpAnswer cut = api("GET", base, chatPath(connected, "/sessions"), token);
    const HttpAnswer direct = api("GET", production, chatPath(connected, "/sessions"), token);
    EXPECT_EQ(cut.status, 200);
    // The hub passes on a body that does not parse together with its status 200, instead of
    // turning it into an error of its own.
    EXPECT_TRUE(cut.json().is_discarded());
    EXPECT_EQ(cut.body, direct.body);
    // Qt's HTTP client (the hub's too) sends a request again after a reset.
    chatControl(QStringLiteral("/control/fault"),
                Json{{"kind", "reset"}, {"op", "sessions"}, {"times", -1}});
    // The fault has to outlast the repeated request; a single reset could be used up by the first
    // try and let the second succeed.
    EXPECT_EQ(api("GET", base, chatPath(connected, "/sessions"), token).status, 502)
        << "no answer from the service: the hub's own 502";
    // Clears the lasting fault, which would otherwise still break the sessions call in the next
    // pass.
    chatControl(QStringLiteral("/control/fault"), Json{{"kind", "none"}});

    // The service saw the requests as they were sent, with the hub named; the hub's log has
    // them unsigned, with the service's statuses.
    Json proxied = Json::array();
    int resets = 0;
    const Json seen = chatLog(chatSince);
    // Sorts the service's entries into three kinds: resets are only counted, requests without
    // "via" came directly and are dropped, and the rest went through the hub.
    for (const Json& entry : seen) {
      if (entry["fault"] == "reset")
        ++resets;
      else if (!entry["via"].is_null())
        proxied.push_back(entry);
    }
    EXPECT_GE(resets, 1);
    const Json hub = requests(hubSince);
    // Eight in order: token, connect, poll, upload, file download, refused status, feedback
    // withdrawal and the broken sessions answer.
    ASSERT_EQ(proxied.size(), 8u);
    // The hub has one entry more, for the call that was reset. It came last, so the first eight
    // entries of both logs match by index.
    ASSERT_EQ(hub.size(), proxied.size() + 1);
    for (size_t i = 0; i < proxied.size(); ++i) {
      EXPECT_EQ(proxied[i]["via"], "1.1 plenvik-devstack-hub1");
      EXPECT_EQ(proxied[i]["service"], "production");
      EXPECT_EQ(hub[i]["proxied"], "chat");
      EXPECT_EQ(hub[i]["sign"], "missing");
      EXPECT_EQ(hub[i]["transport"], transport);
      // The insertion works on a copy of the service's path: "/api/v1/users/connect" becomes
      // "/proxy/wendle/api/v1/users/connect", which is what the hub received.
      EXPECT_EQ(hub[i]["path"], proxied[i]["path"].get<std::string>().insert(0, "/proxy/wendle"));
      EXPECT_EQ(hub[i]["status"], proxied[i]["status"]) << i;
    }
    EXPECT_EQ(proxied[0]["headers"]["X-Devstack-Trace"], "one");
    EXPECT_EQ(proxied[0]["customer_token"], "login-token-9");
    EXPECT_EQ(proxied[0]["client_id"], kClientId);
    // Index 2 is the poll and index 3 the upload, in the order in which the calls above were made.
    EXPECT_EQ(proxied[2]["op"], "poll");
    EXPECT_EQ(
        proxied[2]["query"],
        QStringLiteral("session_id=%1").arg(connected["session_id"].get<qint64>()).toStdString());
    EXPECT_EQ(proxied[2]["bearer"], token.toStdString());
    EXPECT_EQ(proxied[3]["multipart"]["files"][0]["size"], picture.size());
    // The log keeps 0 because the service gave no status, although the caller received 502.
    EXPECT_EQ(hub.back()["status"], 0) << "the reset";
  }
}

INSTANTIATE_TEST_SUITE_P(HttpModes, ChatProxy, ::testing::Values("3", "1", "get"));

// Uses ChatTest directly, since ChatProxy takes its mode from a parameter and this test sets its
// own.
TEST_F(ChatTest, ZeltCarriesTheChatAndRefusesFiles) {
  startChat(QStringLiteral("zelt"));
  const QString hub = url("hub1", "tcp");
  // The client's envelope: the chat service as its domain, the proxy path on the API host.
  auto carry = [&](const char* method, const QString& path, const Json& headers,
                   const Json& data = Json::object()) {
    // Each call sends one scrambled envelope and reads one answer. That answer has the HTTP status
    // in "status" and the service's body in "data", so a member of the service's own "data" is
    // found under ["data"]["data"].
    return exchange(hub, {scrambleRequest(bytes(Json{{"domain", production.toStdString()},
                                                     {"path", path.toStdString()},
                                                     {"method", method},
                                                     {"headers", headers},
                                                     {"data", data},
                                                     {"timestamp", 1}}))})
        .json();
  };
  const Json issued =
      carry("POST", "/proxy/wendle/api/v1/client/customers/token",
            Json{{"Content-Type", "application/json"}, {"X-Wendle-Client-Id", kClientId}},
            tokenBody("u-z", "login-token-z", "logged_in"));
  ASSERT_EQ(issued["status"], 200) << issued.dump();
  const std::string token = issued["data"]["token"].get<std::string>();
  const Json auth = {{"Authorization", "Bearer " + token}, {"Accept-Language", "zh"}};

  const Json status = carry("GET", "/proxy/wendle/api/v1/users/session-status", auth);
  EXPECT_EQ(status["status"], 200);
  // Asked before the connect call below, when the customer has no active session yet.
  EXPECT_EQ(status["data"]["data"]["active"], false);
  // A copy with the content type added, for the calls that have a JSON body; `auth` stays as it is
  // for the GET calls.
  Json withType = auth;
  withType["Content-Type"] = "application/json";
  const Json connected = carry("POST", "/proxy/wendle/api/v1/users/connect", withType,
                               Json{{"sub", "u-z"},
                                    {"login_state", "logged_in"},
                                    {"name", "Zed"},
                                    {"email", ""},
                                    {"metadata", Json::object()}});
  ASSERT_EQ(connected["status"], 200) << connected.dump();
  const Json chat = connected["data"]["data"];
  const QString users = QStringLiteral("/proxy/wendle/api/v1/users");
  const Json sent = carry("POST", users + chatPath(chat, "/messages"), withType,
                          Json{{"content", "over the socket"}, {"client_id", "c-1"}});
  EXPECT_EQ(sent["status"], 201);
  EXPECT_EQ(sent["data"]["data"]["client_id"], "c-1");
  // Sent without a bearer. The refusal is the service's own, so it comes with a status and a body,
  // unlike the hub's refusal below, which has "ok" and "reason".
  const Json refused = carry("GET", users + "/session-status", Json::object());
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["data"]["code"], "UNAUTHORIZED");

  // Files are not carried: the hub refuses, and the service never hears of it.
  Json form = auth;
  form["Content-Type"] = "multipart/form-data; boundary=x";
  // Marks the log just before the form is sent; nothing newer than this entry may appear
  // afterwards.
  const qint64 before = chatLog().back()["seq"].get<qint64>();
  const Json files = carry("POST", users + chatPath(chat, "/messages"), form);
  EXPECT_EQ(files["ok"], "fail");
  EXPECT_EQ(files["reason"], "attachments are not carried");
  EXPECT_TRUE(chatLog(before).empty());

  // An empty answer carries no data; a broken one comes as text.
  const QString poll = users + chatPath(chat, "/poll?after_cursor=0");
  // The fault is limited to the "poll" operation. The next fault is set for the same operation, so
  // one path serves both checks.
  chatControl(QStringLiteral("/control/fault"), Json{{"kind", "empty"}, {"op", "poll"}});
  const Json empty = carry("GET", poll, auth);
  EXPECT_EQ(empty["status"], 200);
  EXPECT_FALSE(empty.contains("data"));
  chatControl(QStringLiteral("/control/fault"), Json{{"kind", "bad_json"}, {"op", "poll"}});
  // The broken body is no JSON value that could be placed in the envelope, so it arrives as a
  // string.
  EXPECT_TRUE(carry("GET", poll, auth)["data"].is_string());

  // Reads the whole log: in this test the token request went through the hub too, so every entry
  // has to name it.
  const Json seen = chatLog();
  for (const Json& entry : seen) {
    EXPECT_EQ(entry["via"], "1.1 plenvik-devstack-hub1");
    EXPECT_EQ(entry["service"], "production");
  }
  // Index 0 is the token request and index 1 the session status. The last entry is the broken
  // poll, recognised by its query.
  EXPECT_EQ(seen[0]["customer_token"], "login-token-z");
  EXPECT_EQ(seen[1]["headers"]["Accept-Language"], "zh");
  EXPECT_EQ(seen[1]["bearer_state"], "valid");
  EXPECT_EQ(seen.back()["query"], "after_cursor=0");
  const Json hubLog = requests();
  ASSERT_FALSE(hubLog.empty());
  // Marks a request that came in over the socket transport; the status beside it is the service's
  // answer to the token request.
  EXPECT_EQ(hubLog[0]["carried"], true);
  EXPECT_EQ(hubLog[0]["status"], 200);
}

// Built on BackendTest and started with a mode only, so no chat program is given to the stack.
TEST_F(BackendTest, WithoutAChatServiceTheProxyHasNoAnswer) {
  start(QStringLiteral("zelt"));
  const HttpAnswer a = http("GET", url("hub1") + "/proxy/wendle/api/v1/users/session-status");
  EXPECT_EQ(a.status, 502);
  // The same call over the socket transport: it has no HTTP status line to put a 502 in, so the
  // failure is read from "ok".
  const Json carried =
      exchange(url("hub1", "tcp"),
               {scrambleRequest(bytes(Json{{"domain", "https://127.0.0.81"},
                                           {"path", "/proxy/wendle/api/v1/users/session-status"},
                                           {"method", "GET"},
                                           {"headers", Json::object()},
                                           {"data", Json::object()},
                                           {"timestamp", 1}}))})
          .json();
  EXPECT_EQ(carried["ok"], "fail");
  // value() gives null for a missing member, so the check holds whether "chat" is absent or
  // present as null.
  EXPECT_TRUE(stack->clientConfig().value("chat", Json()).is_null());
}

}  // namespace
}  // namespace devstacktest
