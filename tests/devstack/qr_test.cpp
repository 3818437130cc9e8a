// QR sign-in from the wire side: a device QR scanned and confirmed by a signed-in device, an
// account QR with its login request and the issuer's approval, rejection both ways, the device
// limit with "tid", expiry, every refusal, and the control that plays the second device.

#include "account_areas_fixture.h"

namespace devstacktest {
namespace {

// Takes QR sign-ins through their states, from pending over scanned to confirmed, declined or
// expired, by playing the devices on both sides. In device mode the QR is made by the device that
// wants to get in, and a signed-in device scans and confirms it. In account mode a signed-in
// device makes it, another one asks to be let in, and the issuer decides. Each helper sends one
// call in the name of the device it is given, so the order of the helper calls in a test is the
// order of the protocol. The expected lifetime is shared state that has to match what the control
// was told.
class Qr : public AccountAreasTest {
 protected:
  // The name is built from the first character of the device id, so an id starting with "a" gives
  // "box-a". This lets a test tell from an answer which device it describes.
  static Json facts(const char* device) {
    return Json{{"device_name", std::string("box-") + device[0]},
                {"device_model", "PC"},
                {"device_os_version", "Debian 12"}};
  }
  // An empty token is left out of the body, which is how a device that is not signed in asks for
  // its QR. The checks do not stop the test: a refusal returns an empty text, and the calls that
  // follow fail with it.
  std::string generate(const char* mode, const std::string& token, const char* device) {
    Json own = {{"mode", mode}};
    if (!token.empty()) own["token"] = token;
    own.update(facts(device));
    const Json data = post("/api/v3/user/qr/generate", own, device);
    EXPECT_EQ(data["status"], "ok") << data.dump();
    EXPECT_EQ(data["expires_in"], lifetime);
    return data.value("qr_token", std::string());
  }
  // The same call has three uses. Without a token a device polls the QR, with a token it scans a
  // device QR for that account, and with the issuer role the maker of an account QR looks at who
  // has scanned it.
  Json qrStatus(const std::string& qr, const char* device, const std::string& token = {},
                bool issuer = false) {
    Json own = {{"qr_token", qr}};
    if (issuer) own["role"] = "issuer";
    if (!token.empty()) own["token"] = token;
    return post("/api/v3/user/qr/status", own, device);
  }
  Json loginRequest(const std::string& qr, const char* device) {
    Json own = {{"qr_token", qr}};
    own.update(facts(device));
    return post("/api/v3/user/qr/login-request", own, device);
  }
  // A null action leaves the member out of the body.
  Json confirm(const std::string& qr, const std::string& token, const char* action,
               const char* device) {
    Json own = {{"qr_token", qr}, {"token", token}};
    if (action) own["action"] = action;
    return post("/api/v3/user/qr/confirm", own, device);
  }
  // A tid of 0 stands for none and is left out; any other is sent as decimal text. It names the
  // login token that the new sign-in may replace.
  Json qrSignIn(const std::string& qr, const char* device, qint64 tid = 0) {
    Json own = {{"login_method", "qr"}, {"qr_token", qr}};
    if (tid) own["tid"] = std::to_string(tid);
    own.update(facts(device));
    return post("/api/v3/user/signin", own, device);
  }
  Json qrControl(const Json& body) { return control("POST", QStringLiteral("/control/qr"), body); }
  // The server reports the device id and the platform on top of what facts() sends, so both are
  // added here for comparing whole objects.
  Json expectedFacts(const char* device) {
    Json f = {{"device", device}, {"platform", "macos"}};
    f.update(facts(device));
    return f;
  }
  int lifetime = 120;  // seconds, as the control set it
};

TEST_F(Qr, ADeviceQrScannedAndApprovedSignsThatDeviceIn) {
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  const std::string qr = generate("device", "", kDeviceA);
  EXPECT_EQ(qr.size(), 32u);
  // Polling by the device that made the QR carries no token and does not count as a scan.
  EXPECT_EQ(qrStatus(qr, kDeviceA)["qr_status"], "pending");

  // The scanner asks first: it learns which device asks, and the QR becomes its own.
  const Json seen = qrStatus(qr, kDeviceB, b);
  EXPECT_EQ(seen["qr_status"], "scanned");
  EXPECT_EQ(seen["qr_device"], expectedFacts(kDeviceA));
  const Json waiting = qrStatus(qr, kDeviceA);
  EXPECT_EQ(waiting["qr_status"], "scanned");
  // The asking device learns that it was scanned, but the device facts are shown only to the
  // scanner.
  EXPECT_EQ(waiting["qr_device"], Json::object());
  // Whether a login token must be replaced is told only once the QR is confirmed.
  EXPECT_FALSE(waiting.contains("link_required"));

  const Json confirmed = confirm(qr, b, "approve", kDeviceB);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(confirmed, (Json{{"status", "ok"}, {"qr_device", expectedFacts(kDeviceA)}}));
  const Json polled = qrStatus(qr, kDeviceA);
  EXPECT_EQ(polled["qr_status"], "confirmed");
  EXPECT_EQ(polled["link_required"], false);
  // No login token has to make room, so none is offered.
  EXPECT_EQ(polled["tokens"], Json::array());

  const Json data = qrSignIn(qr, kDeviceA);
  ASSERT_EQ(data["status"], "ok") << data.dump();
  EXPECT_EQ(data["user"]["name"], kDemo);
  // The new login token belongs to the device that asked, not to the one that approved.
  EXPECT_EQ(data["token"]["device"], kDeviceA);
  EXPECT_EQ(data["token"]["device_model"], "PC");
  EXPECT_EQ(status(data["token"]["token"])["status"], "ok");
  EXPECT_EQ(qrSignIn(qr, kDeviceA)["reason"], "invalid token") << "a QR signs in once";
}

TEST_F(Qr, AnAccountQrSignsInTheDeviceThatScannedItOnceTheIssuerApproves) {
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  const std::string qr = generate("account", b, kDeviceB);
  // The issuer has to send both its login token and the role. Nobody has scanned yet, so the
  // device facts are empty.
  const Json pending = qrStatus(qr, kDeviceB, b, true);
  EXPECT_EQ(pending["qr_status"], "pending");
  EXPECT_EQ(pending["qr_device"], Json::object());

  EXPECT_EQ(loginRequest(qr, kDeviceA), (Json{{"status", "ok"}}));
  const Json scanned = qrStatus(qr, kDeviceB, b, true);
  EXPECT_EQ(scanned["qr_status"], "scanned");
  EXPECT_EQ(scanned["qr_device"], expectedFacts(kDeviceA));
  // Its login request has tied the QR to this device, so it can poll without being signed in.
  EXPECT_EQ(qrStatus(qr, kDeviceA)["qr_status"], "scanned");

  EXPECT_EQ(confirm(qr, b, nullptr, kDeviceB)["qr_device"], expectedFacts(kDeviceA))
      << "no action approves";
  EXPECT_EQ(qrStatus(qr, kDeviceB, b, true)["qr_status"], "confirmed");
  EXPECT_EQ(qrStatus(qr, kDeviceA)["link_required"], false);
  // Tried before the QR is used up, so the refusal is about the device. The sign-in that follows
  // shows that the failed attempt did not spend the QR.
  EXPECT_EQ(qrSignIn(qr, kDeviceC)["reason"], "qr token bound to another device");
  const Json data = qrSignIn(qr, kDeviceA);
  ASSERT_EQ(data["status"], "ok") << data.dump();
  EXPECT_EQ(data["user"]["name"], kDemo);
  // The lists are compared in order: the issuer, signed in first, comes before the new device.
  EXPECT_EQ(devicesOf(data["tokens"]), (std::vector<std::string>{kDeviceB, kDeviceA}));
}

TEST_F(Qr, RejectionDeclinesInBothDirections) {
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  // A device QR rejected by the scanner is over.
  const std::string deviceQr = generate("device", "", kDeviceA);
  // The scanner can decide at once: a device QR needs no status call before it is confirmed or
  // rejected.
  EXPECT_EQ(confirm(deviceQr, b, "reject", kDeviceB)["status"], "ok");
  EXPECT_EQ(qrStatus(deviceQr, kDeviceA)["qr_status"], "declined");
  EXPECT_EQ(qrSignIn(deviceQr, kDeviceA)["reason"], "unconfirmed qr token");
  // A rejected device QR cannot be revived, and it is refused with the reason an unknown QR gets.
  EXPECT_EQ(confirm(deviceQr, b, "approve", kDeviceB)["reason"], "invalid token");

  // An account QR rejected by its issuer declines that device and waits for another.
  const std::string accountQr = generate("account", b, kDeviceB);
  loginRequest(accountQr, kDeviceA);
  EXPECT_EQ(confirm(accountQr, b, "reject", kDeviceB)["qr_device"], expectedFacts(kDeviceA));
  // One QR shows two states at the same time: declined to the device that was turned away and
  // pending to the issuer.
  EXPECT_EQ(qrStatus(accountQr, kDeviceA)["qr_status"], "declined");
  EXPECT_EQ(qrStatus(accountQr, kDeviceB, b, true)["qr_status"], "pending");
  // The device that was turned away cannot ask again with this QR, while a different one can.
  EXPECT_EQ(loginRequest(accountQr, kDeviceA)["reason"], "qr token bound to another device");
  EXPECT_EQ(loginRequest(accountQr, kDeviceC)["status"], "ok");
  EXPECT_EQ(qrStatus(accountQr, kDeviceB, b, true)["qr_device"], expectedFacts(kDeviceC));
  // The request of the other device changes nothing for the first one, which still has no
  // confirmation.
  EXPECT_EQ(qrSignIn(accountQr, kDeviceA)["reason"], "unconfirmed qr token");
}

TEST_F(Qr, AtTheDeviceLimitTheSignInNamesATokenToReplace) {
  // Set before the sign-in, so that device B takes the only place.
  accountsControl("change", Json{{"account", kDemo}, {"device_limit", 1}});
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  // The id of B's login token comes from its own token list. It is the tid that frees the place
  // below.
  const qint64 tidB = idOf(status(b, true, kDeviceB)["tokens"], kDeviceB);
  const std::string qr = generate("device", "", kDeviceA);
  confirm(qr, b, "approve", kDeviceB);

  const Json polled = qrStatus(qr, kDeviceA);
  // The confirmation went through although the limit is reached. The poll tells the device in
  // advance that it must pick a login token to replace.
  EXPECT_EQ(polled["link_required"], true);
  EXPECT_EQ(devicesOf(polled["tokens"]), std::vector<std::string>{kDeviceB});
  // The refusal repeats the list to choose from and does not use up the QR, since the same one is
  // tried twice more below.
  const Json limited = qrSignIn(qr, kDeviceA);
  EXPECT_EQ(limited["reason"], "invalid link");
  EXPECT_EQ(devicesOf(limited["tokens"]), std::vector<std::string>{kDeviceB});
  // A tid that matches none of the account's login tokens is refused as if none had been given.
  EXPECT_EQ(qrSignIn(qr, kDeviceA, 999999)["reason"], "invalid link");

  const Json data = qrSignIn(qr, kDeviceA, tidB);
  ASSERT_EQ(data["status"], "ok") << data.dump();
  EXPECT_EQ(devicesOf(data["tokens"]), std::vector<std::string>{kDeviceA});
  // The replaced login token stops working, which keeps the account at one device.
  EXPECT_EQ(status(b, false, kDeviceB)["reason"], "invalid token");
}

TEST_F(Qr, AQrExpiresAfterItsLifetime) {
  qrControl(Json{{"expires_in", 30}});
  // generate() compares the reported lifetime with this member, so it has to change together with
  // the control before the account QR is made.
  lifetime = 30;
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  Json own = {{"mode", "device"}};
  const Json made = post("/api/v3/user/qr/generate", own, kDeviceA);
  EXPECT_EQ(made["expires_in"], 30);
  const std::string qr = made["qr_token"];
  // The test's clock counts in milliseconds: 20 of the 30 seconds pass, and 10 remain.
  now += 20'000;
  EXPECT_EQ(qrStatus(qr, kDeviceA)["expires_in"], 10);
  confirm(qr, b, "approve", kDeviceB);
  // The clock now stands at exactly 30 seconds, so a QR is over at the moment its lifetime is
  // reached and not just after it. The approval in between did not extend it.
  now += 10'000;
  EXPECT_EQ(qrStatus(qr, kDeviceA), (Json{{"status", "ok"},
                                          {"qr_status", "expired"},
                                          {"qr_device", Json::object()},
                                          {"expires_in", 0}}));
  EXPECT_EQ(qrSignIn(qr, kDeviceA)["reason"], "expired qr token");

  const std::string accountQr = generate("account", b, kDeviceB);
  // Expires the QR at once without moving the clock. The calls that follow show that the request,
  // the confirmation and the issuer's status all notice it.
  qrControl(Json{{"action", "expire"}, {"qr_token", accountQr}});
  EXPECT_EQ(loginRequest(accountQr, kDeviceA)["reason"], "expired qr token");
  EXPECT_EQ(confirm(accountQr, b, "approve", kDeviceB)["reason"], "expired qr token");
  EXPECT_EQ(qrStatus(accountQr, kDeviceB, b, true)["qr_status"], "expired");
}

TEST_F(Qr, EveryRefusal) {
  accountsControl("add", Json{{"name", "neighbour"}, {"password", "neighbour-pass"}});
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  const std::string c = signIn("neighbour", "neighbour-pass", "username", kDeviceC);
  // Each case holds its steps as a function that runs only when the loop reaches it. The cases
  // share one stack and the two login tokens, so each one that needs a QR makes its own, and no
  // state carries over from an earlier case.
  struct Case {
    const char* what;
    std::function<Json()> call;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"an unknown mode",
       [&] {
         return post("/api/v3/user/qr/generate", Json{{"mode", "both"}}, kDeviceA);
       },
       "invalid qr login mode"},
      {"an account QR without a login token",
       [&] {
         return post("/api/v3/user/qr/generate", Json{{"mode", "account"}}, kDeviceA);
       },
       "invalid token"},
      {"an unknown QR", [&] { return qrStatus(std::string(32, 'f'), kDeviceA); }, "invalid token"},
      {"no QR", [&] { return qrStatus("", kDeviceA); }, "invalid request"},
      {"another role",
       [&] {
         return post("/api/v3/user/qr/status",
                     Json{{"qr_token", generate("device", "", kDeviceA)}, {"role", "owner"}});
       },
       "invalid request"},
      {"the issuer's status of a device QR",
       [&] { return qrStatus(generate("device", "", kDeviceA), kDeviceB, b, true); },
       "invalid qr login mode"},
      {"a login request for a device QR",
       [&] { return loginRequest(generate("device", "", kDeviceA), kDeviceC); },
       "invalid qr login mode"},
      {"a device QR polled from another device",
       [&] { return qrStatus(generate("device", "", kDeviceA), kDeviceC); },
       "qr token bound to another device"},
      {"an account QR polled by a device that did not scan it",
       [&] {
         const std::string qr = generate("account", b, kDeviceB);
         // Device A scans first, so the QR is tied to it when device C polls.
         loginRequest(qr, kDeviceA);
         return qrStatus(qr, kDeviceC);
       },
       "qr token bound to another device"},
      {"the issuer's status asked with another account's token",
       [&] { return qrStatus(generate("account", b, kDeviceB), kDeviceC, c, true); },
       "qr token bound to another device"},
      {"an account QR confirmed by another account",
       [&] {
         const std::string qr = generate("account", b, kDeviceB);
         loginRequest(qr, kDeviceA);
         // The login token is valid, but it belongs to an account that did not issue the QR.
         return confirm(qr, c, "approve", kDeviceC);
       },
       "qr token bound to another device"},
      {"an account QR confirmed before it was scanned",
       [&] { return confirm(generate("account", b, kDeviceB), b, "approve", kDeviceB); },
       "unscanned qr token"},
      {"a second device's login request",
       [&] {
         const std::string qr = generate("account", b, kDeviceB);
         loginRequest(qr, kDeviceA);
         return loginRequest(qr, kDeviceC);
       },
       "already scanned qr token"},
      {"a device QR confirmed by a second account",
       [&] {
         const std::string qr = generate("device", "", kDeviceA);
         // Looking at the status with a login token is what makes this QR the demo account's; the
         // second account then comes too late.
         qrStatus(qr, kDeviceB, b);
         return confirm(qr, c, "approve", kDeviceC);
       },
       "already scanned qr token"},
      {"a device QR looked at by a second account",
       [&] {
         const std::string qr = generate("device", "", kDeviceA);
         qrStatus(qr, kDeviceB, b);
         return qrStatus(qr, kDeviceC, c);
       },
       "already scanned qr token"},
      {"a second confirmation",
       [&] {
         const std::string qr = generate("device", "", kDeviceA);
         confirm(qr, b, "approve", kDeviceB);
         return confirm(qr, b, "approve", kDeviceB);
       },
       "already confirmed qr token"},
      {"a login request after the confirmation",
       [&] {
         const std::string qr = generate("account", b, kDeviceB);
         loginRequest(qr, kDeviceA);
         confirm(qr, b, "approve", kDeviceB);
         // The same device asks again, so the refusal is due to the confirmation and not to the
         // device.
         return loginRequest(qr, kDeviceA);
       },
       "already confirmed qr token"},
      {"a sign-in before the confirmation",
       [&] { return qrSignIn(generate("device", "", kDeviceA), kDeviceA); },
       "unconfirmed qr token"},
      {"an unknown action",
       [&] { return confirm(generate("device", "", kDeviceA), b, "maybe", kDeviceB); },
       "invalid request"},
      {"a confirmation with an unknown login token",
       [&] { return confirm(generate("device", "", kDeviceA), "nope", "approve", kDeviceB); },
       "invalid token"},
      {"a sign-in into an account disabled after the confirmation",
       [&] {
         const std::string qr = generate("device", "", kDeviceA);
         // The neighbour approves this one, so the account disabled next is the one the QR would
         // sign in to.
         confirm(qr, c, "approve", kDeviceC);
         accountsControl("change", Json{{"account", "neighbour"}, {"active", false}});
         // The answer is kept until the account is active again, so the rest of the test finds it
         // as it was.
         const Json refused = qrSignIn(qr, kDeviceA);
         accountsControl("change", Json{{"account", "neighbour"}, {"active", true}});
         return refused;
       },
       "not active user"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    const Json data = cs.call();
    // These checks do not stop the loop, so one wrong reason still leaves the remaining cases to
    // run, each named by its trace.
    EXPECT_EQ(data["status"], "fail") << data.dump();
    EXPECT_EQ(data["reason"], cs.reason);
  }
  // The refusal control gives the texts that need a broken client or server.
  for (const char* reason : {"invalid sign", "unscanned qr token", "not active user"}) {
    // Armed anew for each reason. The QR asked for does not exist and would give "invalid token"
    // by itself, so these texts can only come from the control.
    arm("/api/v3/user/qr/status", reason, 1);
    EXPECT_EQ(qrStatus("x", kDeviceA)["reason"], reason);
  }
}

TEST_F(Qr, TheControlPlaysTheSecondDevice) {
  // A device QR: the control scans as the demo account and approves.
  const std::string qr = generate("device", "", kDeviceA);
  // No QR is named here, so the control has to find the waiting one by itself.
  const Json scanned = qrControl(Json{{"action", "scan"}});
  EXPECT_EQ(scanned["answer"]["qr_device"], expectedFacts(kDeviceA));
  EXPECT_EQ(scanned["token"]["scanner_account"], kDemo);
  EXPECT_EQ(qrStatus(qr, kDeviceA)["qr_status"], "scanned");
  EXPECT_EQ(qrControl(Json{{"action", "approve"}, {"qr_token", qr}})["token"]["state"],
            "confirmed");
  // The control scanned as the demo account, so that is the user the device is signed in as.
  EXPECT_EQ(qrSignIn(qr, kDeviceA)["user"]["name"], kDemo);

  // An account QR: the control asks to sign in as another device; the issuer rejects, then a
  // second request is approved by the control acting as the issuer.
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  const std::string accountQr = generate("account", b, kDeviceB);
  // The mode alone picks the QR here: of the two made so far, only the second is an account QR.
  qrControl(Json{{"action", "login-request"}, {"mode", "account"}});
  const Json seen = qrStatus(accountQr, kDeviceB, b, true);
  EXPECT_EQ(seen["qr_status"], "scanned");
  // The device facts are those of the device the control plays, not of one used by the test.
  EXPECT_EQ(seen["qr_device"]["device_model"], "DevPhone 1");
  qrControl(Json{{"action", "reject"}, {"qr_token", accountQr}});
  EXPECT_EQ(qrStatus(accountQr, kDeviceB, b, true)["qr_status"], "pending");

  // The rejection hit the played device only, so device A can still ask with the same QR.
  loginRequest(accountQr, kDeviceA);
  qrControl(Json{{"action", "approve"}, {"qr_token", accountQr}});
  EXPECT_EQ(qrStatus(accountQr, kDeviceA)["qr_status"], "confirmed");
  // Even a confirmed QR can be expired, and the device that was about to sign in sees it on its
  // next poll.
  qrControl(Json{{"action", "expire"}, {"qr_token", accountQr}});
  EXPECT_EQ(qrStatus(accountQr, kDeviceA)["qr_status"], "expired");
  // The control tells an expired QR from an unknown one.
  EXPECT_EQ(refusedControl(QStringLiteral("/control/qr"),
                           Json{{"action", "approve"}, {"qr_token", accountQr}}),
            "expired qr token");
  EXPECT_EQ(refusedControl(QStringLiteral("/control/qr"),
                           Json{{"action", "approve"}, {"qr_token", "nope"}}),
            "no such QR token");

  const Json listed = control("GET", QStringLiteral("/control/qr"));
  // The list keeps QRs that were used or have expired, in the order they were made, so the account
  // QR is the second entry.
  EXPECT_EQ(listed["tokens"].size(), 2u);
  EXPECT_EQ(listed["tokens"][1]["issuer_account"], kDemo);
  EXPECT_EQ(listed["tokens"][1]["state"], "expired");
}

}  // namespace
}  // namespace devstacktest
