// Account maintenance against the development backend: the user names of this device, the
// deletion of the account and what it leaves on this device, the contact change in two steps
// and the password change behind the account-password check.

#include "qr_maintenance_world.h"

#include "app/account/account_maintenance.h"
#include "app/backend/host_state.h"
#include "app/core/secure_store.h"

#include <gtest/gtest.h>

namespace accounttest {
namespace {

// Adds the steps the maintenance tests share: reading a stored key, building a contact change and
// fetching the code the backend issued last. The tests tell a local refusal from one of the
// backend by counting the requests after a noted sequence number.
class MaintenanceTest : public QrMaintenanceWorld {
 protected:
  std::optional<QString> secure(const char* key) {
    return await(app::secureStoreRead(QString::fromLatin1(key)));
  }
  // The confirmation is the address typed a second time and belongs to the code request; the
  // second step leaves it out and carries the code instead.
  app::ContactChange change(const char* type, const QString& contact, const char* password,
                            std::optional<QString> confirmation = std::nullopt,
                            const QString& code = {}) {
    return app::ContactChange{QString::fromLatin1(type), contact, QString::fromLatin1(password),
                              std::move(confirmation), code};
  }
  QString lastContactCode() {
    // No code sent yet gives a null entry and thus an empty text, so the caller checks for that
    // before using it.
    const auto* entry =
        stack->state().accountAreas.codes.last(QStringLiteral("contact"), QString());
    return entry ? entry->code : QString();
  }
};

TEST_F(MaintenanceTest, TheNamesOfThisDeviceComeInTheServersOrderAndARefusalFails) {
  useDevice(kDeviceA);
  accountsControl("add", Json{{"name", "jonathan"}, {"password", "secret1"}});
  accountsControl("add", Json{{"name", "john2024"}, {"password", "secret1"}});
  stack->state().accountAreas.maskedNames = {QStringLiteral("jonathan")};
  auto& linked = stack->state().accountAreas.accountsByDevice[QString::fromLatin1(kDeviceA)];
  // Linked in the opposite order to the expected result. Sorting the shown names would not give it
  // either, since "h" sorts before the masking dot, so the list must be passed on as the server
  // sent it.
  for (const char* name : {"john2024", "jonathan"})
    linked << stack->state().accounts.findLogin(QString::fromLatin1(name), {})->uid;
  const QStringList names = await(app::loadRecoverableUsernames(*state));
  EXPECT_EQ(names, (QStringList{QString::fromUtf8("jo•••n"), QStringLiteral("john2024")}));
  stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/users/contact/get"),
                                              {QStringLiteral("over limit"), 1});
  EXPECT_EQ(failureOf(app::loadRecoverableUsernames(*state)), QStringLiteral("over limit"));
}

TEST_F(MaintenanceTest, ADeletedAccountLeavesNothingOnThisDeviceWhateverTheHostState) {
  // Deletion must end the same way without a resolved host. Each round needs its own account,
  // since the first is gone by the second.
  for (const bool hostResolved : {true, false}) {
    SCOPED_TRACE(hostResolved ? "host resolved" : "no host");
    const std::string name = hostResolved ? "gone1" : "gone2";
    accountsControl("add", Json{{"name", name}, {"password", "secret1"}, {"roles", "admin"}});
    signInDemo(name.c_str(), "secret1");
    await(app::secureStoreWrite(QStringLiteral("lastOid"), QStringLiteral("42")));
    tunnel->storeTunnelUp(true);
    // The counter runs on over both rounds and may already have moved at sign-in, so only its
    // increase by one is checked.
    const int cleared = chat->cleared;
    app::service<app::HostState>().domainsResolved = hostResolved;
    awaitDone(app::deleteAccount(*state));
    app::service<app::HostState>().domainsResolved = true;
    EXPECT_FALSE(state->currentUser());
    EXPECT_TRUE(state->rememberedRoles().isEmpty()) << "not even an administrator's roles stay";
    for (const char* key : {"user", "username", "password", "lastOid"})
      EXPECT_FALSE(secure(key)) << key;
    EXPECT_FALSE(tunnel->tunnelUp());
    EXPECT_EQ(chat->cleared, cleared + 1);
    // account() gives a null value for a name the backend no longer lists; an entry that remains
    // must be flagged as deleted.
    EXPECT_TRUE(account(name).is_null() || account(name).value("deleted", false))
        << "the server forgot the account";
  }
}

TEST_F(MaintenanceTest, OnlyTheServersOkDeletesAndTheLegacyPathServesApiModeOne) {
  signInDemo();
  stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/user/delete"),
                                              {QStringLiteral("try later"), 1});
  // A refusal ends the deletion before anything local is cleared, so the user can try again while
  // still signed in.
  EXPECT_EQ(failureOfDone(app::deleteAccount(*state)), QStringLiteral("try later"));
  EXPECT_TRUE(state->isSignedIn()) << "nothing on this device changed";
  EXPECT_TRUE(secure("user"));

  app::service<app::RemoteConfig>().apiVersion = QStringLiteral("1");
  // The API mode is worked out from the version by this call, so it has to follow the setting.
  app::service<app::HostState>().recomputeApiMode();
  // Counts from here, so that the refused attempt above is left out of the second check.
  const qint64 since = lastSeq();
  awaitDone(app::deleteAccount(*state));
  EXPECT_EQ(countRequests("/api/app/user/delete", since), 1);
  EXPECT_EQ(countRequests("/api/v3/user/delete", since), 0);
  EXPECT_FALSE(state->currentUser());
}

TEST_F(MaintenanceTest, TheConfirmationWordFollowsTheLanguageAndIgnoresCaseAndBlanks) {
  const QString word = tr("confirm_delete_account");
  // Case and blanks at the ends are ignored, but a blank inside the word is not: were the word
  // DELETE, " delete " would match and "DE LETE" would not.
  const struct {
    QString typed;
    bool matches;
  } cases[] = {{word, true},
               {word.toLower(), true},
               {QStringLiteral("  ") + word + QStringLiteral(" \t"), true},
               {word.left(2) + QLatin1Char(' ') + word.mid(2), false},
               {word.left(word.size() - 1), false},
               {QString(), false}};
  for (const auto& c : cases)
    EXPECT_EQ(app::deletionConfirmationMatches(c.typed), c.matches) << c.typed.toStdString();
  app::service<app::LocaleModel>().setLanguage(QStringLiteral("zh_hans"));
  EXPECT_TRUE(app::deletionConfirmationMatches(tr("confirm_delete_account")));
  EXPECT_FALSE(app::deletionConfirmationMatches(word)) << "the English word no longer counts";
  // The language belongs to a shared service, so it is put back for whatever runs next in this
  // process.
  app::service<app::LocaleModel>().setLanguage(QStringLiteral("en"));
}

TEST_F(MaintenanceTest, AContactCodeRequestRefusesBadInputBeforeAnythingIsSent) {
  signInDemo();
  const QString current = state->currentUser()->email.value_or(QString());
  const struct {
    app::ContactChange change;
    QString text;
  } cases[] = {
      {change("email", QString(), "pw"),
       trFirst({"email_update_code_required_fields", "update_code_required_fields"})},
      {change("email", QStringLiteral("a@b.cd"), ""),
       trFirst({"email_update_code_required_fields", "update_code_required_fields"})},
      {change("email", QStringLiteral("not-an-address"), "pw", QStringLiteral("not-an-address")),
       tr("email_invalid")},
      {change("email", QStringLiteral("new@example.com"), "pw", QStringLiteral("neW@example.com")),
       tr("email_mismatch")},
      {change("email", QStringLiteral("a@b.c"), "pw", QStringLiteral("a@b.c")),
       trFirst({"email_invalid_length", "account_invalid_length"})},
      {change("email", QStringLiteral("abcdefghijklmnopqrstuvwx@exam.com"), "pw",
              QStringLiteral("abcdefghijklmnopqrstuvwx@exam.com")),
       trFirst({"email_invalid_length", "account_invalid_length"})},
      {change("email", current, "pw", current), tr("email_new_same_msg")},
      {change("phone", QStringLiteral("12345"), "pw"),
       trFirst({"phone_invalid_length", "account_invalid_length"})},
  };
  const qint64 since = lastSeq();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.contact.toStdString());
    EXPECT_EQ(failureOfDone(app::sendContactCode(*state, c.change)), c.text);
  }
  EXPECT_EQ(countRequests("/api/v3/users/contact/verify/send", since), 0);
}

TEST_F(MaintenanceTest, ServerRefusalsOfTheCodeRequestReadAsTheirTexts) {
  signInDemo();
  // The first and last reasons have no text of their own and come through unchanged. The others
  // are matched by their exact wording, so "already exsited" has to stay as it is spelled here.
  const struct {
    const char* reason;
    QString text;
  } cases[] = {
      {"over limit", QStringLiteral("over limit")},
      {"timeout", trFirst({"email_verification_server_timeout", "verification_server_timeout"})},
      {"already exsited", trFirst({"email_exist", "account_exist"})},
      {"invalid password", tr("password_invalid")},
      {"something else", QStringLiteral("something else")},
  };
  for (const auto& c : cases) {
    stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/users/contact/verify/send"),
                                                {QString::fromLatin1(c.reason), 1});
    EXPECT_EQ(failureOfDone(app::sendContactCode(
                  *state, change("email", QStringLiteral("new@example.com"), kDemoPassword,
                                 QStringLiteral("new@example.com")))),
              c.text)
        << c.reason;
  }
}

TEST_F(MaintenanceTest, AConfirmedEmailChangeIsTheNewRecordAndTheCodeIsCheckedFirst) {
  signInDemo();
  const QString address = QStringLiteral("changed@example.com");
  awaitDone(app::sendContactCode(*state, change("email", address, kDemoPassword, address)));
  const QString code = lastContactCode();
  ASSERT_FALSE(code.isEmpty());
  const qint64 since = lastSeq();
  for (const char* bad : {"12a4", "", "1 2"}) {
    // An empty code counts as a missing field, the other two as malformed: "12a4" holds a letter
    // and "1 2" a blank.
    const QString expected =
        QString::fromLatin1(bad).isEmpty()
            ? trFirst({"email_update_required_fields", "update_required_fields"})
            : tr("verification_code_invalid");
    EXPECT_EQ(failureOf(app::confirmContactChange(
                  *state,
                  change("email", address, kDemoPassword, std::nullopt, QString::fromLatin1(bad)))),
              expected)
        << bad;
  }
  EXPECT_EQ(countRequests("/api/v3/users/contact/verify/confirm", since), 0);
  // The local check asks for an integer as a number parser reads it, not for plain digits, so a
  // hexadecimal prefix and a sign pass.
  EXPECT_TRUE(app::isWholeNumberCode(QStringLiteral("0x1F")));
  EXPECT_TRUE(app::isWholeNumberCode(QStringLiteral("-12")));
  // While a status request runs the confirmation fails at once, retryably, and sends nothing.
  api->setInFlight(QStringLiteral("user_status"), true);
  EXPECT_EQ(failureOf(app::confirmContactChange(
                *state, change("email", address, kDemoPassword, std::nullopt, code))),
            tr("account_request_busy"));
  api->setInFlight(QStringLiteral("user_status"), false);
  const app::UserRecord record = await(app::confirmContactChange(
      *state, change("email", address, kDemoPassword, std::nullopt, code)));
  EXPECT_EQ(record.email, address);
  EXPECT_EQ(state->currentUser()->email, address);
  EXPECT_EQ(lastParams("/api/v3/users/contact/verify/confirm")["code"], code.toStdString());
  EXPECT_FALSE(app::userStatusInFlight());
}

TEST_F(MaintenanceTest, APasswordChangeNeedsTheCurrentPasswordAndTheNewOneSignsIn) {
  signInDemo();
  // The saved sign-in password is what the account-password check compares with.
  await(app::secureStoreWrite(QStringLiteral("password"), QString::fromLatin1(kDemoPassword)));
  const qint64 since = lastSeq();
  // The first three rows give the right current password, so the new one is what gets refused:
  // empty, 33 characters, 5 characters. The last has a valid new password and fails on the current
  // one.
  const struct {
    const char* current;
    QString next;
    QString text;
  } refused[] = {
      {kDemoPassword, QString(),
       trFirst({"pass_update_required_fields", "update_required_fields"})},
      {kDemoPassword, QString(33, QLatin1Char('x')), tr("pass_invalid_length")},
      {kDemoPassword, QStringLiteral("12345"), tr("pass_invalid_length")},
      {"wrong-password", QStringLiteral("fresh-pass"), tr("password_invalid")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.next.toStdString());
    EXPECT_EQ(failureOfDone(app::changePassword(*state, QString::fromLatin1(c.current), c.next)),
              c.text);
  }
  EXPECT_EQ(countRequests("/api/v3/users/password/reset", since), 0) << "nothing was sent";
  EXPECT_EQ(failureOfDone(app::changePassword(*state, QString::fromLatin1(kDemoPassword),
                                              QString::fromLatin1(kDemoPassword))),
            tr("pass_new_same_msg"));
  // Blanks count and are sent.
  const QString fresh = QStringLiteral(" fresh-pass ");
  awaitDone(app::changePassword(*state, QString::fromLatin1(kDemoPassword), fresh));
  // The backend's record hides the password, so this only shows that one was sent; the sign-in
  // below proves its value.
  EXPECT_EQ(lastParams("/api/v3/users/password/reset")["new_password"], "(hidden)");
  // Signed out first, or the last check would hold from the earlier session.
  awaitDone(state->signOut(app::SignOutOptions{true}));
  await(app::signInWithPassword(*state, fresh, std::nullopt, QString::fromLatin1(kDemo)));
  EXPECT_TRUE(state->isSignedIn()) << "the new password signs in";
}

}  // namespace
}  // namespace accounttest
