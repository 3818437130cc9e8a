// Accounts from the wire side: sign-in with each account kind on every path, every refusal,
// the device limit with unbinding through "tid", token removal and revocation, the status
// refresh and its reasons, and the device registration.

#include "accounts_fixture.h"

#include <QRegularExpression>

namespace devstacktest {
namespace {

class Accounts : public AccountsTest {};

// All rows sign in from device B, and the four demo rows share one account, so from the second of
// them on each sign-in also replaces the token left by the row before.
TEST_F(Accounts, SignInWithEachAccountKindOnEveryPath) {
  accountsControl("add", Json{{"email", "solo@example.com"}, {"password", "solo-pass"}});
  accountsControl("add", Json{{"phone", "8613900139000"}, {"password", "phone-pass"}});
  const struct {
    const char* name;
    const char* password;
    const char* type;
    const char* expectedName;
    const char* route;  // "current", "legacy" or "socket"
  } cases[] = {
      {kDemo, kDemoPassword, "username", kDemo, "current"},
      {"demo@example.com", kDemoPassword, "email", kDemo, "legacy"},
      {"DEMO@Example.com", kDemoPassword, "email", kDemo, "current"},
      {"8613800138000", kDemoPassword, "phone", kDemo, "socket"},
      {"solo@example.com", "solo-pass", "email", "solo@example.com", "current"},
      {"8613900139000", "phone-pass", "phone", "8613900139000", "legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " over " + c.route);
    Json own = signInParams(c.name, c.password, c.type, kDeviceB);
    // The same text goes with both phone rows, though its digits fit only 8613900139000. The row
    // for 8613800138000 still has to reach the demo account, which shows that "name" decides the
    // lookup and not this field.
    if (QLatin1String(c.type) == QLatin1String("phone"))
      own["original_username"] = "+86 139 0013 9000";
    const std::string route = c.route;
    // The limit check has no socket variant here: socket rows make it as an HTTPS POST and use the
    // socket for the sign-in alone.
    const Json checked = route == "legacy" ? get("/light/dispatch/v2?cmd=catuser", own, kDeviceB)
                                           : post("/api/v3/user/check-device-limit", own, kDeviceB);
    // The whole object is compared, so the check may not hand out a token or user data along with
    // its "ok".
    EXPECT_EQ(checked, (Json{{"status", "ok"}}));
    // The socket reply is the answer itself, whereas post and get first take it out of a "data"
    // member. The message carries the same signed map as a POST body would.
    const Json data = route == "legacy" ? get("/light/dispatch/v2?cmd=signin", own, kDeviceB)
                      : route == "socket"
                          ? message(url("hub3", "tcp"), QStringLiteral("/api/v3/user/signin"),
                                    signMap(paramsOf(own, kDeviceB), constant))
                                .json()
                          : post("/api/v3/user/signin", own, kDeviceB);
    // Fatal, because the lines below index into members that a refusal does not have.
    ASSERT_EQ(data["status"], "ok") << data.dump();
    const std::string token = data["token"]["token"];
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(q(token)).hasMatch())
        << token;
    EXPECT_EQ(data["token"]["device"], kDeviceB);
    EXPECT_EQ(data["token"]["device_model"], "PC");
    EXPECT_EQ(data["user"]["name"], c.expectedName);
    EXPECT_NE(data["user"]["uid"], 0);
    // One entry even after several demo sign-ins from B: the device's token was replaced, not
    // added to.
    EXPECT_EQ(devicesOf(data["tokens"]), std::vector<std::string>{kDeviceB});
    for (const Json& t : data["tokens"])
      EXPECT_FALSE(t.contains("token")) << "other devices' token texts never leave";
    // Asked on hub1 whichever host issued the token (hub1, hub2 or hub3), so the hosts have to
    // share one set of accounts.
    EXPECT_EQ(status(token, false, kDeviceB)["user"]["name"], c.expectedName);
  }

  // Signing in again from the same device replaces that device's token.
  const std::string first = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  const std::string second = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  EXPECT_NE(first, second);
  EXPECT_EQ(status(first)["reason"], "invalid token");
  // The B entry is the one left by the last demo row of the table above.
  EXPECT_EQ(status(second, true)["tokens"].size(), 2u) << "device A once, device B once";
}

// The reasons show the order of the checks: first the name within its kind, then the password, and
// only then the account's standing. So "sleepy" with a wrong password gets the same answer as an
// active account would.
TEST_F(Accounts, EveryCredentialRefusalOnBothCalls) {
  accountsControl("add", Json{{"name", "sleepy"}, {"password", "sleepy-pass"}, {"active", false}});
  accountsControl("add", Json{{"name", "shady"}, {"password", "shady-pass"}, {"suspicious", true}});
  const struct {
    const char* name;
    const char* password;
    const char* type;
    const char* reason;
  } cases[] = {
      {"nobody", "x-password", "username", "not found username"},
      {"nobody@example.com", "x-password", "email", "not found email"},
      {"8613000000000", "x-password", "phone", "not found phone"},
      {"nobody", "x-password", "", "not found"},
      {kDemo, "wrong-password", "username", "invalid user or password"},
      {kDemo, "", "username", "invalid user or password"},
      {"demo@example.com", kDemoPassword, "username", "not found username"},  // kinds are not mixed
      {"sleepy", "sleepy-pass", "username", "not active user"},
      {"sleepy", "wrong-password", "username",
       "invalid user or password"},  // standing told only with the password
      {"shady", "shady-pass", "username", "suspicious activity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    const Json own = signInParams(c.name, c.password, c.type, kDeviceA);
    // Both calls have to give the same reason, since a client may ask about the limit before it
    // signs in.
    for (const char* path : {"/api/v3/user/check-device-limit", "/api/v3/user/signin"}) {
      const Json data = post(path, own);
      EXPECT_EQ(data["status"], "fail") << path;
      EXPECT_EQ(data["reason"], c.reason) << path;
      EXPECT_FALSE(data.contains("user")) << path;
      EXPECT_FALSE(data.contains("token")) << path;
    }
    EXPECT_EQ(get("/light/dispatch/v2?cmd=signin", own)["reason"], c.reason);
  }
  // Entry 0 is the demo account, so this covers the demo rows; the accounts added above are not
  // looked at.
  EXPECT_TRUE(control("GET", QStringLiteral("/control/accounts"))["accounts"][0]["tokens"].empty())
      << "no refused call left a token behind";
}

// Devices A and B fill the demo account's limit of 2, and C is the device that wants in. C also
// holds a token of another account, which must neither count towards the demo limit nor be
// reachable through "tid".
TEST_F(Accounts, TheDeviceLimitListsTheTokensAndTidReplacesOne) {
  accountsControl("change", Json{{"account", kDemo}, {"device_limit", 2}});
  accountsControl("add", Json{{"name", "neighbour"}, {"password", "neighbour-pass"}});
  const std::string a = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  const std::string neighbour = signIn("neighbour", "neighbour-pass", "username", kDeviceC);
  // A real id of a live token on the same device C; only its owner differs, so a lookup by id or
  // device alone would wrongly accept it below.
  const qint64 neighbourTid = status(neighbour, true, kDeviceC)["tokens"][0]["id"];

  const Json own = signInParams(kDemo, kDemoPassword, "username", kDeviceC);
  const Json limited = post("/api/v3/user/check-device-limit", own, kDeviceC);
  EXPECT_EQ(limited["status"], "fail");
  EXPECT_EQ(limited["reason"], "invalid link");
  ASSERT_EQ(devicesOf(limited["tokens"]), (std::vector<std::string>{kDeviceA, kDeviceB}));
  for (const char* key : {"id", "device", "platform", "device_name", "device_model",
                          "device_os_version", "last_used"})
    EXPECT_TRUE(limited["tokens"][0].contains(key)) << key;
  EXPECT_FALSE(limited["tokens"][0].contains("token"));
  // Taken from the refusal itself: a client that is not signed in yet learns there which ids it
  // may offer for replacement.
  const qint64 tidA = idOf(limited["tokens"], kDeviceA);

  // Without "tid", or naming a token of another account or none at all, the limit holds.
  for (const Json& tid : {Json(), Json(std::to_string(neighbourTid)), Json("999999"), Json("x")}) {
    SCOPED_TRACE(tid.dump());
    Json attempt = own;
    // The null row stands for a call that sends no "tid" at all.
    if (!tid.is_null()) attempt["tid"] = tid;
    const Json refused = post("/api/v3/user/signin", attempt, kDeviceC);
    EXPECT_EQ(refused["reason"], "invalid link");
    // Two tokens still listed: a refused attempt did not remove the one it failed to replace.
    EXPECT_EQ(refused["tokens"].size(), 2u);
  }
  EXPECT_EQ(status(neighbour, false, kDeviceC)["user"]["name"], "neighbour")
      << "another account's token is never touched";

  // A device that holds a token signs in again without a free slot.
  EXPECT_EQ(post("/api/v3/user/check-device-limit",
                 signInParams(kDemo, kDemoPassword, "username", kDeviceB), kDeviceB)["status"],
            "ok");

  // Naming A's token frees its slot within the sign-in itself, so the account goes from A and B to
  // B and C without passing the limit of 2.
  Json unbind = own;
  unbind["tid"] = std::to_string(tidA);
  const Json data = get("/light/dispatch/v2?cmd=signin", unbind, kDeviceC);
  ASSERT_EQ(data["status"], "ok") << data.dump();
  EXPECT_EQ(devicesOf(data["tokens"]), (std::vector<std::string>{kDeviceB, kDeviceC}));
  EXPECT_EQ(status(a)["reason"], "invalid token") << "the replaced device is signed out";
  EXPECT_EQ(status(b, false, kDeviceB)["status"], "ok");
  // A has lost its token and B and C hold both slots, so A is now treated like any new device.
  EXPECT_EQ(post("/api/v3/user/check-device-limit",
                 signInParams(kDemo, kDemoPassword, "username", kDeviceA))["reason"],
            "invalid link");

  // Without a limit of its own the account has the devices of its current plan (3).
  accountsControl("change", Json{{"account", kDemo}, {"device_limit", nullptr}});
  // B and C are signed in, so A fits as the third device; under the limit of 2 the same call was
  // refused just above.
  EXPECT_EQ(post("/api/v3/user/check-device-limit",
                 signInParams(kDemo, kDemoPassword, "username", kDeviceA))["status"],
            "ok");
}

// A token id works only within the account of the token that makes the call. The neighbour's token
// is checked after each kind of removal to show that it stays untouched.
TEST_F(Accounts, TokenRemovalAndRevocation) {
  accountsControl("add", Json{{"name", "neighbour"}, {"password", "neighbour-pass"}});
  const std::string a = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  const std::string neighbour = signIn("neighbour", "neighbour-pass", "username", kDeviceC);
  const Json tokens = status(a, true)["tokens"];
  const qint64 tidA = idOf(tokens, kDeviceA), tidB = idOf(tokens, kDeviceB);
  const qint64 neighbourTid = status(neighbour, true, kDeviceC)["tokens"][0]["id"];

  // Another account's token id changes nothing.
  Json kept =
      post("/api/v3/user/token/delete", Json{{"token", a}, {"tid", std::to_string(neighbourTid)}});
  // A foreign id is answered with "ok" and the caller's unchanged list, not with a refusal, so the
  // reply does not tell whether that id exists elsewhere.
  EXPECT_EQ(kept["status"], "ok");
  EXPECT_EQ(kept["tokens"].size(), 2u);
  EXPECT_EQ(status(neighbour, false, kDeviceC)["user"]["name"], "neighbour");

  // Removing another device: the answer is this device's record without that token.
  const Json removed =
      get("/api/app/user/token/delete", Json{{"token", a}, {"tid", std::to_string(tidB)}});
  EXPECT_EQ(removed["status"], "ok");
  // The caller's own token text comes back here; the entries of the "tokens" list go without it.
  EXPECT_EQ(removed["token"]["token"], a);
  EXPECT_EQ(removed["token"]["id"], tidA);
  EXPECT_EQ(devicesOf(removed["tokens"]), std::vector<std::string>{kDeviceA});
  EXPECT_EQ(status(b, false, kDeviceB)["reason"], "invalid token");

  // Removing its own token signs this device out; the token cannot remove anything any more.
  const Json own = post("/api/v3/user/token/delete", Json{{"token", a}, {"tid", tidA}});
  EXPECT_EQ(own["status"], "ok");
  EXPECT_FALSE(own.contains("token"));
  EXPECT_TRUE(own["tokens"].empty());
  EXPECT_EQ(status(a)["reason"], "invalid token");
  // The same request again: the calling token is checked before "tid", so it fails on the token
  // and does not answer "ok" for an id that is gone.
  EXPECT_EQ(post("/api/v3/user/token/delete", Json{{"token", a}, {"tid", tidA}})["reason"],
            "invalid token");

  // The control revokes a token by its id or by its text.
  const std::string c = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  const std::string d = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  // Both devices lost their tokens above, so c and d come from fresh sign-ins with ids of their
  // own.
  const Json revoked =
      accountsControl("revoke", Json{{"tid", idOf(status(c, true)["tokens"], kDeviceA)}});
  EXPECT_EQ(revoked["ok"], true);
  EXPECT_EQ(status(c)["reason"], "invalid token");
  accountsControl("revoke", Json{{"token", d}});
  EXPECT_EQ(status(d, false, kDeviceB)["reason"], "invalid token");
  EXPECT_EQ(status(neighbour, false, kDeviceC)["user"]["name"], "neighbour");
  // Sent through http, because control() expects status 200 and would fail the test on this
  // refusal. The token d was revoked just before, so it no longer names anything.
  const HttpAnswer unknown =
      http("POST", q(info["control"].get<std::string>()) + "/control/accounts/revoke",
           bytes(Json{{"token", d}}));
  EXPECT_EQ(unknown.status, 400);
}

// Separates three outcomes: a usable account, an account out of time or traffic that keeps its
// whole record beside the reason, and a disabled user or bad token that gets no record.
TEST_F(Accounts, StatusRefreshAnswersTheRecordAndItsReasons) {
  const std::string token = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  const Json plans = control("GET", QStringLiteral("/control/accounts"))["accounts"][0];

  const Json ok = status(token);
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_FALSE(ok.contains("reason"));
  EXPECT_FALSE(ok.contains("tokens")) << "the device list only when asked for";
  EXPECT_EQ(ok["token"]["token"], token);
  const Json& user = ok["user"];
  EXPECT_EQ(user["app"], "plenvik");
  EXPECT_EQ(user["name"], kDemo);
  EXPECT_EQ(user["email"], "demo@example.com");
  EXPECT_EQ(user["phone"], "8613800138000");
  EXPECT_EQ(user["oid"], plans["oid"]);
  EXPECT_EQ(user["access"]["type"], "vip");
  EXPECT_EQ(user["score"], 1230);
  // The flag is the text "true" or "false", not a JSON boolean, so a comparison with true would
  // fail.
  EXPECT_EQ(user["flow_infinite"], "true");
  EXPECT_FALSE(user.contains("roles"));
  const QRegularExpression serverTime(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
  for (const char* key : {"endtime", "initime"})
    EXPECT_TRUE(serverTime.match(q(user[key].get<std::string>())).hasMatch()) << key;
  EXPECT_EQ(status(token, true)["tokens"].size(), 1u);
  EXPECT_EQ(
      get("/light/dispatch/v2?cmd=status", Json{{"token", token}, {"devices", "true"}})["tokens"]
          .size(),
      1u);

  // Roles are the account's own; a client that claims one changes nothing.
  EXPECT_FALSE(
      post("/api/v3/user/get", Json{{"token", token}, {"roles", "admin"}})["user"].contains(
          "roles"));
  accountsControl("change", Json{{"account", kDemo}, {"roles", " Admin, vip "}});
  // Roles are put in lower case and the spaces round each one dropped, so " Admin, vip " reads
  // "admin,vip".
  EXPECT_EQ(status(token)["user"]["roles"], "admin,vip");

  // The rows build on each other, because a change leaves the fields it does not name as they
  // were. The fourth row lacks both time and traffic and reports time, so time is checked first.
  // The last row sets only the traffic and is "ok" thanks to the end date of 2999 from the row
  // before; moving it up would change its result.
  const struct {
    Json change;
    const char* status;
    const char* reason;
  } cases[] = {
      {Json{{"plan_end", -60}}, "fail", "not time"},
      {Json{{"plan_end", nullptr}}, "fail", "not time"},
      {Json{{"plan_end", 86400}, {"flow", 0}}, "fail", "not flow"},
      {Json{{"plan_end", -60}, {"flow", 0}}, "fail", "not time"},
      {Json{{"plan_end", "2999-01-01 00:00:00"}, {"flow", 1024}}, "ok", nullptr},
      {Json{{"flow", "unlimited"}}, "ok", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    Json body = c.change;
    body["account"] = kDemo;
    accountsControl("change", body);
    const Json data = status(token, true);
    EXPECT_EQ(data["status"], c.status);
    // A missing reason reads as null, so the "ok" rows also require that no reason is sent.
    EXPECT_EQ(data.value("reason", Json()), c.reason ? Json(c.reason) : Json());
    // The user stays signed in: the whole record comes with the reason.
    EXPECT_EQ(data["user"]["uid"], ok["user"]["uid"]);
    EXPECT_EQ(data["token"]["token"], token);
    EXPECT_EQ(data["tokens"].size(), 1u);
  }
  accountsControl("change", Json{{"account", kDemo}, {"flow", 1024}});
  // With a finite allowance, "allflow" carries the number set and the unlimited flag turns to the
  // text "false".
  EXPECT_EQ(status(token)["user"]["allflow"], 1024);
  EXPECT_EQ(status(token)["user"]["flow_infinite"], "false");

  accountsControl("change", Json{{"account", kDemo}, {"active", false}});
  const Json disabled = status(token);
  EXPECT_EQ(disabled["reason"], "invalid user");
  // Unlike an expired plan, a disabled account gives no user record.
  EXPECT_FALSE(disabled.contains("user"));
  accountsControl("change", Json{{"account", kDemo}, {"active", true}});
  // The same token works again: disabling the account only suspends its tokens and does not revoke
  // them.
  EXPECT_EQ(status(token)["status"], "ok");
  // The last value is the valid token with one more digit, which must not pass on a matching
  // beginning.
  for (const std::string& bad : {std::string(), std::string(64, '0'), token + "0"}) {
    const Json refused = status(bad);
    EXPECT_EQ(refused, (Json{{"status", "fail"}, {"ok", "fail"}, {"reason", "invalid token"}}));
  }
}

// The count belongs to the device and not to the path or type: A reaches 3 through v3, v2 and v3
// again, while B starts at 1.
TEST_F(Accounts, DeviceRegistrationRecordsNewAndUpdate) {
  const struct {
    const char* type;  // null: none sent
    const char* device;
    bool legacy;
    int count;
  } cases[] = {
      {"new", kDeviceA, false, 1},
      {"update", kDeviceA, true, 2},
      {nullptr, kDeviceA, false, 3},
      {"new", kDeviceB, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type ? c.type : "no type") + (c.legacy ? " legacy" : ""));
    Json own = {{"bundleId", "com.plenvik424.mac"}};
    if (c.type) own["type"] = c.type;
    // Both paths are signed POSTs here; the older one differs only in its address.
    const Json data = c.legacy ? post("/api/v2/device/register", own, c.device)
                               : post("/api/v3/device/register", own, c.device);
    EXPECT_EQ(data, (Json{{"status", "ok"}, {"device", c.device}}));
    Json seen;
    const Json all = control("GET", QStringLiteral("/control/accounts"));
    for (const Json& r : all["registrations"])
      if (r["device"] == c.device) seen = r;
    // A registration without a type is recorded as null and does not keep the "update" of the call
    // before.
    EXPECT_EQ(seen["type"], c.type ? Json(c.type) : Json());
    EXPECT_EQ(seen["bundleId"], "com.plenvik424.mac");
    // The call does not send this itself; it comes from the common parameters.
    EXPECT_EQ(seen["version"], "1.0.0");
    EXPECT_EQ(seen["count"], c.count);
  }
  accountsControl("register", Json{{"device_answer", "server-side.id"}});
  // The reply carries the id set through the control in place of the caller's own, which the rows
  // above got back. A client therefore has to take its id from the answer.
  EXPECT_EQ(post("/api/v3/device/register", Json{{"bundleId", "com.plenvik424.mac"}})["device"],
            "server-side.id");
}

// The password travels once in a POST body and once in a GET target, since each reaches the log in
// a different form and has to be hidden in both.
TEST_F(Accounts, NoPasswordOrTokenTextIsShown) {
  const std::string token = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  get("/light/dispatch/v2?cmd=signin", signInParams(kDemo, kDemoPassword, "username", kDeviceB),
      kDeviceB);
  post("/api/v3/user/signin", signInParams(kDemo, "", "username", kDeviceC), kDeviceC);
  const std::string log = requests().dump();
  // The password has only letters and a hyphen, which percent-encoding leaves alone, so this
  // search would also find it in a GET target.
  EXPECT_EQ(log.find(kDemoPassword), std::string::npos) << "the request log hides passwords";
  EXPECT_NE(log.find("password=(hidden)"), std::string::npos) << "a GET target keeps the name";
  EXPECT_NE(log.find("\"password\":\"\""), std::string::npos) << "an empty password shows as empty";
  const std::string accounts = control("GET", QStringLiteral("/control/accounts")).dump();
  EXPECT_EQ(accounts.find(kDemoPassword), std::string::npos);
  EXPECT_EQ(accounts.find(token), std::string::npos) << "the store keeps token digests only";
}

TEST_F(Accounts, TheDemoAccountIsPublishedAndResetRestoresTheAccounts) {
  const Json demo = info["demo_account"];
  EXPECT_EQ(demo["name"], kDemo);
  EXPECT_EQ(demo["password"], kDemoPassword);
  EXPECT_EQ(demo["email"], "demo@example.com");
  const std::string token = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  // Changes both a password and, through the sign-in before it, the token list, so that the reset
  // has two things to undo.
  accountsControl("change", Json{{"account", kDemo}, {"password", "changed-pass"}});
  EXPECT_EQ(post("/api/v3/user/signin",
                 signInParams(kDemo, kDemoPassword, "username", kDeviceA))["reason"],
            "invalid user or password");
  control("POST", QStringLiteral("/control/reset"));
  EXPECT_EQ(status(token)["reason"], "invalid token");
  // The result is not needed: signIn itself expects "ok", which shows that the first password is
  // back.
  signIn(kDemo, kDemoPassword, "username", kDeviceA);

  // In turn: a name already taken, no password, the demo address in other letter case, and a good
  // name and password with an order for an unknown plan.
  for (const Json& bad :
       {Json{{"name", kDemo}, {"password", "x-password"}}, Json{{"name", "fresh"}},
        Json{{"email", "Demo@example.com"}, {"password", "x-password"}},
        Json{{"name", "fresh"},
             {"password", "x-password"},
             {"orders", {{{"pid", "no-such-plan"}}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(
        http("POST", q(info["control"].get<std::string>()) + "/control/accounts/add", bytes(bad))
            .status,
        400);
  }
  // The last refused body had a usable name and password, so an account stored before its orders
  // were checked would answer "invalid user or password" here.
  EXPECT_EQ(post("/api/v3/user/signin",
                 signInParams("fresh", "x-password", "username", kDeviceA))["reason"],
            "not found username")
      << "a refused account is not half added";
}

}  // namespace
}  // namespace devstacktest
