// The outside world of the stack from the wire side: the ISP lookup, the IP-information,
// country and public-IP services, the internet-test endpoint with its delay and failures, the
// STUN servers with their controls, and the settings that point a client at all of them.

#include "connection_fixture.h"

namespace devstacktest {
namespace {

class Network : public ConnectionTest {
 protected:
  void SetUp() override { start(); }

  HttpAnswer get(const QString& url) { return http("GET", url); }
  // The STUN server entries in the order client.json lists them.
  std::vector<std::string> stunEntries() const {
    std::vector<std::string> out;
    for (const Json& e : client["connection"]["stun_servers"]) out.push_back(e.get<std::string>());
    return out;
  }
  static bool isIpv6Entry(const std::string& e) { return !e.empty() && e[0] == '['; }
  // A binding request and the response to it, decoded.
  std::optional<StunMessage> bind(StunClient& c, QByteArray* transaction = nullptr) {
    const QByteArray id = randomTransaction();
    if (transaction) *transaction = id;
    c.send(stunBindingRequest(id));
    auto d = c.receive();
    return d ? decodeStun(*d) : std::nullopt;
  }
};

TEST_F(Network, TheIspLookupAnswersFromTheNetworkTable) {
  Json data = api("/api/v3/isp/lookup", Json{{"ip", "203.0.113.10"}})["data"];
  EXPECT_EQ(data["status"], "ok");
  EXPECT_EQ(data["isp"], "Example Telecom");
  EXPECT_EQ(data["isp_keyword"], "exampletel");

  control("POST", QStringLiteral("/control/network"),
          Json{{"isp",
                {{"198.51.100.7", {{"isp", "Other Net"}, {"isp_keyword", "othernet"}}},
                 {"*", nullptr}}}});
  EXPECT_EQ(api("/api/v3/isp/lookup", Json{{"ip", "198.51.100.7"}})["data"]["isp_keyword"],
            "othernet");
  EXPECT_EQ(api("/api/v3/isp/lookup", Json{{"ip", "203.0.113.10"}})["data"]["reason"],
            "isp not found");
  for (const char* bad : {"", "not-an-ip", "300.1.1.1"})
    EXPECT_EQ(api("/api/v3/isp/lookup", Json{{"ip", bad}})["data"]["reason"], "invalid ip") << bad;
  control("POST", QStringLiteral("/control/network"), Json{{"isp_refusal", "lookup down"}});
  EXPECT_EQ(api("/api/v3/isp/lookup", Json{{"ip", "198.51.100.7"}})["data"]["reason"],
            "lookup down");
}

TEST_F(Network, TheLookupServicesAnswerInTheirForms) {
  // IP information: a JSON object for the caller's public address.
  HttpAnswer info = get(setting("ip_info_url") + "/json");
  ASSERT_EQ(info.status, 200) << info.body.toStdString();
  Json j = info.json();
  EXPECT_EQ(j["ip"], "203.0.113.10");
  for (const char* key : {"country", "loc", "city", "region", "org", "hostname"})
    EXPECT_TRUE(j[key].is_string()) << key;
  EXPECT_EQ(j["country"], "US");

  // Country: plain text with a line break; per address, a default for the rest.
  control("POST", QStringLiteral("/control/network"),
          Json{{"countries", {{"198.51.100.7", "DE"}}}});
  EXPECT_EQ(get(setting("ip_country_url") + "/v1/ip/country/198.51.100.7").body, "DE\n");
  EXPECT_EQ(get(setting("ip_country_url") + "/v1/ip/country/203.0.113.99").body, "US\n");
  EXPECT_EQ(get(setting("ip_country_url") + "/v1/ip/country/banana").status, 400);
  EXPECT_EQ(get(setting("ip_country_url") + "/v1/other").status, 404);

  // Public IP: the caller's IPv4 address as plain text, at the root.
  EXPECT_EQ(get(setting("public_ip_url")).body, "203.0.113.10");

  // Without a public address the services report the caller's own address.
  control("POST", QStringLiteral("/control/network"), Json{{"public_ip", ""}});
  EXPECT_EQ(get(setting("public_ip_url")).body, "127.0.0.1");
  EXPECT_EQ(get(setting("ip_info_url") + "/json").json()["ip"], "127.0.0.1");
  control("POST", QStringLiteral("/control/network"),
          Json{{"public_ip", "198.51.100.7"},
               {"ip_info", {{"198.51.100.7", {{"org", "AS64511 Other Net"}, {"country", "DE"}}}}}});
  j = get(setting("ip_info_url") + "/json").json();
  EXPECT_EQ(j["org"], "AS64511 Other Net");
  EXPECT_EQ(j["country"], "DE");
  EXPECT_FALSE(j.contains("loc")) << "the entry of the address replaces the default";

  const HttpAnswer wrongFamily =
      controlAnswer(QStringLiteral("/control/network"), Json{{"public_ip", "2001:db8::1"}});
  EXPECT_EQ(wrongFamily.status, 400);

  // The IPv6 variant, where the machine has IPv6 loopback.
  if (setting("ip_info_v6_url").isEmpty()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(setting("ip_info_v6_url").startsWith(QLatin1String("https://[::1]:")));
  EXPECT_EQ(get(setting("ip_info_v6_url") + "/json").json()["ip"], "2001:db8:113::10");
}

TEST_F(Network, TheInternetTestEndpointHasItsDelayAndFailures) {
  const Json test = parse(QByteArray::fromStdString(
      stack->state().configKeys["internet_test_status"].get<std::string>()));
  ASSERT_TRUE(test["domains"].is_array());
  ASSERT_EQ(test["domains"].size(), 3u);
  EXPECT_EQ(test["status"], "true");
  const QString first = q(test["domains"][0].get<std::string>());
  EXPECT_EQ(get(first).status, 204);
  EXPECT_EQ(get(url("nettest2") + "/any/path?x=1").status, 204);

  // A delay holds the answer back at least that long.
  control("POST", QStringLiteral("/control/host"), Json{{"host", "nettest1"}, {"delay_ms", 400}});
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(get(first).status, 204);
  EXPECT_GE(t.elapsed(), 400);

  // Failures: a reset and a host that is down fail; an error status is still an answer.
  struct Case {
    Json change;
    QNetworkReply::NetworkError error;
    int status;
  } cases[] = {{Json{{"fault", {{"kind", "reset"}}}}, QNetworkReply::RemoteHostClosedError, 0},
               {Json{{"fault", {{"kind", "status"}, {"status", 503}}}},
                QNetworkReply::ServiceUnavailableError, 503},
               {Json{{"down", true}}, QNetworkReply::ConnectionRefusedError, 0}};
  for (const Case& c : cases) {
    Json body = c.change;
    body["host"] = "nettest3";
    control("POST", QStringLiteral("/control/host"), body);
    const HttpAnswer a = get(url("nettest3") + "/generate_204");
    EXPECT_EQ(a.error, c.error) << c.change.dump();
    EXPECT_EQ(a.status, c.status) << c.change.dump();
    control("POST", QStringLiteral("/control/host"),
            Json{{"host", "nettest3"}, {"fault", "none"}, {"down", false}});
    EXPECT_EQ(get(url("nettest3") + "/generate_204").status, 204) << "cleared";
  }
  // The requests are in the log with their host.
  bool logged = false;
  for (const Json& r : requests()) logged |= r["host"] == "nettest2" && r["path"] == "/any/path";
  EXPECT_TRUE(logged);
}

TEST_F(Network, ClientSettingsAndRemoteKeysPointAtTheStack) {
  const Json& c = client["connection"];
  for (const char* key : {"ip_info_url", "ip_country_url", "public_ip_url"})
    EXPECT_TRUE(q(c.value(key, std::string())).startsWith(QLatin1String("https://127.0.0.")))
        << key;
  ASSERT_GE(c["stun_servers"].size(), 2u);
  const Json remote = parse(
      QByteArray::fromStdString(stack->state().configKeys["stun_servers"].get<std::string>()));
  EXPECT_EQ(remote, c["stun_servers"]) << "the remote list names the same servers";
  // The remote configuration as a client fetches it carries both keys as texts.
  const Json keys = api("/api/v3/configurations")["data"]["config"];
  EXPECT_TRUE(keys["stun_servers"].is_string());
  EXPECT_TRUE(keys["internet_test_status"].is_string());
  // Every STUN server listed answers.
  for (const std::string& e : stunEntries()) {
    StunClient client(e);
    auto m = bind(client);
    ASSERT_TRUE(m) << e;
    EXPECT_EQ(m->type, 0x0101) << e;
  }
}

TEST_F(Network, TheStunServerAnswersABindingRequestWithTheMappedAddress) {
  StunClient c(stunEntries()[0]);
  QByteArray id;
  auto m = bind(c, &id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 0x0101);
  EXPECT_EQ(m->transaction, id);
  const auto xored = m->attribute(0x0020);
  ASSERT_TRUE(xored);
  const auto [address, port] = decodeAddress(*xored, stunMask(id));
  EXPECT_EQ(address, QHostAddress(QStringLiteral("203.0.113.10")));
  EXPECT_EQ(port, c.socket.localPort());
  // Unknown attributes come first with padding (SOFTWARE), MAPPED-ADDRESS after.
  EXPECT_EQ(m->attributes.front().first, 0x8022);
  ASSERT_TRUE(m->attribute(0x0001));
  EXPECT_EQ(decodeAddress(*m->attribute(0x0001), {}).first, address);

  // Without a public address: the address the datagram came from.
  control("POST", QStringLiteral("/control/network"), Json{{"public_ip", ""}});
  m = bind(c, &id);
  ASSERT_TRUE(m);
  EXPECT_EQ(decodeAddress(*m->attribute(0x0020), stunMask(id)).first,
            QHostAddress(QStringLiteral("127.0.0.1")));
}

TEST_F(Network, StunControlsGiveTheRepliesAClientMustIgnore) {
  const std::string entry = stunEntries()[1];
  StunClient c(entry);
  struct Case {
    const char* mode;
    bool answered;
  } cases[] = {{"error", true}, {"foreign_id", true}, {"no_xor", true}, {"silent", false}};
  for (const Case& k : cases) {
    control("POST", QStringLiteral("/control/stun"),
            Json{{"server", entry}, {"mode", k.mode}, {"times", 1}});
    const QByteArray id = randomTransaction();
    c.send(stunBindingRequest(id));
    // The next request is answered normally; what arrives before its answer belongs to the first.
    const QByteArray next = randomTransaction();
    c.send(stunBindingRequest(next));
    std::vector<StunMessage> got;
    while (auto d = c.receive()) {
      auto m = decodeStun(*d);
      ASSERT_TRUE(m) << k.mode;
      got.push_back(*m);
      if (m->transaction == next) break;
    }
    ASSERT_FALSE(got.empty()) << k.mode;
    EXPECT_EQ(got.back().transaction, next) << k.mode;
    EXPECT_EQ(got.back().type, 0x0101) << k.mode << ": back to normal after one request";
    ASSERT_EQ(got.size(), k.answered ? 2u : 1u) << k.mode;
    if (!k.answered) continue;
    const StunMessage& first = got.front();
    if (std::string(k.mode) == "error") {
      EXPECT_EQ(first.type, 0x0111);
      EXPECT_EQ(first.transaction, id);
      const auto code = first.attribute(0x0009);
      ASSERT_TRUE(code);
      EXPECT_EQ(static_cast<uchar>((*code)[2]) * 100 + static_cast<uchar>((*code)[3]), 400);
      EXPECT_FALSE(first.attribute(0x0020));
    } else if (std::string(k.mode) == "foreign_id") {
      EXPECT_EQ(first.type, 0x0101);
      EXPECT_NE(first.transaction, id);
      EXPECT_TRUE(first.attribute(0x0020));
    } else {
      EXPECT_EQ(first.type, 0x0101);
      EXPECT_EQ(first.transaction, id);
      EXPECT_FALSE(first.attribute(0x0020));
      EXPECT_TRUE(first.attribute(0x0001));
    }
  }

  // What is no binding request gets no answer at all.
  QByteArray noCookie = stunBindingRequest(randomTransaction());
  noCookie[4] = 0;
  for (const QByteArray& junk : {QByteArray("hello"), noCookie, QByteArray(19, '\x01')})
    c.send(junk);
  const QByteArray id = randomTransaction();
  c.send(stunBindingRequest(id));
  auto reply = c.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(decodeStun(*reply)->transaction, id) << "the junk before it was ignored";

  // The state shows what the server saw; a mode it does not know is refused.
  const Json state = control("GET", QStringLiteral("/control/connection"));
  for (const Json& s : state["stun"])
    if (s["entry"] == entry) {
      EXPECT_EQ(s["requests"], 9);
    }
  const HttpAnswer badMode =
      controlAnswer(QStringLiteral("/control/stun"), Json{{"server", entry}, {"mode", "loud"}});
  EXPECT_EQ(badMode.status, 400);
}

TEST_F(Network, AnIpv6StunServerReportsTheIpv6Address) {
  const auto entries = stunEntries();
  const auto v6 = std::find_if(entries.begin(), entries.end(), isIpv6Entry);
  if (v6 == entries.end()) GTEST_SKIP() << "no IPv6 loopback here";
  StunClient c(*v6);
  QByteArray id;
  auto m = bind(c, &id);
  ASSERT_TRUE(m);
  const auto [address, port] = decodeAddress(*m->attribute(0x0020), stunMask(id));
  EXPECT_EQ(address, QHostAddress(QStringLiteral("2001:db8:113::10")));
  EXPECT_EQ(port, c.socket.localPort());
}

}  // namespace
}  // namespace devstacktest
