// The guest path from the wire side: an unsigned JSON POST whose "security_version" and "sign"
// are the tunnel core's proof; the guest record it answers and the token's use; its refusals,
// the per-device limit and the per-client rate limit.

#include "connection_fixture.h"

namespace devstacktest {
namespace {

QDateTime serverTime(const Json& text) {
  QDateTime t =
      QDateTime::fromString(q(text.get<std::string>()), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  t.setTimeSpec(Qt::UTC);
  return t;
}

class Guest : public ConnectionTest {
 protected:
  void SetUp() override {
    start();
    // The rate limit counts in a time of the test's own.
    stack->state().connection.now = [this] { return now; };
  }
  qint64 now = 1'000'000;
};

TEST_F(Guest, AGuestSessionGivesARecordWhoseTokenWorks) {
  const Json data = guest(guestParams())["data"];
  ASSERT_EQ(data["status"], "ok") << data.dump();
  const Json& token = data["guest"]["token"];
  const Json& access = data["guest"]["access"];
  EXPECT_EQ(token["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(token["app"], "plenvik");
  EXPECT_TRUE(token["uid"].is_number());
  EXPECT_EQ(token["roles"], "");
  EXPECT_EQ(access["type"], "free");
  EXPECT_EQ(access["flow"], "1073741824");
  const QDateTime created = serverTime(token["created"]), end = serverTime(access["end"]);
  ASSERT_TRUE(created.isValid() && end.isValid());
  EXPECT_EQ(created.secsTo(end), 3600);
  EXPECT_LE(std::abs(created.secsTo(QDateTime::currentDateTimeUtc())), 5);

  // The token is a login token of the backend: the user calls and the node list take it.
  const std::string text = token["token"];
  const Json status = api("/api/v3/user/get", Json{{"token", text}})["data"];
  EXPECT_EQ(status["status"], "ok") << status.dump();
  EXPECT_EQ(status["user"]["uid"], token["uid"]);
  EXPECT_EQ(api("/api/v3/node/get", Json{{"token", text}, {"utype", "guest"}})["data"]["status"],
            "ok");
}

TEST_F(Guest, RequestsWithoutAValidProofAreRefused) {
  const std::string secret = stack->configuration()["guest"]["proof_secret"];
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  } cases[] = {
      {"no sign", [](Json& p) { p.erase("sign"); }},
      {"empty security version", [](Json& p) { p["security_version"] = ""; }},
      {"unknown security version",
       [&](Json& p) {
         p["security_version"] = "2";
         p["sign"] = guestSign(secret, "2", "box", "pc", "debian 12");
       }},
      {"a signature of other device texts", [](Json& p) { p["device_model"] = "laptop"; }},
      {"device texts not as signed", [](Json& p) { p["device_name"] = "BOX"; }},
      {"a signature with another secret",
       [](Json& p) { p["sign"] = guestSign("other", "1", "box", "pc", "debian 12"); }},
      {"no device name", [](Json& p) { p.erase("device_name"); }},
  };
  stack->state().connection.guestRateRequests = 100;
  for (const Case& c : cases) {
    Json p = guestParams();
    c.change(p);
    const Json data = guest(p)["data"];
    EXPECT_EQ(data["status"], "fail") << c.what;
    EXPECT_EQ(data["reason"], "invalid request") << c.what;
  }
  // A request signature in "sign" is no guest proof.
  const Json signedData =
      postSigned(url("hub1") + "/api/v3/guest/get", guestParams()).json()["data"];
  EXPECT_EQ(signedData["reason"], "invalid request");

  control("POST", QStringLiteral("/control/guest"), Json{{"refusal", "not connect redis"}});
  EXPECT_EQ(guest(guestParams())["data"]["reason"], "not connect redis");
}

TEST_F(Guest, EachDeviceGetsItsSessionsUpToTheLimit) {
  stack->state().connection.guestRateRequests = 100;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guest(guestParams())["data"]["status"], "ok") << i;
  EXPECT_EQ(guest(guestParams())["data"]["reason"], "over limit guest");
  EXPECT_EQ(guest(guestParams("other box"))["data"]["status"], "ok") << "another device";

  control("POST", QStringLiteral("/control/guest"), Json{{"device_limit", 5}});
  EXPECT_EQ(guest(guestParams())["data"]["status"], "ok");
  control("POST", QStringLiteral("/control/guest"), Json{{"device_limit", 1}, {"forget", true}});
  EXPECT_EQ(guest(guestParams())["data"]["status"], "ok");
  EXPECT_EQ(guest(guestParams())["data"]["reason"], "over limit guest");
}

TEST_F(Guest, ThePathIsRateLimitedPerClientAddress) {
  control("POST", QStringLiteral("/control/guest"),
          Json{{"rate_limit", {{"requests", 3}, {"window_ms", 60000}}}});
  // Refused requests count as well.
  Json wrong = guestParams();
  wrong["sign"] = "0";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(guest(wrong)["data"]["reason"], "invalid request");
  EXPECT_EQ(guest(guestParams())["data"]["status"], "ok");
  EXPECT_EQ(guest(guestParams("b2"))["data"]["reason"], "invalid client ip");

  // Another client address has a budget of its own.
  const Json other = guest(guestParams("b3"), QStringLiteral("127.0.0.9"))["data"];
  EXPECT_EQ(other["status"], "ok") << other.dump();

  // The window moves on: a request a window after the first three is taken again.
  now += 59'999;
  EXPECT_EQ(guest(guestParams("b4"))["data"]["reason"], "invalid client ip");
  now += 1;
  EXPECT_EQ(guest(guestParams("b5"))["data"]["status"], "ok");
}

TEST_F(Guest, TheSocketMessageTransportCarriesTheGuestRequest) {
  start(QStringLiteral("zelt"));
  stack->state().connection.now = [this] { return now; };
  const SocketAnswer a =
      message(url("hub1", "tcp"), QStringLiteral("/api/v3/guest/get"), guestParams());
  ASSERT_TRUE(a.connected);
  const Json data = a.json();
  EXPECT_EQ(data["status"], "ok") << data.dump();
  EXPECT_TRUE(data["guest"]["token"]["token"].is_string());
}

}  // namespace
}  // namespace devstacktest
