// Account maintenance from the wire side: the user names of a device with masking and the rate
// limit, account deletion on both paths, the contact change with its codes, and the password
// reset; each acts on the login token's own account only.

#include "account_areas_fixture.h"

namespace devstacktest {
namespace {

// Exercises recovery of user names, account deletion, contact changes and password resets through
// the public requests, then confirms the outcome by signing in or reading the status again.
// Neighbouring accounts are set up beside the demo one so that a change reaching the wrong account
// would be noticed. Contact changes run in two steps: a send produces a code, which is read back
// from the stack, and a confirm spends it. Limits and expiry depend on a shared clock value in
// milliseconds that the tests move by hand.
class Maintenance : public AccountAreasTest {
 protected:
  // Sends no token and no parameters: the device alone decides which names come back and whose
  // request count goes up.
  Json names(const char* device) {
    return post("/api/v3/users/contact/get", Json::object(), device);
  }
  // The password defaults to the demo account's, so a call with another account's token has to
  // pass that account's own or it is refused for the password.
  Json sendContact(const std::string& token, const char* type, const std::string& contact,
                   const char* password = kDemoPassword) {
    return post(
        "/api/v3/users/contact/verify/send",
        Json{{"type", type}, {"contact", contact}, {"password", password}, {"token", token}});
  }
  // Repeats the type, contact and password of the send, because the confirm step checks them again
  // along with the code.
  Json confirmContact(const std::string& token, const char* type, const std::string& contact,
                      const std::string& code, const char* password = kDemoPassword) {
    return post("/api/v3/users/contact/verify/confirm", Json{{"type", type},
                                                             {"contact", contact},
                                                             {"code", code},
                                                             {"password", password},
                                                             {"token", token}});
  }
};

TEST_F(Maintenance, RecoveryListsTheUserNamesOfTheDevice) {
  // The accounts differ in how they reach a device: a sign-in by name on A, a sign-in on B, an
  // address without a user name on A, and below them a sign-up on A. Only the first and the last
  // should be listed for A.
  accountsControl("add", Json{{"name", "johnson"}, {"password", "john-pass"}});
  accountsControl("add", Json{{"name", "elsewhere"}, {"password", "else-pass"}});
  accountsControl("add", Json{{"email", "mail@example.com"}, {"password", "mail-pass"}});
  signIn("johnson", "john-pass", "username", kDeviceA);
  signIn("elsewhere", "else-pass", "username", kDeviceB);
  signIn("mail@example.com", "mail-pass", "email", kDeviceA);
  signUp("john2024", "john2024-pass", "username", kDeviceA);

  // First of the requests counted for device A. The mail account signed in here too but is left
  // out, as it has no user name.
  EXPECT_EQ(names(kDeviceA), (Json{{"status", "ok"}, {"usernames", {"johnson", "john2024"}}}));
  control("POST", QStringLiteral("/control/contacts"), Json{{"masked", {"johnson"}}});
  // Second request for device A. Masking keeps the first two letters and the last one: the four
  // letters between jo and n become three dots, so the length is not given away. The name that was
  // not marked stays readable.
  EXPECT_EQ(names(kDeviceA)["usernames"], (Json{"jo•••n", "john2024"}));
  // A device nobody has used gets an empty list, not a refusal.
  EXPECT_EQ(names(kDeviceC)["usernames"], Json::array());
  // Links the accounts to the device without a sign-in. They are named in the reverse of the
  // expected order, so the answer cannot simply echo the request.
  control("POST", QStringLiteral("/control/contacts"),
          Json{{"link", {{"device", kDeviceC}, {"accounts", {"elsewhere", "demo"}}}}});
  EXPECT_EQ(names(kDeviceC)["usernames"], (Json{"demo", "elsewhere"})) << "in account order";

  // Five requests per device and minute; another device has its own count.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(names(kDeviceA)["status"], "ok") << i;
  // The two calls near the top and the three in the loop make five, so this sixth one is refused.
  EXPECT_EQ(names(kDeviceA)["reason"], "over limit");
  EXPECT_EQ(names(kDeviceB)["usernames"], Json{"elsewhere"});
  // Moves the clock by 60 seconds, which is the whole window, so device A is served again.
  now += 60'000;
  EXPECT_EQ(names(kDeviceA)["status"], "ok");
  arm("/api/v3/users/contact/get", "not connect redis", 1);
  // Device B is well below its limit, so the reason can only come from the failure set up just
  // above.
  EXPECT_EQ(names(kDeviceB)["reason"], "not connect redis");
}

// Uses two demo sessions and a neighbour on a third device, to tell apart what deletion must end
// and what it must leave alone.
TEST_F(Maintenance, DeletionRemovesOnlyTheTokensOwnAccount) {
  accountsControl("add", Json{{"name", "neighbour"}, {"password", "neighbour-pass"}});
  const std::string neighbour = signIn("neighbour", "neighbour-pass", "username", kDeviceC);
  const std::string a = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  const std::string b = signIn(kDemo, kDemoPassword, "username", kDeviceB);
  // Kept from before the deletion, because its uid is needed both for the request and for the
  // later check that it is not given out again.
  const Json demo = status(a)["user"];
  const Json neighbourUid = status(neighbour, false, kDeviceC)["user"]["uid"];

  // Another account's uid is never followed.
  EXPECT_EQ(post("/api/v3/user/delete",
                 Json{{"uid", std::to_string(neighbourUid.get<qint64>())}, {"token", a}})["reason"],
            "invalid request");
  // With an empty uid and an unknown token, the token is what gets reported.
  EXPECT_EQ(post("/api/v3/user/delete", Json{{"uid", ""}, {"token", "nope"}})["reason"],
            "invalid token");
  // The refused attempt above named this account's uid, so its session must still work.
  EXPECT_EQ(status(neighbour, false, kDeviceC)["user"]["name"], "neighbour");

  // Takes the older GET path, this time with a uid that matches the token's own account.
  const Json deleted = get("/api/app/user/delete",
                           Json{{"uid", std::to_string(demo["uid"].get<qint64>())}, {"token", a}});
  EXPECT_EQ(deleted, (Json{{"status", "ok"}}));
  EXPECT_EQ(status(a)["reason"], "invalid token");
  EXPECT_EQ(status(b, false, kDeviceB)["reason"], "invalid token") << "every device signed out";
  // Sign-in is tried by name and then by address, since each is looked up separately and both have
  // to be gone.
  EXPECT_EQ(post("/api/v3/user/signin",
                 signInParams(kDemo, kDemoPassword, "username", kDeviceA))["reason"],
            "not found username");
  EXPECT_EQ(post("/api/v3/user/signin",
                 signInParams("demo@example.com", kDemoPassword, "email", kDeviceA))["reason"],
            "not found email");
  EXPECT_EQ(status(neighbour, false, kDeviceC)["user"]["name"], "neighbour");
  const Json accounts = control("GET", QStringLiteral("/control/accounts"))["accounts"];
  // The neighbour is the only account left; the assertion guards the access to the first entry.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["name"], "neighbour");

  // The names are free again; the new account has a uid of its own.
  signUp("demo@example.com", "again-pass", "email");
  // Posted directly rather than through the helper, because the user record in the reply is needed
  // and not just the token.
  const Json again = post("/api/v3/user/signin",
                          signInParams("demo@example.com", "again-pass", "email", kDeviceA));
  ASSERT_EQ(again["status"], "ok");
  EXPECT_NE(again["user"]["uid"], demo["uid"]);
  EXPECT_EQ(again["user"]["oid"], nullptr) << "the deleted account's orders are gone";
  // The old token stays dead although an account with the same address exists again, so it cannot
  // delete the new one.
  EXPECT_EQ(post("/api/v3/user/delete", Json{{"token", a}})["reason"], "invalid token");
}

TEST_F(Maintenance, AContactChangeIsConfirmedWithTheCodeSentToTheNewContact) {
  // Gives the neighbour both an address and a phone number, so that each type has a contact that
  // is already taken.
  accountsControl("add", Json{{"name", "neighbour"},
                              {"password", "neighbour-pass"},
                              {"email", "neighbour@example.com"},
                              {"phone", "8613500135000"}});
  const std::string token = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  const std::string other = signIn("neighbour", "neighbour-pass", "username", kDeviceC);
  // Each row breaks one rule. The phone number with a plus is refused, while the same digits
  // without it are accepted further down. The demo's own address in capitals counts as taken, so
  // the comparison ignores case and does not exempt the account itself.
  const struct {
    const char* type;
    const char* contact;
    const char* password;
    const char* reason;
  } refusals[] = {
      {"email", "new@example.com", "wrong-password", "invalid password"},
      {"email", "not-an-address", kDemoPassword, "invalid email"},
      {"phone", "+8613400134000", kDemoPassword, "invalid phone"},
      {"email", "neighbour@example.com", kDemoPassword, "already exists"},
      {"phone", "8613500135000", kDemoPassword, "already exists"},
      {"email", "DEMO@example.com", kDemoPassword, "already exists"},
      {"post", "new@example.com", kDemoPassword, "invalid request"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.type) + " " + r.contact);
    EXPECT_EQ(sendContact(token, r.type, r.contact, r.password)["reason"], r.reason);
    // No code has been sent for these contacts, yet the reason is the same as for the send and not
    // a bad code. The confirm step therefore checks the request before it looks at the code.
    EXPECT_EQ(confirmContact(token, r.type, r.contact, "123456", r.password)["reason"], r.reason);
  }
  EXPECT_EQ(sendContact("nope", "email", "new@example.com")["reason"], "invalid token");

  // The type doubles as the name of the field in the user record, which the status check below
  // relies on.
  const struct {
    const char* type;
    const char* contact;
    const char* signInType;
  } changes[] = {{"email", "new@example.com", "email"}, {"phone", "8613400134000", "phone"}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(sendContact(token, c.type, c.contact), (Json{{"status", "ok"}}));
    // Read after the send, which creates the code; the wrong tries below need a real one to be
    // waiting.
    const std::string code = lastCode("contact", c.contact);
    ASSERT_EQ(code.size(), 6u);
    // The code is for this account and this contact only.
    EXPECT_EQ(confirmContact(other, c.type, c.contact, code, "neighbour-pass")["reason"],
              "invalid code");
    // Text that is not six digits is turned down as a wrong code. Neither this nor the other
    // account's try uses the code up, as the next line still succeeds with it.
    EXPECT_EQ(confirmContact(token, c.type, c.contact, "0x1F")["reason"], "invalid code");
    EXPECT_EQ(confirmContact(token, c.type, c.contact, code), (Json{{"status", "ok"}}));
    // The same token is used before and after, so changing a contact does not end the session.
    EXPECT_EQ(status(token)["user"][c.type], c.contact);
    EXPECT_EQ(
        post("/api/v3/user/signin", signInParams(c.contact, kDemoPassword, c.signInType, kDeviceB),
             kDeviceB)["status"],
        "ok");
  }
  // The old address no longer leads to the account once the new one is confirmed.
  EXPECT_EQ(post("/api/v3/user/signin",
                 signInParams("demo@example.com", kDemoPassword, "email", kDeviceB))["reason"],
            "not found email");
  EXPECT_EQ(status(other, false, kDeviceC)["user"]["email"], "neighbour@example.com");

  // An account made with its address alone signs in by the new address.
  signUp("only@example.com", "only-pass", "email");
  const std::string only = signIn("only@example.com", "only-pass", "email", kDeviceB);
  sendContact(only, "email", "moved@example.com", "only-pass");
  // The code is fetched in a separate statement after the send, so it exists by the time it is
  // looked up.
  confirmContact(only, "email", "moved@example.com", lastCode("contact", "moved@example.com"),
                 "only-pass");
  // This account took its name from its address, so the name has to follow the change.
  EXPECT_EQ(status(only, false, kDeviceB)["user"]["name"], "moved@example.com");
  EXPECT_EQ(signIn("moved@example.com", "only-pass", "email", kDeviceB).size(), 64u);

  // Sends are limited like every code; an old code expires.
  control("POST", QStringLiteral("/control/codes"),
          Json{{"ttl_s", 60}, {"send_limit", {{"sends", 2}, {"window_s", 600}}}});
  // The control above allows two sends in 600 seconds, so these two pass and the third is refused.
  EXPECT_EQ(sendContact(token, "email", "later@example.com")["status"], "ok");
  EXPECT_EQ(sendContact(token, "email", "later@example.com")["status"], "ok");
  EXPECT_EQ(sendContact(token, "email", "later@example.com")["reason"], "over limit");
  // Adds exactly the 60 second lifetime set above: a code counts as expired as soon as its age
  // reaches the limit, not just after it.
  now += 60'000;
  // The code itself is the right one for this contact, so its age is the only thing left to
  // refuse.
  EXPECT_EQ(confirmContact(token, "email", "later@example.com",
                           lastCode("contact", "later@example.com"))["reason"],
            "expired code");
}

TEST_F(Maintenance, PasswordResetChangesTheTokensOwnPassword) {
  accountsControl("add", Json{{"name", "neighbour"}, {"password", "neighbour-pass"}});
  const std::string token = signIn(kDemo, kDemoPassword, "username", kDeviceA);
  // The rows are an empty text, 5 characters, 33 characters and the password already in use. The
  // last is well formed and gets a different reason, so the current password is compared as well.
  const struct {
    const char* password;
    const char* reason;
  } refusals[] = {{"", "invalid password"},
                  {"short", "invalid password"},
                  {"a-password-of-thirty-three-chars!", "invalid password"},
                  {kDemoPassword, "already exists"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.password);
    EXPECT_EQ(post("/api/v3/users/password/reset",
                   Json{{"new_password", r.password}, {"token", token}})["reason"],
              r.reason);
  }
  // The new password is acceptable here, which leaves the token as the only cause of the refusal.
  EXPECT_EQ(post("/api/v3/users/password/reset",
                 Json{{"new_password", "new-password"}, {"token", "nope"}})["reason"],
            "invalid token");
  // The blanks at both ends are sent on purpose, and the sign-in below repeats them exactly.
  EXPECT_EQ(post("/api/v3/users/password/reset",
                 Json{{"new_password", " new password "}, {"token", token}}),
            (Json{{"status", "ok"}}));
  // The old password must stop working as well; a reset that merely added a second one would pass
  // the next check but not this.
  EXPECT_EQ(post("/api/v3/user/signin",
                 signInParams(kDemo, kDemoPassword, "username", kDeviceB))["reason"],
            "invalid user or password");
  EXPECT_EQ(signIn(kDemo, " new password ", "username", kDeviceB).size(), 64u)
      << "blanks are part of the password";
  // The neighbour still signs in with its own password, so the reset went by the token and touched
  // no other account.
  EXPECT_EQ(signIn("neighbour", "neighbour-pass", "username", kDeviceC).size(), 64u);
}

}  // namespace
}  // namespace devstacktest
