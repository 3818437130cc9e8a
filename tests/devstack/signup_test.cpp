// Verification codes, sign-up and password set from the wire side: each account kind on the
// current and the legacy paths, the picture code of a user name, every refusal, the code's
// expiry, resend and send limit, and the refusal control.

#include "account_areas_fixture.h"

#include <QRegularExpression>

#include <functional>
#include <set>

namespace devstacktest {
namespace {

class Signup : public AccountAreasTest {};

TEST_F(Signup, EachKindSignsUpAndTheNewAccountSignsIn) {
  // The legacy flag picks the path for both the code request and the sign-up, and either path has
  // to give the same answers.
  const struct {
    const char* name;
    const char* type;
    bool legacy;
    const char* contactType;  // null: a picture code
  } cases[] = {
      {"fresh@example.com", "email", false, "email"},
      {"8613912345678", "phone", true, "phone"},
      {"new_user_2024", "username", false, nullptr},
      {"Other@Example.com", "email", true, "email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json own = {{"name", c.name}, {"type", c.type}, {"resend", false}};
    const Json sent = c.legacy ? get("/light/email/verifywithapp/v2", own)
                               : post("/api/v3/send_verification/signup", own);
    ASSERT_EQ(sent["status"], "ok") << sent.dump();
    // The code is looked up by purpose and account name, since the answer has it at most as a
    // picture.
    const std::string code = lastCode("signup", c.name);
    if (c.contactType) {
      EXPECT_EQ(sent["contact"], c.name);
      EXPECT_EQ(sent["contact_type"], c.contactType);
      EXPECT_FALSE(sent.contains("base64_verification_image"));
      // A code sent to a contact has six digits, one shown as a picture has four.
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{6}$")).match(q(code)).hasMatch());
    } else {
      EXPECT_FALSE(sent.contains("contact"));
      const Picture p = decodeBase64Image(sent["base64_verification_image"]);
      EXPECT_EQ(p.format, "png");
      EXPECT_GT(p.width, p.height);
      EXPECT_GT(p.height, 40) << "large enough to read";
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}$")).match(q(code)).hasMatch());
    }

    const Json params = signUpParams(c.name, "first-pass", code, c.type);
    const Json data = c.legacy ? get("/light/dispatch/v2?cmd=signup_verify", params)
                               : post("/api/v3/user/signup", params);
    ASSERT_EQ(data["status"], "ok") << data.dump();
    // Signing in from a second device shows that the account does not depend on the one that
    // created it.
    const Json signedIn =
        post("/api/v3/user/signin", signInParams(c.name, "first-pass", c.type, kDeviceB), kDeviceB);
    ASSERT_EQ(signedIn["status"], "ok") << signedIn.dump();
    EXPECT_EQ(signedIn["user"]["uid"], data["uid"]);
    // The same parameters again, with a code that has been used: the existing account is reported
    // before the code is looked at. Accounts made on the legacy path are found here too.
    EXPECT_EQ(post("/api/v3/user/signup", params)["reason"], "already exists");
  }
  const Json accounts = control("GET", QStringLiteral("/control/accounts"))["accounts"];
  EXPECT_EQ(accounts.size(), 5u) << "the demo account and the four new ones";
  // Accounts are listed in the order they were made, with the demo account at 0, so the phone row
  // is at 2 and the user name at 3.
  EXPECT_EQ(accounts[2]["phone"], "8613912345678");
  EXPECT_EQ(accounts[3]["name"], "new_user_2024");
  EXPECT_EQ(accounts[3]["email"], "");
}

TEST_F(Signup, CodeRequestRefusals) {
  // Three accounts for the refusals that depend on state: one inactive, one flagged as suspicious,
  // and one with neither an e-mail nor a phone to send a code to.
  accountsControl("add", Json{{"name", "sleepy_one"},
                              {"password", "x-password"},
                              {"email", "sleepy@example.com"},
                              {"active", false}});
  accountsControl("add", Json{{"name", "shady_one"},
                              {"password", "x-password"},
                              {"phone", "8613700137000"},
                              {"suspicious", true}});
  accountsControl("add", Json{{"name", "lonely_one"}, {"password", "x-password"}});
  const struct {
    const char* purpose;
    const char* name;
    const char* type;
    const char* reason;
  } cases[] = {
      {"signup", "not-an-address", "email", "invalid email"},
      {"signup", "86139abc", "phone", "invalid phone"},
      {"signup", "ab#cdef", "username", "invalid username"},
      {"signup", "12345678", "username", "invalid username"},  // would read as a phone number
      {"signup", "demo@example.com", "email", "already exists"},
      {"signup", "DEMO@example.com", "email", "already exists"},
      {"signup", "8613800138000", "phone", "already exists"},
      {"signup", "demo", "username", "already exists"},
      {"signup", "demo", "", "invalid request"},
      {"password_reset", "nobody@example.com", "email", "not found email"},
      {"password_reset", "8613000000000", "phone", "not found phone"},
      {"password_reset", "nobody_here", "username", "not found username"},
      {"password_reset", "demo@example.com", "username", "not found username"},  // kinds not mixed
      {"password_reset", "sleepy_one", "username", "not active user"},
      {"password_reset", "8613700137000", "phone", "suspicious activity"},
      {"password_reset", "lonely_one", "username", "not found contact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.purpose) + " " + c.name);
    const Json data = sendCode(c.purpose, c.name, c.type);
    EXPECT_EQ(data["status"], "fail");
    EXPECT_EQ(data["reason"], c.reason);
  }
  EXPECT_TRUE(control("GET", QStringLiteral("/control/codes"))["codes"].empty())
      << "no refused request sent a code";
}

TEST_F(Signup, CodesExpireResendAndStopAtTheSendLimit) {
  // Codes live for 300 seconds, and an account may have three sends within 60 seconds. The test
  // moves the clock itself through now, in milliseconds.
  control("POST", QStringLiteral("/control/codes"),
          Json{{"ttl_s", 300}, {"send_limit", {{"sends", 3}, {"window_s", 60}}}});
  const std::string name = "limit@example.com";
  ASSERT_EQ(sendCode("signup", name, "email")["status"], "ok");
  const std::string first = lastCode("signup", name);
  now += 10'000;
  ASSERT_EQ(sendCode("signup", name, "email", true)["status"], "ok");
  EXPECT_EQ(lastCode("signup", name), first) << "a resend sends the valid code again";
  // The third send, at 10 s after the first, fills the window. Without the resend flag it asks for
  // a new code, so the code is read again.
  ASSERT_EQ(sendCode("signup", name, "email")["status"], "ok");
  const std::string third = lastCode("signup", name);
  // Resends count against the limit like first requests, so both forms are refused.
  EXPECT_EQ(sendCode("signup", name, "email", true)["reason"], "over limit");
  EXPECT_EQ(sendCode("signup", name, "email")["reason"], "over limit");
  EXPECT_EQ(sendCode("signup", "other@example.com", "email")["status"], "ok")
      << "the limit is per account";
  // The clock is now at 60,001 ms. The send at 0 no longer counts and the two at 10,000 still do,
  // which leaves room for one.
  now += 50'001;  // the first send leaves the window
  EXPECT_EQ(sendCode("signup", name, "email", true)["status"], "ok");
  // The refused requests left the third code in place, including the one that asked for a new
  // code.
  EXPECT_EQ(lastCode("signup", name), third);

  // A code past its time is "expired code", and a resend then sends a new one.
  now += 300'000;
  const Json expired = post("/api/v3/user/signup", signUpParams(name, "pass-word", third, "email"));
  EXPECT_EQ(expired["reason"], "expired code");
  // With no valid code left to repeat, a resend works like a first request.
  ASSERT_EQ(sendCode("signup", name, "email", true)["status"], "ok");
  const std::string fresh = lastCode("signup", name);

  // Wrong codes: "invalid code"; the fifth makes the code void, even for the right one after.
  std::string wrong = fresh;
  // Changes the first digit so that the result surely differs and is still six digits: 912345
  // becomes 012345, and 123456 becomes 223456.
  wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
  // Four of these five count as wrong tries. The malformed "12a" counts, but the empty code is an
  // invalid request and does not; if it did, the code would be void before the next call.
  for (const std::string& bad : {std::string("12a"), wrong, std::string(), wrong, wrong}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(post("/api/v3/user/signup", signUpParams(name, "pass-word", bad, "email"))["reason"],
              bad.empty() ? "invalid request" : "invalid code");
  }
  // The fifth counted try. It still answers "invalid code", and only the call after it finds the
  // code void.
  EXPECT_EQ(post("/api/v3/user/signup", signUpParams(name, "pass-word", wrong, "email"))["reason"],
            "invalid code");
  EXPECT_EQ(post("/api/v3/user/signup", signUpParams(name, "pass-word", fresh, "email"))["reason"],
            "expired code");

  // A picture code is new at every send, resend or not.
  ASSERT_EQ(sendCode("signup", "picture_user", "username")["status"], "ok");
  // Four digits can repeat by chance, so the check at the end asks for two different codes among
  // the three and not for three.
  std::set<std::string> pictures{lastCode("signup", "picture_user")};
  for (int i = 0; i < 2; ++i) {
    const std::string before = lastCode("signup", "picture_user");
    ASSERT_EQ(sendCode("signup", "picture_user", "username", true)["status"], "ok");
    pictures.insert(lastCode("signup", "picture_user"));
    const Json stale =
        post("/api/v3/user/signup", signUpParams("picture_user", "pass-word", before, "username"));
    if (before != lastCode("signup", "picture_user")) {
      EXPECT_EQ(stale["reason"], "invalid code");
    }
  }
  EXPECT_GE(pictures.size(), 2u);
}

TEST_F(Signup, SignUpRefusalsLeaveNoAccount) {
  // With one sign-up per device, the first account uses up the default device, and the last row of
  // the table relies on that.
  control("POST", QStringLiteral("/control/codes"), Json{{"device_limit", 1}});
  ASSERT_EQ(sendCode("signup", "first@example.com", "email")["status"], "ok");
  Json invited = signUpParams("first@example.com", "pass-word",
                              lastCode("signup", "first@example.com"), "email");
  // A valid invitation code and the newsletter flag must not hinder a sign-up; the table below has
  // the unknown code.
  invited["invitation_code"] = "DEMOFRIEND";
  invited["newsletter"] = 1;
  ASSERT_EQ(post("/api/v3/user/signup", invited)["status"], "ok");

  ASSERT_EQ(sendCode("signup", "second@example.com", "email")["status"], "ok");
  const std::string code = lastCode("signup", "second@example.com");
  // Each row starts from valid parameters and breaks one thing. The rows about parameters use
  // kDeviceB, which has made no account, so the device limit cannot answer in their place; the
  // last row changes nothing but the device.
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    const char* device;
    const char* reason;
  } cases[] = {
      {"unknown invitation code", [](Json& p) { p["invitation_code"] = "NOBODY"; }, kDeviceB,
       "not found source"},
      {"existing account", [](Json& p) { p["name"] = "demo@example.com"; }, kDeviceB,
       "already exists"},
      {"a code of another account", [](Json& p) { p["name"] = "third@example.com"; }, kDeviceB,
       "invalid code"},
      {"no password", [](Json& p) { p["password"] = ""; }, kDeviceB, "invalid request"},
      {"a device that made its sign-ups", [](Json&) {}, kDeviceA, "over limit users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json p = signUpParams("second@example.com", "pass-word", code, "email");
    c.change(p);
    EXPECT_EQ(post("/api/v3/user/signup", p, c.device)["reason"], c.reason);
  }
  // The demo account and the first one; no refused sign-up may add to them.
  EXPECT_EQ(control("GET", QStringLiteral("/control/accounts"))["accounts"].size(), 2u);
  // The refused sign-ups left the code usable.
  EXPECT_EQ(
      post("/api/v3/user/signup", signUpParams("second@example.com", "pass-word", code, "email"),
           kDeviceB)["status"],
      "ok");
}

TEST_F(Signup, PasswordSetForEachKindLetsOnlyTheNewPasswordSignIn) {
  accountsControl(
      "add", Json{{"name", "phone_only"}, {"password", "old-pass"}, {"phone", "8613600136000"}});
  const struct {
    const char* name;
    const char* type;
    bool legacy;
    const char* contact;
    const char* contactType;
  } cases[] = {
      {"demo@example.com", "email", false, "demo@example.com", "email"},
      {"8613800138000", "phone", true, "8613800138000", "phone"},
      {"demo", "username", false, "de•••@example.com", "email"},
      {"phone_only", "username", true, "861•••000", "phone"},
  };
  // The first three rows are one account under three names, so each must find the password that
  // the row before set. This variable carries it along: after the e-mail row it is
  // "new-pass-email".
  std::string password = kDemoPassword;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = std::string(c.name) == "phone_only" ? "old-pass" : password;
    const Json own = {{"name", c.name}, {"type", c.type}, {"resend", false}};
    const Json sent = c.legacy ? get("/light/email/verifywithappchange/v2", own)
                               : post("/api/v3/send_verification/password_reset", own);
    ASSERT_EQ(sent["status"], "ok") << sent.dump();
    EXPECT_EQ(sent["contact"], c.contact);
    EXPECT_EQ(sent["contact_type"], c.contactType);
    // The kind is part of the password, so the demo account gets a different one in each of its
    // rows, and the old one can be shown to fail.
    const std::string fresh = std::string("new-pass-") + c.type;
    const Json params = {{"name", c.name},
                         {"password", fresh},
                         {"code", lastCode("password_reset", c.name)},
                         {"type", c.type}};
    const Json set = c.legacy ? get("/light/dispatch/v2?cmd=change", params)
                              : post("/api/v3/user/change", params);
    ASSERT_EQ(set["status"], "ok") << set.dump();
    EXPECT_EQ(post("/api/v3/user/signin", signInParams(c.name, old.c_str(), c.type, kDeviceB),
                   kDeviceB)["reason"],
              "invalid user or password");
    EXPECT_EQ(post("/api/v3/user/signin", signInParams(c.name, fresh.c_str(), c.type, kDeviceB),
                   kDeviceB)["status"],
              "ok");
    // A code works once: after a successful change it is invalid even with the same parameters.
    EXPECT_EQ(post("/api/v3/user/change", params)["reason"], "invalid code") << "used up";
    // phone_only has a password of its own, so its row must not overwrite the one kept for the
    // demo account.
    if (std::string(c.name) != "phone_only") password = fresh;
  }

  accountsControl(
      "add",
      Json{{"name", "sleepy_one"}, {"password", "x-password"}, {"email", "sleepy@example.com"}});
  // One valid code serves the whole table, so no row but the one with its own code can fail
  // because of the code.
  ASSERT_EQ(sendCode("password_reset", "sleepy_one", "username")["status"], "ok");
  const std::string code = lastCode("password_reset", "sleepy_one");
  // The rows that change the account come last, because the earlier ones need it active and not
  // flagged. The second row has the right name under the wrong kind, which is not found although
  // the account has an e-mail.
  const struct {
    Json params;
    Json change;
    const char* reason;
  } refusals[] = {
      {{{"name", "nobody_here"}, {"type", "username"}}, Json(), "not found username"},
      {{{"name", "sleepy_one"}, {"type", "email"}}, Json(), "not found email"},
      {{{"name", "sleepy_one"}, {"type", "username"}, {"code", "000000"}}, Json(), "invalid code"},
      {{{"name", "sleepy_one"}, {"type", "username"}},
       Json{{"suspicious", true}},
       "suspicious activity"},
      {{{"name", "sleepy_one"}, {"type", "username"}}, Json{{"active", false}}, "not active user"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.reason);
    // A null change means that the account stays as it is.
    if (r.change.is_object()) {
      Json change = r.change;
      change["account"] = "sleepy_one";
      accountsControl("change", change);
    }
    Json params = {{"password", "new-pass"}, {"code", code}};
    // The row's members win over the shared ones, which is how "000000" takes the place of the
    // valid code.
    params.update(r.params);
    EXPECT_EQ(post("/api/v3/user/change", params)["reason"], r.reason);
  }
}

TEST_F(Signup, TheRefusalControlGivesEveryTextOfTheClientsTables) {
  // The texts are compared letter for letter, so the odd spelling "already exsited" is a case of
  // its own beside "already existed". The rows without parameters show that an armed refusal
  // answers before the parameters are checked.
  const struct {
    const char* path;
    const char* reason;
    Json own;
  } cases[] = {
      {"/api/v3/send_verification/signup",
       "already exsited",
       {{"name", "a@example.com"}, {"type", "email"}}},
      {"/api/v3/send_verification/signup",
       "already existed",
       {{"name", "a@example.com"}, {"type", "email"}}},
      {"/api/v3/send_verification/signup",
       "email server timeout",
       {{"name", "a@example.com"}, {"type", "email"}}},
      {"/api/v3/send_verification/password_reset",
       "sms server timeout",
       {{"name", "8613800138000"}, {"type", "phone"}}},
      {"/api/v3/user/signup", "suspicious activity", {}},
      {"/api/v3/user/signup", "not active user", {}},
      {"/api/v3/user/signup", "over limit users", {}},
      {"/api/v3/user/change", "suspicious activity", {}},
      {"/api/v3/username/suggestion", "not connect redis", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.reason);
    // Armed for one call: the first post gets the refusal, and the same post again must get past
    // it.
    arm(c.path, c.reason, 1);
    const Json refused = post(c.path, c.own);
    EXPECT_EQ(refused, (Json{{"status", "fail"}, {"ok", "fail"}, {"reason", c.reason}}));
    // The default covers a second call that succeeds and so has no reason at all.
    EXPECT_NE(post(c.path, c.own).value("reason", std::string()), c.reason) << "one time only";
  }
  // Armed without a count, the current path and its legacy twin refuse until cleared.
  arm("/api/v3/user/signup", "already exists");
  EXPECT_EQ(post("/api/v3/user/signup", Json::object())["reason"], "already exists");
  EXPECT_EQ(get("/light/dispatch/v2?cmd=signup_verify", Json::object())["reason"],
            "already exists");
  // A null reason clears the refusal. The next call is then judged by its parameters again, and an
  // empty object is "invalid request".
  control("POST", QStringLiteral("/control/refusal"),
          Json{{"path", "/api/v3/user/signup"}, {"reason", nullptr}});
  EXPECT_EQ(post("/api/v3/user/signup", Json::object())["reason"], "invalid request");
  // Only some paths can be armed. For ping the control itself refuses, and its message has to say
  // why.
  EXPECT_NE(refusedControl(QStringLiteral("/control/refusal"),
                           Json{{"path", "/api/v3/ping"}, {"reason", "x"}})
                .find("no refusal control"),
            std::string::npos);
}

TEST_F(Signup, UserNameSuggestionsAreFreeNamesThatSignUp) {
  const Json data = post("/api/v3/username/suggestion", Json::object());
  ASSERT_EQ(data["status"], "ok");
  ASSERT_EQ(data["username_suggestions"].size(), 3u);
  std::set<std::string> seen;
  // Each name must be two lower-case words and three digits joined by underscores. Collecting them
  // in a set shows that the three differ, since a repeated name would leave it smaller.
  for (const Json& n : data["username_suggestions"]) {
    const std::string name = n;
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[a-z]+_[a-z]+_\\d{3}$")).match(q(name)).hasMatch())
        << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 3u);
  // A suggestion must hold up in practice, so one is signed up and then signs in from the other
  // device.
  const std::string picked = data["username_suggestions"][0];
  signUp(picked, "picked-pass", "username");
  EXPECT_EQ(
      post("/api/v3/user/signin", signInParams(picked.c_str(), "picked-pass", "username", kDeviceB),
           kDeviceB)["status"],
      "ok");
}

}  // namespace
}  // namespace devstacktest
