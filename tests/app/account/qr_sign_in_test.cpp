// QR sign-in against the development backend, both ways, and what its pages share: the scanned
// text's token and the requesting device's name.

#include "qr_maintenance_world.h"

#include "app/account/qr_sign_in.h"
#include "app/backend/remote_config.h"

#include <gtest/gtest.h>

namespace accounttest {
namespace {

// Adds two shortcuts to the shared world. Both report a failed call as a non-fatal test failure
// and then return an empty value, so a test can chain them without unwrapping an optional each
// time.
class QrSignInTest : public QrMaintenanceWorld {
 protected:
  // Polls once from whichever device `useDevice` chose last. With `issuer` set, the request
  // carries the role "issuer", which the account flow needs. After a failed poll the caller gets a
  // default QrStatus, so a later mismatch in `kind` may just follow from that failure.
  app::QrStatus statusOf(const QString& token, bool issuer = false) {
    std::optional<app::QrStatus> s = await(app::pollQrStatus(*state, token, issuer));
    EXPECT_TRUE(s) << "the poll failed";
    return s.value_or(app::QrStatus{});
  }
  // Makes a code in "device" mode, where the device showing it wants to be signed in. Only the
  // token comes back; tests that need `expiresIn` or the account mode call `createQrToken`
  // themselves.
  QString newDeviceQr() {
    std::optional<app::QrCode> code = await(app::createQrToken(*state, false));
    EXPECT_TRUE(code);
    return code ? code->token : QString();
  }
};

// An empty `qr_token` counts as absent, so `qr_token=&token=t2` gives "t2". A link with neither
// parameter is returned whole, like plain text.
TEST(QrScannedText, TheTokenIsTheLinksQrTokenElseItsTokenElseTheWholeText) {
  // One character over the limit, paired with the row of exactly `kMaxScannedText` characters,
  // which is still accepted.
  const QString longText(app::kMaxScannedText + 1, QLatin1Char('a'));
  const struct {
    QString raw;
    // nullopt means the text is refused. Control characters, a direction override and an encoded
    // NUL inside the parameter all lead there, as do empty and overlong texts.
    std::optional<QString> token;
  } cases[] = {
      {QStringLiteral("https://x.test/qr?qr_token=abc&token=def"), QStringLiteral("abc")},
      {QStringLiteral("plenvik://login?token=def"), QStringLiteral("def")},
      {QStringLiteral("https://x.test/qr?other=1"), QStringLiteral("https://x.test/qr?other=1")},
      {QStringLiteral("https://x.test/qr?qr_token=&token=t2"), QStringLiteral("t2")},
      {QStringLiteral("0123456789abcdef"), QStringLiteral("0123456789abcdef")},
      {QStringLiteral("just some text"), QStringLiteral("just some text")},
      {QString(app::kMaxScannedText, QLatin1Char('b')),
       QString(app::kMaxScannedText, QLatin1Char('b'))},
      {longText, std::nullopt},
      {QStringLiteral("abc\ndef"), std::nullopt},
      {QStringLiteral("abc") + QChar(0x202E) + QStringLiteral("def"), std::nullopt},
      {QStringLiteral("https://x.test/?qr_token=a%00b"), std::nullopt},
      {QString(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the rows at the length limit don't flood the failure output.
    SCOPED_TRACE(c.raw.left(60).toStdString());
    EXPECT_EQ(app::scannedQrToken(c.raw), c.token);
  }
}

TEST(QrDeviceName, ModelAndPlatformAreJoinedOrStandAlone) {
  const struct {
    Json device;
    // Both parts are trimmed, and an empty platform adds no brackets. Markup comes back unescaped,
    // so the result is plain text and not HTML.
    const char* line;
  } cases[] = {
      {Json{{"device_model", " DevPhone 1 "}, {"platform", " ios "}}, "DevPhone 1 (ios)"},
      {Json{{"platform", "macos"}}, "macos"},
      {Json{{"device_model", "PC"}, {"platform", ""}}, "PC"},
      {Json::object(), ""},
      {Json{{"device_model", "<b>x</b>"}}, "<b>x</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::describeQrDevice(c.device), QString::fromUtf8(c.line));
}

TEST_F(QrSignInTest, ADeviceQrApprovedBySignedInDeviceSignsThisDeviceIn) {
  useDevice(kDeviceA);
  std::optional<app::QrCode> code = await(app::createQrToken(*state, false));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expiresIn, 120);
  EXPECT_EQ(lastParams("/api/v3/user/qr/generate")["mode"], "device");
  EXPECT_EQ(statusOf(code->token).kind, app::QrStatus::Kind::pending);
  // `secondDevice` returns an empty string on success. These steps are asserted because each later
  // state depends on the one before: pending, scanned, confirmed.
  ASSERT_EQ(secondDevice("scan", code->token), QString());
  EXPECT_EQ(statusOf(code->token).kind, app::QrStatus::Kind::scanned);
  ASSERT_EQ(secondDevice("approve", code->token), QString());
  const app::QrStatus confirmed = statusOf(code->token);
  EXPECT_EQ(confirmed.kind, app::QrStatus::Kind::confirmed);
  EXPECT_FALSE(confirmed.linkRequired);
  const app::UserRecord record = await(app::signInWithQr(*state, code->token, std::nullopt));
  EXPECT_EQ(record.name, QStringLiteral("demo"));
  EXPECT_TRUE(state->isSignedIn());
  EXPECT_FALSE(app::userStatusInFlight());
  EXPECT_EQ(lastParams("/api/v3/user/signin")["login_method"], "qr");
  // A used code signs nobody in again.
  EXPECT_EQ(failureOf(app::signInWithQr(*state, code->token, std::nullopt)).isEmpty(), false);
}

TEST_F(QrSignInTest, RejectionExpiryAndAnotherDevicesQuestionEndTheAttempt) {
  useDevice(kDeviceA);
  const QString rejected = newDeviceQr();
  secondDevice("scan", rejected);
  secondDevice("reject", rejected);
  EXPECT_EQ(statusOf(rejected).kind, app::QrStatus::Kind::declined);

  const QString expired = newDeviceQr();
  secondDevice("expire", expired);
  EXPECT_EQ(statusOf(expired).kind, app::QrStatus::Kind::expired);

  // The code of another device: the backend's "bound to another device" is a decline.
  const QString foreign = newDeviceQr();
  // Only the polling device changes; the code is still the one device A requested.
  useDevice(kDeviceB);
  EXPECT_EQ(statusOf(foreign).kind, app::QrStatus::Kind::declined);
}

TEST_F(QrSignInTest, AtTheDeviceLimitTheSignInReplacesTheChosenDeviceOrFailsWithoutIt) {
  // With a limit of one, a single earlier sign-in is enough to fill the account.
  accountsControl("add", Json{{"name", "single"}, {"password", "secret1"}, {"device_limit", 1}});
  useDevice(kDeviceB);
  signInDemo("single", "secret1");
  // Read while B is still signed in, because the id comes from the current user. It names the
  // device to be replaced later.
  const QString otherTid = QString::number(state->currentUser()->tokens.at(0).value("id", 0));
  // The rest of the test relies on B's session still being listed by the backend after this
  // sign-out: it is the one entry expected in `confirmed.tokens`.
  awaitDone(state->signOut(app::SignOutOptions{true}));

  useDevice(kDeviceA);
  const QString token = newDeviceQr();
  ASSERT_EQ(secondDevice("scan", token, "single"), QString());
  ASSERT_EQ(secondDevice("approve", token, "single"), QString());
  const app::QrStatus confirmed = statusOf(token);
  ASSERT_EQ(confirmed.kind, app::QrStatus::Kind::confirmed);
  EXPECT_TRUE(confirmed.linkRequired);
  ASSERT_EQ(confirmed.tokens.size(), 1u);
  // Being refused for the limit doesn't use up the code, so the next call can repeat the sign-in
  // with the same token and a chosen device.
  EXPECT_EQ(failureOf(app::signInWithQr(*state, token, std::nullopt)), tr("device_limit_reached"));
  const app::UserRecord record = await(app::signInWithQr(*state, token, otherTid));
  EXPECT_EQ(record.name, QStringLiteral("single"));
  EXPECT_EQ(lastParams("/api/v3/user/signin")["tid"], otherTid.toStdString());
  // Had the new session been added beside the old one, this would be 2.
  EXPECT_EQ(state->currentUser()->tokens.size(), 1u) << "the other device was replaced";
}

// The roles are reversed here: the signed-in device shows the code, and the other one asks to be
// let in.
TEST_F(QrSignInTest, AnAccountQrNamesTheRequestingDeviceAndIsApprovedByItsIssuer) {
  useDevice(kDeviceA);
  signInDemo();
  std::optional<app::QrCode> code = await(app::createQrToken(*state, true));
  ASSERT_TRUE(code);
  EXPECT_EQ(lastParams("/api/v3/user/qr/generate")["mode"], "account");
  EXPECT_EQ(statusOf(code->token, true).kind, app::QrStatus::Kind::pending);
  ASSERT_EQ(secondDevice("login-request", code->token), QString());
  const app::QrStatus scanned = statusOf(code->token, true);
  ASSERT_EQ(scanned.kind, app::QrStatus::Kind::scanned);
  EXPECT_EQ(app::describeQrDevice(scanned.device), QStringLiteral("DevPhone 1 (ios)"));
  EXPECT_EQ(lastParams("/api/v3/user/qr/status")["role"], "issuer");
  const Json device = await(app::confirmQrLogin(*state, code->token, QStringLiteral("approve")));
  EXPECT_EQ(device.value("device_model", std::string()), "DevPhone 1");
  EXPECT_EQ(lastParams("/api/v3/user/qr/confirm")["action"], "approve");
}

TEST_F(QrSignInTest, AScannedDeviceQrNamesItsDeviceBeforeTheApproval) {
  useDevice(kDeviceB);
  const QString token = newDeviceQr();
  useDevice(kDeviceA);
  signInDemo();
  const app::QrStatus inspected = await(app::inspectScannedQr(*state, token));
  ASSERT_EQ(inspected.kind, app::QrStatus::Kind::scanned);
  EXPECT_FALSE(app::describeQrDevice(inspected.device).isEmpty());
  // The "token" parameter carries the signed-in user's own token, not the scanned one.
  EXPECT_EQ(lastParams("/api/v3/user/qr/status")["token"],
            state->currentUser()->token.toStdString());
  EXPECT_FALSE(lastParams("/api/v3/user/qr/status").contains("role"));
  await(app::confirmQrLogin(*state, token, QStringLiteral("reject")));
  // The poll must come from B, which requested the code. From A it would read as declined anyway,
  // as for any code bound to another device, and would prove nothing about the rejection.
  useDevice(kDeviceB);
  EXPECT_EQ(statusOf(token).kind, app::QrStatus::Kind::declined);
}

TEST_F(QrSignInTest, RefusalsReadAsTheirTextsAndALoginRequestForADeviceQrIsTheWrongFlow) {
  useDevice(kDeviceA);
  const QString token = newDeviceQr();
  EXPECT_EQ(failureOfDone(app::sendQrLoginRequest(*state, token)), tr("qr_wrong_flow"));
  EXPECT_EQ(failureOfDone(app::sendQrLoginRequest(*state, QStringLiteral("nope"))),
            tr("qr_invalid_token"));
  // Set only after `newDeviceQr` has run, since that call uses the same path and would have met
  // the refusal.
  stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/user/qr/generate"),
                                              {QStringLiteral("something new"), 1});
  EXPECT_FALSE(await(app::createQrToken(*state, false))) << "a refused request yields no code";
}

TEST_F(QrSignInTest, QrSignInIsOnUnlessTheRemoteKeySaysOtherwise) {
  auto& config = app::service<app::RemoteConfig>();
  const struct {
    // nullopt removes the key, which is different from storing an empty value: a missing key
    // leaves the feature on, an empty one turns it off.
    std::optional<const char*> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"true", true}, {"1", true}, {"ON", true},
               {"false", false},     {"0", false},   {"", false}};
  for (const auto& c : cases) {
    if (c.value)
      config.keyMap[QStringLiteral("qr_login_status")] = QString::fromLatin1(*c.value);
    else
      config.keyMap.remove(QStringLiteral("qr_login_status"));
    EXPECT_EQ(app::isQrLoginEnabled(), c.on) << c.value.value_or("(missing)");
  }
}

}  // namespace
}  // namespace accounttest
