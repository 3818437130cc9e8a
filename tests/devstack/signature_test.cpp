// The backend accepts exactly the signatures its peers compute, in both forms and on every
// transport, and refuses the rest.

#include "backend_fixture.h"

namespace devstacktest {
namespace {

class Signatures : public BackendTest {
 protected:
  void SetUp() override { start(); }
  // The backend's own verdict on the newest request, taken from its log: "ok" or "invalid" in
  // these tests. An empty log gives an empty string, which matches neither.
  std::string lastSign() {
    const Json log = requests();
    return log.empty() ? std::string() : log.back()["sign"].get<std::string>();
  }
};

struct MapCase {
  const char* name;
  Json params;
};

TEST_F(Signatures, MapFormIsAcceptedWhateverTheKeysAndValues) {
  // Ping ignores parameters it does not know, so these cases test nothing but how both sides order
  // and write the JSON before hashing. The second has no timestamp, and signing adds the one that
  // the backend requires.
  const MapCase cases[] = {
      {"common parameters", commonParams()},
      {"caller's order b, a", Json{{"b", 1}, {"a", "2"}}},
      // In UTF-16 code units the emoji (a surrogate pair, 0xD83D...) sorts before U+FF5E; by code
      // points it would sort after it.
      {"keys by UTF-16 code units",
       Json{{"\xef\xbd\x9e", 1}, {"\xf0\x9f\x98\x80", 2}, {"a", 3}, {"Z", 4}}},
      {"nested, escaped and non-ASCII values",
       Json{{"name", "Zo\xc3\xab \"q\" \\ / \n"},
            {"nested", {{"z", 1}, {"a", Json::array({1, 2, {{"y", nullptr}}})}}},
            {"n", 1.5}}},
      {"a timestamp of the caller keeps its place", Json{{"timestamp", 1}, {"a", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = postSigned(url("hub1") + "/api/v3/ping", c.params);
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    EXPECT_TRUE(a.json()["data"].contains("mark")) << a.body.toStdString();
    EXPECT_EQ(lastSign(), "ok");
  }
}

TEST_F(Signatures, MapFormRefusals) {
  // Signed with the members in code-point order instead of UTF-16 order.
  Json codePointOrder = {{"\xf0\x9f\x98\x80", 2}, {"\xef\xbd\x9e", 1}};
  // Both objects carry the same timestamp, so the member order is the only thing that can make the
  // signature wrong.
  codePointOrder["timestamp"] = QDateTime::currentMSecsSinceEpoch();
  Json sortedByCodePoint = {
      {"timestamp", codePointOrder["timestamp"]}, {"\xef\xbd\x9e", 1}, {"\xf0\x9f\x98\x80", 2}};
  // The signature is the MD5 of the JSON text followed directly by the constant.
  codePointOrder["sign"] = md5(bytes(sortedByCodePoint) + constant).toStdString();

  Json tampered = signMap(commonParams(), constant);
  tampered["lang"] = "zh_hans";
  // As long as the real constant, so only its value can cause the refusal.
  Json wrongConstant = signMap(commonParams(), QByteArray(40, 'a'));
  // Signed by the right rule over what it contains; it is still refused, so a timestamp is
  // required and not merely covered by the signature.
  Json noTimestamp = commonParams();
  noTimestamp["sign"] = md5(bytes(noTimestamp) + constant).toStdString();

  const struct {
    const char* name;
    QByteArray body;
    const char* reason;
  } cases[] = {
      {"no sign", bytes(commonParams()), "missing sign"},
      {"a value changed after signing", bytes(tampered), "invalid sign"},
      {"another constant", bytes(wrongConstant), "invalid sign"},
      {"keys sorted by code points", bytes(codePointOrder), "invalid sign"},
      {"no timestamp", bytes(noTimestamp), "invalid sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with http and not postSigned, which would sign the body again and hide the fault.
    const HttpAnswer a = http("POST", url("hub1") + "/api/v3/ping", c.body);
    // A refusal is still HTTP 200; the failure is found in the data.
    ASSERT_EQ(a.status, 200);
    const Json data = a.json()["data"];
    EXPECT_EQ(data["status"], "fail");
    EXPECT_EQ(data["ok"], "fail");
    EXPECT_EQ(data["reason"], c.reason);
    // The mark is ping's own answer, so its absence shows that the call was stopped before ping
    // ran.
    EXPECT_FALSE(data.contains("mark"));
  }
}

TEST_F(Signatures, QueryFormOverTheEncodedTarget) {
  // The signature covers the target as it is sent, with %20 and %7C left encoded; decoding before
  // hashing would give another result.
  const struct {
    const char* name;
    QByteArray pathAndQuery;
  } accepted[] = {
      {"common parameters", "/api/v3/ping?" + commonQuery()},
      {"a blank and a bar, percent-encoded", "/api/v3/ping?q=a%20b%7Cc&" + commonQuery()},
      {"no query: the suffix starts with ?", "/api/v3/ping"},
      {"the legacy dispatcher", "/light/dispatch/v2?cmd=const&" + commonQuery()},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = getSigned(url("hub2"), c.pathAndQuery);
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    // The default covers an answer without a status, which must pass as long as it does not say
    // "fail".
    EXPECT_NE(a.json()["data"].value("status", std::string()), "fail") << a.body.toStdString();
    EXPECT_EQ(lastSign(), "ok");
  }
  const QByteArray base = "/api/v3/ping?" + commonQuery();
  // The reversed table has the same characters and length, so only their order makes the signature
  // wrong.
  QString reversed = table;
  std::reverse(reversed.begin(), reversed.end());
  // Changed after signing, so the signature still belongs to lang=en.
  QByteArray tampered = signQuery(base, table);
  tampered.replace("lang=en", "lang=de");
  const struct {
    const char* name;
    QByteArray target;
    const char* reason;
  } refused[] = {
      {"another substitution table", signQuery(base, reversed), "invalid sign"},
      {"a parameter changed after signing", tampered, "invalid sign"},
      {"no sign", base, "missing sign"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = http("GET", url("hub2") + QString::fromUtf8(c.target));
    EXPECT_EQ(a.json()["data"]["reason"], c.reason) << a.body.toStdString();
  }
}

TEST_F(Signatures, SocketMessagesAreSignedOverTheirData) {
  const SocketAnswer good = message(url("hub1", "tcp"), QStringLiteral("/api/v3/ping"),
                                    signMap(commonParams(), constant));
  ASSERT_TRUE(good.closedByServer);
  // A socket answer has the data at its top level, where the HTTP answers above wrap it in "data".
  EXPECT_TRUE(good.json().contains("mark")) << unscrambleReply(good.wire).toStdString();
  EXPECT_EQ(lastSign(), "ok");

  Json tampered = signMap(commonParams(), constant);
  tampered["device"] = "another";
  const SocketAnswer bad = message(url("hub1", "tcp"), QStringLiteral("/api/v3/ping"), tampered);
  EXPECT_EQ(bad.json()["reason"], "invalid sign");
  // The log says "invalid" where the client is told "invalid sign".
  EXPECT_EQ(lastSign(), "invalid");
}

}  // namespace
}  // namespace devstacktest
