/*
 * Runs the sign-in, device-limit check and token-delete requests against a backend and compares
 * the record or tokens returned, the parameters the backend logged, and the text a refusal ends
 * in. A test awaits a request through the fixture, then reads the log with lastParams or requests,
 * or takes the error text with failureOf. The device id in AppConfigService decides which device a
 * sign-in counts for, so the order of id changes and sign-ins within a test decides which tokens
 * an account holds. The last test parses a server reply directly and sends nothing.
 */
#include "account_world.h"

#include "app/account/sign_in_requests.h"
#include "app/core/service_locator.h"

#include <gtest/gtest.h>

namespace accounttest {
namespace {

class SignInRequestsTest : public AccountWorld {
 protected:
  // Without a tid, tokenId stays empty and no "tid" parameter is sent; with one, the sign-in takes
  // the place of that token.
  QCoro::Task<app::UserRecord> signIn(QString account, QString password,
                                      std::optional<QString> tid = std::nullopt) {
    app::SignInRequest r;
    r.account = std::move(account);
    r.password = std::move(password);
    r.tokenId = std::move(tid);
    return app::requestSignIn(*api, std::move(r));
  }
  // The request takes the password before the account, the reverse of this helper. Both are
  // QString, so a swap would still compile.
  QCoro::Task<Json> check(QString account, QString password) {
    return app::requestDeviceLimitCheck(*api, std::move(password), std::move(account));
  }
};

// Each kind runs the check first and the sign-in second, and both must send the same name and type
// for the same typed text.
TEST_F(SignInRequestsTest, EachAccountKindSignsIn) {
  struct Case {
    QString typed;
    std::string sentName, type;
    // Set only where the sent name differs from the typed one: "138 0013 8000" loses its blanks
    // and gains 86, so the typed form travels along as original_username.
    std::optional<std::string> original;
  } cases[] = {
      {QStringLiteral("demo"), "demo", "username", std::nullopt},
      {QStringLiteral("demo@example.com"), "demo@example.com", "email", std::nullopt},
      {QStringLiteral("138 0013 8000"), "8613800138000", "phone", "138 0013 8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    const Json tokens = await(check(c.typed, QString::fromLatin1(kDemoPassword)));
    // An empty array means that no other device's token stands in the way of the sign-in.
    EXPECT_TRUE(tokens.is_array() && tokens.empty());
    const Json checkSent = lastParams("/api/v3/user/check-device-limit");
    EXPECT_EQ(checkSent["name"], c.sentName);
    EXPECT_EQ(checkSent["type"], c.type);
    EXPECT_FALSE(checkSent.contains("device_name")) << "the check sends no device facts";

    // All three typed names lead to the same demo record, and signing in again from the same
    // device keeps the count at 1 instead of raising it each round.
    const app::UserRecord record = await(signIn(c.typed, QString::fromLatin1(kDemoPassword)));
    EXPECT_FALSE(record.token.isEmpty());
    EXPECT_EQ(record.name, QStringLiteral("demo"));
    EXPECT_EQ(record.type, QStringLiteral("vip"));
    EXPECT_EQ(record.point, 123);
    ASSERT_TRUE(record.deviceCount);
    EXPECT_EQ(*record.deviceCount, 1);
    const Json sent = lastParams("/api/v3/user/signin");
    EXPECT_EQ(sent["name"], c.sentName);
    EXPECT_EQ(sent["type"], c.type);
    EXPECT_EQ(sent["password"], "(hidden)") << "the stack's log hides passwords";
    if (c.original)
      EXPECT_EQ(sent["original_username"], *c.original);
    else
      EXPECT_FALSE(sent.contains("original_username"));
    EXPECT_EQ(sent["device_name"], app::deviceFacts().name.toStdString());
    EXPECT_FALSE(sent.contains("tid"));
  }
}

// Shows that the same request call switches to the legacy form, recognised by a "cmd" of "signin"
// in the log rather than by a path.
TEST_F(SignInRequestsTest, LegacyPathsInApiModeOne) {
  app::service<app::RemoteConfig>().apiVersion = QStringLiteral("1");
  // The mode is derived from the version, so it has to be recomputed after the version is set and
  // before the request goes out.
  app::service<app::HostState>().recomputeApiMode();
  const app::UserRecord record =
      await(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)));
  EXPECT_FALSE(record.token.isEmpty());
  bool legacy = false;
  const Json all = requests();
  // Entries without a "cmd" read as an empty text and do not match; the |= keeps an earlier match
  // when later entries differ.
  for (const Json& r : all) legacy |= r.value("cmd", std::string()) == "signin";
  EXPECT_TRUE(legacy) << requests().dump();
}

// The first two accounts added here exist to be refused although their password is right: one is
// inactive, the other marked suspicious.
TEST_F(SignInRequestsTest, EveryRefusalMapsToItsTextKeys) {
  accountsControl("add", Json{{"name", "sleepy"}, {"password", "secret1"}, {"active", false}});
  accountsControl(
      "add", Json{{"email", "odd@example.com"}, {"password", "secret1"}, {"suspicious", true}});
  struct Case {
    QString account, password;
    // An unknown name and a wrong password share one list, so the text does not tell which was
    // wrong. The inactive and suspicious lists put their own three keys first and fall back to the
    // credential keys.
    QStringList keys;  // tried from the specific to the generic
  } cases[] = {
      {QStringLiteral("nobody"),
       QStringLiteral("x"),
       {"user_account_login_credential_invalid", "username_login_credential_invalid",
        "login_credential_invalid"}},
      {QStringLiteral("nobody@example.com"),
       QStringLiteral("x"),
       {"user_account_login_credential_invalid", "email_login_credential_invalid",
        "login_credential_invalid"}},
      {QStringLiteral("demo"),
       QStringLiteral("wrong-password"),
       {"user_account_login_credential_invalid", "username_login_credential_invalid",
        "login_credential_invalid"}},
      {QStringLiteral("sleepy"),
       QStringLiteral("secret1"),
       {"login_account_inactive", "username_inactive", "account_inactive",
        "user_account_login_credential_invalid", "username_login_credential_invalid",
        "login_credential_invalid"}},
      {QStringLiteral("odd@example.com"),
       QStringLiteral("secret1"),
       {"login_account_suspicious_activity", "email_suspicious_activity",
        "account_suspicious_activity", "user_account_login_credential_invalid",
        "email_login_credential_invalid", "login_credential_invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.toStdString());
    const QString expected = trFirst(c.keys);
    // If trFirst gave back a bare key, the comparisons below could still agree with each other;
    // this line makes such a case fail.
    EXPECT_NE(expected, c.keys.last()) << "a shipped text exists for the list";
    EXPECT_EQ(failureOf(check(c.account, c.password)), expected);
    EXPECT_EQ(failureOf(signIn(c.account, c.password)), expected);
  }
  // The lists themselves, for a kind the shipped tables have no specific text for.
  EXPECT_EQ(*app::credentialRefusalKeys(QStringLiteral("not active user"), QStringLiteral("phone")),
            (QStringList{"login_account_inactive", "phone_inactive", "account_inactive",
                         "user_account_login_credential_invalid", "phone_login_credential_invalid",
                         "login_credential_invalid"}));
  // An empty result means that no credential rule applies, and the caller then has to handle the
  // reason some other way.
  EXPECT_FALSE(
      app::credentialRefusalKeys(QStringLiteral("invalid token"), QStringLiteral("phone")));
  // Texts no rule translates stay as they came; the QR rows have their own keys.
  EXPECT_EQ(
      app::signInRefusalMessage(QStringLiteral("invalid token"), QStringLiteral("username"), false),
      QStringLiteral("invalid token"));
  // The last argument decides here: "invalid token" becomes the QR text with true, but stayed
  // untranslated with false just above.
  EXPECT_EQ(app::signInRefusalMessage(QStringLiteral("invalid token"), QString(), true),
            tr("qr_invalid_token"));
  EXPECT_EQ(app::signInRefusalMessage(QStringLiteral("expired qr token"), QString(), false),
            tr("qr_expired"));
  EXPECT_EQ(app::signInRefusalMessage(QStringLiteral("invalid link"), QString(), false),
            tr("device_limit_reached"));
  EXPECT_EQ(app::qrLoginErrorText(QStringLiteral("something new")),
            QStringLiteral("something new"));
  EXPECT_EQ(app::qrLoginErrorKey(std::nullopt), QStringLiteral("login_failed"));
}

TEST_F(SignInRequestsTest, ChecksBeforeSendingSendNothing) {
  // Must be read before the first call, because the final count covers only requests logged after
  // it.
  const qint64 since = lastSeq();
  const QString required = trFirst(app::requiredFieldsKeys(QStringLiteral("username")));
  // A missing password and a missing account end in the same text, so one expected value serves
  // all three calls.
  EXPECT_EQ(failureOf(check(QStringLiteral("demo"), QString())), required);
  EXPECT_EQ(failureOf(check(QString(), QStringLiteral("pw"))), required);
  EXPECT_EQ(failureOf(signIn(QStringLiteral("demo"), QString())), required);
  EXPECT_EQ(failureOf(check(QStringLiteral("de#mo"), QStringLiteral("pw"))),
            tr("invalid_character"));
  EXPECT_EQ(failureOf(check(QStringLiteral("demo"), QStringLiteral("p;w"))),
            tr("invalid_character"));
  EXPECT_EQ(requests(since).size(), 0u);
}

// With a limit of 1, the first device's sign-in fills the account, the second is refused without a
// tid, and passing the listed token's id lets it in.
TEST_F(SignInRequestsTest, DeviceLimitGivesTheTokensAndTidReplacesOne) {
  accountsControl("add", Json{{"name", "solo"}, {"password", "secret1"}, {"device_limit", 1}});
  // Another device holds the one slot.
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("ffffffffffffffffffffffffffffffff");
  const app::UserRecord other = await(signIn(QStringLiteral("solo"), QStringLiteral("secret1")));
  // From here on the requests come from a second device; the sign-in above has to happen under the
  // first id to fill the slot.
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("0123456789abcdef0123456789abcdef");

  const Json tokens = await(check(QStringLiteral("solo"), QStringLiteral("secret1")));
  ASSERT_EQ(tokens.size(), 1u) << tokens.dump();
  EXPECT_EQ(tokens[0]["device"], "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(failureOf(signIn(QStringLiteral("solo"), QStringLiteral("secret1"))),
            tr("device_limit_reached"));

  const QString tid = q(tokens[0]["id"]);
  const app::UserRecord mine =
      await(signIn(QStringLiteral("solo"), QStringLiteral("secret1"), tid));
  EXPECT_EQ(lastParams("/api/v3/user/signin")["tid"], tid.toStdString());
  // The old token was replaced, not joined: one token remains, and it belongs to the new device.
  // The backend's own account entry is checked as well as the reply.
  ASSERT_EQ(mine.tokens.size(), 1u);
  EXPECT_EQ(mine.tokens[0]["device"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(account("solo")["tokens"].size(), 1u);
  EXPECT_NE(other.token, mine.token);
}

TEST_F(SignInRequestsTest, TokenDeleteRemovesAnotherDevicesToken) {
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("ffffffffffffffffffffffffffffffff");
  // The returned record is not needed; this sign-in only leaves a token for the other device.
  await(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)));
  app::service<app::AppConfigService>().deviceId =
      QStringLiteral("0123456789abcdef0123456789abcdef");
  const app::UserRecord mine =
      await(signIn(QStringLiteral("demo"), QString::fromLatin1(kDemoPassword)));
  // Stops the test unless both tokens are listed, since the loop below relies on finding one from
  // the other device.
  ASSERT_EQ(mine.tokens.size(), 2u);
  QString otherId;
  for (const Json& t : mine.tokens)
    if (t["device"] != "0123456789abcdef0123456789abcdef") otherId = q(t["id"]);
  // The first token proves who is asking, the id names the token to remove; the reply is a whole
  // new record with the list already shortened.
  const app::UserRecord after = await(app::requestTokenDelete(*api, mine.token, otherId));
  ASSERT_EQ(after.tokens.size(), 1u);
  EXPECT_EQ(after.tokens[0]["device"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(*after.deviceCount, 1);

  // A revoked token is refused as the session's end.
  accountsControl("revoke", Json{{"token", mine.token.toStdString()}});
  EXPECT_EQ(failureOf(app::requestTokenDelete(*api, mine.token, otherId)),
            QStringLiteral("invalid token"));
}

TEST_F(SignInRequestsTest, ServerRecordParse) {
  const Json data = Json::parse(R"({"status": "ok", "token": {"id": 7, "token": "t1"},
      "tokens": [{"id": 7}, {"id": 8}, {"id": 9}],
      "user": {"uid": 5, "name": "ann", "roles": " Admin , vip ", "score": 999,
               "endtime": "2027-01-02 08:00:00", "flow_infinite": true, "allflow": 10.5}})");
  // Conversions to keep: the numeric uid becomes text, roles are split, trimmed and lowered, and
  // the device count is the length of "tokens", here 3. The end time carries no zone and is read
  // as UTC.
  const app::UserRecord r = app::UserRecord::fromServerData(data);
  EXPECT_EQ(r.token, QStringLiteral("t1"));
  EXPECT_EQ(r.uid, QStringLiteral("5"));
  EXPECT_EQ(r.roles, (QStringList{"admin", "vip"}));
  // The points are not the raw score: 999 gives 99. That is no upper cap, as the demo account
  // above has 123.
  EXPECT_EQ(r.point, 99);
  // flow_infinite wins over allflow, so 10.5 is ignored and flow is left unset. Unset therefore
  // differs from the 0.0 that the bare reply below gives.
  EXPECT_FALSE(r.flow);
  EXPECT_EQ(*r.deviceCount, 3);
  ASSERT_TRUE(r.endTime);
  EXPECT_EQ(r.endTime->toUTC(), QDateTime(QDate(2027, 1, 2), QTime(8, 0), Qt::UTC));
  const app::UserRecord bare =
      app::UserRecord::fromServerData(Json{{"status", "ok"}, {"token", {{"token", "t"}}}});
  EXPECT_EQ(bare.type, QStringLiteral("free"));
  EXPECT_EQ(bare.flow, 0.0);
  // Without a "tokens" list the count is unknown and stays unset; it does not become 0.
  EXPECT_FALSE(bare.deviceCount);
}

}  // namespace
}  // namespace accounttest
