// The sign-up and password-set requests and operations against the development backend: the
// checks before sending, what is sent, the refusal tables, the picture codes and the busy rule.

#include "account_world.h"

#include "app/account/account_operations.h"
#include "app/account/sign_in_requests.h"
#include "app/account/signup_requests.h"
#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/shell/state_providers.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace accounttest {
namespace {

class SignUpTest : public AccountWorld {
 protected:
  // The account centre is registered after the base set-up and before appUserModel is asked for
  // the model. Waiting for ready() keeps the model's own start-up from overlapping with a test's
  // requests.
  void SetUp() override {
    AccountWorld::SetUp();
    app::registerAccountCentre(app::ServiceLocator::instance());
    state = &app::appUserModel();
    awaitDone(state->ready());
  }

  // Without a kind, the request works it out from the typed text; the page decides whether a
  // sign-up or a password-reset code is asked for.
  QCoro::Task<Json> codeFor(QString account, std::optional<QString> kind, QString page,
                            bool resend = false) {
    app::VerificationCodeRequest r;
    r.account = std::move(account);
    r.kind = std::move(kind);
    r.page = std::move(page);
    r.resend = resend;
    return app::requestVerificationCode(*api, std::move(r));
  }
  // The last code the backend sent for a purpose ("signup", "password_reset").
  QString lastCode(const char* purpose) {
    const auto* entry =
        stack->state().accountAreas.codes.last(QString::fromLatin1(purpose), QString());
    // With no code sent yet the result is empty, so a test should check it before using it;
    // otherwise the sign-up fails later for a less obvious reason.
    return entry ? entry->code : QString();
  }
  // Writes a refusal straight into the backend's state, keyed by request path. Here each refusal
  // is armed just before the one request it is meant for.
  void arm(const char* path, const char* reason, int times = 1) {
    stack->state().accountAreas.refusals.insert(QString::fromLatin1(path),
                                                {QString::fromLatin1(reason), times});
  }
  // Fills in only the fields that a sign-up must have; newsletter and referral keep their
  // defaults. The default password passes the length check, so a test can make one other field
  // fail on its own.
  app::SignUpRequest signUpOf(const QString& kind, const QString& account, const QString& code,
                              const QString& password = QStringLiteral("secret-123")) {
    app::SignUpRequest r;
    r.kind = kind;
    r.account = account;
    r.code = code;
    r.password = password;
    return r;
  }
  // Any failure counts as false, whatever its cause. Where the reason matters, use failureOf
  // instead, and pair an expected false with an expected true, as the password test does.
  bool signsIn(const QString& account, const QString& password) {
    app::SignInRequest r;
    r.account = account;
    r.password = password;
    try {
      await(app::requestSignIn(*api, r));
      return true;
    } catch (...) {
      return false;
    }
  }

  // Points to the model that appUserModel returns by reference; it is not owned here and is set
  // anew for each test.
  app::AppUserModel* state = nullptr;
};

QStringList L(std::initializer_list<const char*> keys) {
  QStringList out;
  for (const char* k : keys) out << QString::fromLatin1(k);
  return out;
}

// The kind is always e-mail here, so the lists vary only with reason and page. Keys run from page
// to kind to neutral: "register_account_exist", "email_exist", "account_exist".
TEST_F(SignUpTest, CodeRequestRefusalTable) {
  struct Case {
    // The reason is matched as the backend words it. "already exsited" is one of the accepted
    // spellings and has its own row beside "already existed", so correcting it would lose a case.
    const char* reason;
    const char* page;
    QStringList keys;
  } cases[] = {
      {"already exsited", "register",
       L({"register_account_exist", "email_exist", "account_exist"})},
      {"already existed", "register",
       L({"register_account_exist", "email_exist", "account_exist"})},
      {"already exists", "pass_set", L({"pass_set_account_exist", "email_exist", "account_exist"})},
      {"not found phone", "pass_set",
       L({"pass_set_account_not_found", "email_not_found", "account_not_found"})},
      {"not found contact", "pass_set",
       L({"pass_set_account_contact_not_found", "email_contact_not_found",
          "account_contact_not_found"})},
      {"invalid email", "register",
       L({"register_account_not_accepted", "email_not_accepted", "account_not_accepted"})},
      {"suspicious activity", "register",
       L({"register_account_suspicious_activity", "email_suspicious_activity",
          "account_suspicious_activity", "register_account_not_accepted", "email_not_accepted",
          "account_not_accepted"})},
      {"not active user", "register",
       L({"register_account_inactive", "email_inactive", "account_inactive",
          "register_account_not_accepted", "email_not_accepted", "account_not_accepted"})},
      {"sms server timeout", "register",
       L({"register_verification_server_timeout", "email_verification_server_timeout",
          "verification_server_timeout"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(app::verificationRefusalKeys(QString::fromLatin1(c.reason),
                                           QString::fromLatin1(c.page), QStringLiteral("email")),
              c.keys);
  }
  // No rule means an empty optional rather than an empty list, which is what lets the raw text
  // through further down.
  EXPECT_FALSE(app::verificationRefusalKeys(QStringLiteral("over limit"), "register", "email"));

  // Through the wire: an armed refusal becomes its translated list; an unknown one stays as it
  // came (this is how "over limit" reaches the pages).
  arm("/api/v3/send_verification/signup", "already exsited");
  // The page "register" uses the signup path armed above; "pass_set" would go to password_reset
  // and miss the refusal.
  EXPECT_EQ(failureOf(codeFor(QStringLiteral("newcomer@example.com"), QStringLiteral("email"),
                              QStringLiteral("register"))),
            trFirst(L({"register_account_exist", "email_exist", "account_exist"})));
  arm("/api/v3/send_verification/signup", "over limit");
  EXPECT_EQ(failureOf(codeFor(QStringLiteral("newcomer@example.com"), QStringLiteral("email"),
                              QStringLiteral("register"))),
            QStringLiteral("over limit"));
}

TEST_F(SignUpTest, SignUpAndPasswordSetRefusalTables) {
  struct Case {
    const char* reason;
    // Unset means that the table has no rule for the reason. The two tables differ in this:
    // "expired code" has a key for sign-up but none for a password set.
    std::optional<QStringList> keys;
  };
  // The lists build on each other: an inactive account gets its own three keys followed by the
  // three "exist" keys, and a suspicious one puts three more in front of those six, which makes
  // nine.
  const Case signUp[] = {
      {"not found source", L({"referral_code_invalid"})},
      {"invalid code", L({"verification_code_invalid"})},
      {"expired code", L({"verification_code_expired"})},
      {"over limit users", L({"device_registration_limit_reached"})},
      {"already exsited", L({"register_account_exist", "phone_exist", "account_exist"})},
      {"already existed", L({"register_account_exist", "phone_exist", "account_exist"})},
      {"already exists", L({"register_account_exist", "phone_exist", "account_exist"})},
      {"not active user", L({"register_account_inactive", "phone_inactive", "account_inactive",
                             "register_account_exist", "phone_exist", "account_exist"})},
      {"suspicious activity",
       L({"register_account_suspicious_activity", "phone_suspicious_activity",
          "account_suspicious_activity", "register_account_inactive", "phone_inactive",
          "account_inactive", "register_account_exist", "phone_exist", "account_exist"})},
      {"something new", std::nullopt},
  };
  for (const Case& c : signUp) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(app::signUpRefusalKeys(QString::fromLatin1(c.reason), QStringLiteral("phone")),
              c.keys);
  }
  // Unlike in the sign-up table, a suspicious account does not pass through the inactive keys: its
  // three keys are followed directly by the three "not found" keys, six in all.
  const Case passSet[] = {
      {"invalid code", L({"verification_code_invalid"})},
      {"not found username",
       L({"pass_set_account_not_found", "username_not_found", "account_not_found"})},
      {"not active user",
       L({"pass_set_account_inactive", "username_inactive", "account_inactive",
          "pass_set_account_not_found", "username_not_found", "account_not_found"})},
      {"suspicious activity",
       L({"pass_set_account_suspicious_activity", "username_suspicious_activity",
          "account_suspicious_activity", "pass_set_account_not_found", "username_not_found",
          "account_not_found"})},
      {"expired code", std::nullopt},
  };
  for (const Case& c : passSet) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(
        app::passwordSetRefusalKeys(QString::fromLatin1(c.reason), QStringLiteral("username")),
        c.keys);
  }
  EXPECT_EQ(app::signUpRefusalKeys("suspicious activity", "phone")->size(), 9);
  EXPECT_EQ(app::passwordSetRefusalKeys("suspicious activity", "phone")->size(), 6);

  // Through the wire, a refusal the table does not name is shown as it was sent.
  arm("/api/v3/user/signup", "quota exhausted");
  // Code and password must pass the local checks, or the request would fail before it reached the
  // armed refusal.
  EXPECT_EQ(
      failureOf(app::requestSignUp(*api, signUpOf("email", "newcomer@example.com", "123456"))),
      QStringLiteral("quota exhausted"));
  arm("/api/v3/user/change", "suspicious activity");
  // The arguments are code, password and account, all plain texts, so their order needs care. No
  // kind is passed: the address itself makes it "email", as the expected keys show.
  EXPECT_EQ(failureOf(app::requestPasswordSet(*api, "123456", "secret-123", "demo@example.com")),
            trFirst(*app::passwordSetRefusalKeys("suspicious activity", "email")));
}

TEST_F(SignUpTest, InputChecksFailBeforeAnythingIsSent) {
  // Read before any case runs, so the comparison at the end covers every call in the test.
  const qint64 before = lastSeq();
  // One text is too short and one too long, for names and passwords alike.
  const QString five = QStringLiteral("abcde"), thirtyThree = QString(33, QLatin1Char('a'));
  struct Case {
    const char* what;
    // A function rather than a finished task, because a QCoro task starts running as soon as it is
    // created. Held as tasks, all cases would start while the table is built, outside their trace.
    std::function<QCoro::Task<Json>()> run;
    QString message;
  };
  // Builds the same page, kind and neutral order as the refusal tables, but returns the translated
  // text instead of the keys.
  auto lengthKeys = [&](const char* page, const char* kind) {
    return trFirst({QString::fromLatin1(page) + "_account_invalid_length",
                    QString::fromLatin1(kind) + "_invalid_length", "account_invalid_length"});
  };
  // A text with no kind given counts as a user name, even when empty, and an empty one is reported
  // as invalid rather than too short. A stated kind is kept: "abcdef" as e-mail fails as an
  // address and is not reread as a user name.
  const Case codeCases[] = {
      {"5 characters", [&] { return codeFor(five, QStringLiteral("username"), "register"); },
       lengthKeys("register", "username")},
      {"33 characters", [&] { return codeFor(thirtyThree, std::nullopt, "pass_set"); },
       lengthKeys("pass_set", "username")},
      {"no e-mail address", [&] { return codeFor("abcdef", QStringLiteral("email"), "register"); },
       trFirst({"register_account_invalid", "email_invalid", "account_invalid"})},
      {"empty", [&] { return codeFor(QString(), std::nullopt, "register"); },
       trFirst({"register_account_invalid", "username_invalid", "account_invalid"})},
      {"#&;", [&] { return codeFor("bad#name", QStringLiteral("username"), "register"); },
       tr("invalid_character")},
  };
  for (const Case& c : codeCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf(c.run()), c.message);
  }
  // Each request breaks one rule and is otherwise valid, so the text shows which check fired. A
  // code of "12a" is invalid, whereas an empty code counts as a missing field and gets the
  // required-fields text.
  struct SignUpCase {
    const char* what;
    app::SignUpRequest request;
    QString message;
  } signUpCases[] = {
      {"name of 5", signUpOf("username", five, "123456"), lengthKeys("register", "username")},
      {"name of 33", signUpOf("username", thirtyThree, "123456"),
       lengthKeys("register", "username")},
      {"password of 5", signUpOf("username", "newcomer", "123456", "12345"),
       tr("pass_invalid_length")},
      {"password of 33", signUpOf("username", "newcomer", "123456", thirtyThree),
       tr("pass_invalid_length")},
      {"code 12a", signUpOf("username", "newcomer", "12a"), tr("verification_code_invalid")},
      {"no code", signUpOf("username", "newcomer", ""),
       trFirst({"username_register_required_fields", "register_required_fields"})},
      {"invalid referral",
       [&] {
         // signUpOf has no parameter for the referral, so it is added afterwards in a lambda that
         // is called on the spot.
         auto r = signUpOf("username", "newcomer", "123456");
         r.invitationCode = "a;b";
         return r;
       }(),
       tr("invalid_character")},
  };
  for (const SignUpCase& c : signUpCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf(app::requestSignUp(*api, c.request)), c.message);
  }
  EXPECT_EQ(failureOf(app::requestPasswordSet(*api, "123456", "12345", "demo@example.com")),
            tr("pass_invalid_length"));
  EXPECT_EQ(failureOf(app::requestPasswordSet(*api, "12a", "secret-123", "demo@example.com")),
            tr("verification_code_invalid"));
  // The kind comes from the text here too: five plain letters are a user name, so the length keys
  // are those for "username".
  EXPECT_EQ(failureOf(app::requestPasswordSet(*api, "123456", "secret-123", five)),
            trFirst({"pass_set_account_invalid_length", "username_invalid_length",
                     "account_invalid_length"}));
  EXPECT_EQ(lastSeq(), before) << "nothing reached the backend";
}

TEST_F(SignUpTest, WhatTheRequestsSend) {
  // A phone typed with "+86" and blanks: canonical in "pass_set", as typed in "register".
  const QString typed = QStringLiteral("+86 139 0013 9000");
  // The outcome is ignored because the backend logs the parameters even of a request it refuses.
  try {
    await(codeFor(typed, std::nullopt, "pass_set"));
  } catch (...) {
    // No such account: only the parameters matter here.
  }
  Json sent = lastParams("/api/v3/send_verification/password_reset");
  EXPECT_EQ(sent["name"], "8613900139000");
  EXPECT_EQ(sent["type"], "phone");
  // The typed text is sent along only because the name was changed; in the "register" request
  // below both are the same and the field is left out.
  EXPECT_EQ(sent["original_username"], typed.toStdString());
  EXPECT_EQ(sent["resend"], false);
  try {
    await(codeFor(typed, std::nullopt, "register", true));
  } catch (...) {
  }
  sent = lastParams("/api/v3/send_verification/signup");
  EXPECT_EQ(sent["name"], typed.toStdString());
  EXPECT_FALSE(sent.contains("original_username"));
  EXPECT_EQ(sent["resend"], true);

  // Sign-up without referral or newsletter, with a 250-character install source.
  app::service<app::AppConfigService>().setSource(QString(250, QLatin1Char('s')));
  // Has to come before the sign-up, which needs the code that the backend stores for this request.
  await(codeFor("newcomer@example.com", QStringLiteral("email"), "register"));
  app::SignUpRequest r = signUpOf("email", "newcomer@example.com", lastCode("signup"));
  const app::UserRecord record = await(app::requestSignUp(*api, r));
  EXPECT_FALSE(record.token.isEmpty());
  sent = lastParams("/api/v3/user/signup");
  // Optional values that were not given are left out of the request, not sent as empty or zero.
  EXPECT_FALSE(sent.contains("invitation_code"));
  EXPECT_FALSE(sent.contains("newsletter"));
  // The install source is cut, not refused: of 250 characters the first 200 are sent.
  EXPECT_EQ(sent["src"], std::string(200, 's'));
  EXPECT_EQ(sent["signupChannel"], app::service<app::AppConfigService>().channel().toStdString());
  EXPECT_EQ(sent["type"], "email");
  EXPECT_EQ(sent["device_name"], app::deviceFacts().name.toStdString());
  EXPECT_TRUE(sent.contains("country_code"));
  EXPECT_TRUE(sent.contains("ip"));
}

// Runs in two halves that depend on each other: the accounts signed up in the first loop, with
// "first-pass", are the ones whose password the second loop replaces.
TEST_F(SignUpTest, EachKindSignsUpAndSetsAPasswordAfterWhichOnlyTheNewOneSignsIn) {
  struct Case {
    // The phone is signed up as 8613912345678 but signs in as "139 1234 5678", which shows that
    // both forms lead to one account.
    QString kind, account, signInAs;
  } cases[] = {
      {"email", "fresh@example.com", "fresh@example.com"},
      {"phone", "8613912345678", "139 1234 5678"},
      {"username", "fresh.user", "fresh.user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.toStdString());
    // The page is left at its default, which asks for a sign-up code, as the lookup under "signup"
    // below confirms.
    const Json data = await(app::sendVerificationCode(*state, [&] {
      app::VerificationCodeRequest r;
      r.kind = c.kind;
      r.account = c.account;
      return r;
    }()));
    const QString code = lastCode("signup");
    ASSERT_FALSE(code.isEmpty());
    // A user name has no address or phone to send a code to, so the reply carries it as a picture.
    // sendVerificationCode also files that picture in CaptchaImages under the account.
    if (c.kind == "username") {
      EXPECT_TRUE(data.contains("base64_verification_image"));
      EXPECT_FALSE(app::service<app::CaptchaImages>().image(c.account).isNull());
    }
    app::SignUpRequest r = signUpOf(c.kind, c.account, code, "first-pass");
    r.newsletter = true;
    // Goes through the model rather than the bare request, so a success also signs the user in:
    // the model must hold the same token as the returned record and be marked as a new user.
    const app::UserRecord signedUp = await(app::signUp(*state, r));
    // The flag is true in the request but travels as the number 1.
    EXPECT_EQ(lastParams("/api/v3/user/signup")["newsletter"], 1);
    EXPECT_TRUE(state->isSignedIn());
    EXPECT_EQ(state->currentUser()->token, signedUp.token);
    EXPECT_TRUE(state->newUser());
    // The status mark must be cleared again, or the sign-up in the next round would be refused as
    // busy.
    EXPECT_FALSE(app::userStatusInFlight());
    EXPECT_TRUE(signsIn(c.signInAs, "first-pass")) << "the new account is in the account store";
  }
  // A password set for each kind, by the text a user types (a user name's code goes to its
  // contact, here its address).
  accountsControl(
      "add",
      Json{{"name", "keeper.one"}, {"email", "keeper@example.com"}, {"password", "first-pass"}});
  // The first two come from the loop above and the third was added just now; all three start with
  // "first-pass", so the check for the old password means the same for each.
  const QString passSetAs[] = {"fresh@example.com", "139 1234 5678", "keeper.one"};
  for (const QString& account : passSetAs) {
    SCOPED_TRACE(account.toStdString());
    // Only page and account are given, so the kind has to be found from the typed text, blanks
    // included.
    await(app::sendVerificationCode(*state, [&] {
      app::VerificationCodeRequest r;
      r.page = "pass_set";
      r.account = account;
      return r;
    }()));
    const QString resetCode = lastCode("password_reset");
    ASSERT_FALSE(resetCode.isEmpty());
    await(app::setPassword(*state, resetCode, "second-pass", account));
    EXPECT_TRUE(state->isSignedIn());
    EXPECT_TRUE(signsIn(account, "second-pass"));
    // Being refused proves little alone, since signsIn is false for any failure; together with the
    // success just above it shows that the old password was replaced.
    EXPECT_FALSE(signsIn(account, "first-pass"));
  }
}

// The running status request is only simulated by setting its mark, so nothing has to be timed.
// Both operations must refuse with the busy text instead of waiting, and the unchanged sequence
// number shows that they sent nothing.
TEST_F(SignUpTest, ASignUpOrPasswordSetWhileTheStatusRequestRunsFailsAtOnce) {
  api->setInFlight(QStringLiteral("user_status"), true);
  const qint64 before = lastSeq();
  EXPECT_EQ(failureOf(app::signUp(*state, signUpOf("email", "x@example.com", "123456"))),
            tr("account_request_busy"));
  EXPECT_EQ(failureOf(app::setPassword(*state, "123456", "secret-123", "demo@example.com")),
            tr("account_request_busy"));
  EXPECT_EQ(lastSeq(), before);
  // Clears the mark that was set by hand, as no real request will finish and do it.
  api->setInFlight(QStringLiteral("user_status"), false);
}

TEST_F(SignUpTest, UserNameSuggestionsComeFromTheBackend) {
  const QStringList names = await(app::loadUsernameSuggestions(*state));
  EXPECT_EQ(names.size(), 3);
  for (const QString& n : names) EXPECT_FALSE(n.isEmpty());
}

// Makes a real PNG of the given size, so that only its dimensions can decide whether it is shown.
// The fill is needed because a new QImage holds undefined pixels.
QString pngBase64(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // The buffer must be open for writing before save; it writes directly into bytes, which is
  // complete once save returns.
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QString::fromLatin1(bytes.toBase64());
}

TEST_F(SignUpTest, PictureCodesAreKeptByTheTrimmedAccountAndShownOnlyWhenSafe) {
  app::CaptchaImages images;
  // Blanks around the account are ignored when storing and when looking up, so three spellings of
  // "someone" reach one entry.
  EXPECT_TRUE(images.store(QStringLiteral("  someone "), pngBase64(QSize(120, 40))));
  EXPECT_FALSE(images.image(QStringLiteral("someone")).isNull()) << "one key: the trimmed text";
  EXPECT_FALSE(images.viewData(QStringLiteral(" someone")).isEmpty());
  struct Case {
    const char* what;
    QString base64;
    // store checks only the encoding and the byte size, so "hello" and a picture 2001 pixels wide
    // are accepted. Whether the bytes form a picture of allowed size is decided on reading, where
    // both give nothing.
    bool stored;
  } cases[] = {
      {"not base64", QStringLiteral("@@not base64@@"), false},
      {"not an image", QString::fromLatin1(QByteArray("hello").toBase64()), true},
      {"over 1 MiB", QString::fromLatin1(QByteArray(1024 * 1024 + 1, 'x').toBase64()), false},
      {"over 2000 pixels a side", pngBase64(QSize(2001, 10)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, so that a picture kept under "acct" earlier cannot answer for a
    // refused one.
    app::CaptchaImages fresh;
    EXPECT_EQ(fresh.store(QStringLiteral("acct"), c.base64), c.stored);
    EXPECT_TRUE(fresh.image(QStringLiteral("acct")).isNull());
    EXPECT_TRUE(fresh.viewData(QStringLiteral("acct")).isEmpty());
  }
}

// The limits are tested at their edges: 200 characters pass for "channel" and 201 do not, 64 pass
// for "u" and 65 do not. Letters, digits, hyphen, underscore and dot are accepted, while a blank
// is refused.
TEST_F(SignUpTest, LaunchValuesForTheSignUpAreKeptOnlyWhenPlain) {
  auto& params = app::service<app::AppConfigService>().launchParameters;
  struct Case {
    const char* key;
    QString value;
    bool kept;
  } cases[] = {
      {"channel", QStringLiteral("promo-2024_a.b"), true},
      {"channel", QString(200, QLatin1Char('c')), true},
      {"channel", QString(201, QLatin1Char('c')), false},
      {"channel", QStringLiteral("a b"), false},
      {"channel", QStringLiteral("x'; drop"), false},
      {"u", QString(64, QLatin1Char('7')), true},
      {"u", QString(65, QLatin1Char('7')), false},
      {"u", QString(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Rows with the same key overwrite each other in the shared launch parameters, so each value
    // must be read back before the next row is inserted.
    params.insert(QString::fromLatin1(c.key), c.value);
    const auto got = app::signUpLaunchValue(QString::fromLatin1(c.key));
    EXPECT_EQ(got.has_value(), c.kept) << c.value.toStdString();
    if (c.kept) {
      // A kept value comes back unchanged. One that is too long is dropped whole, unlike the
      // install source, which is shortened.
      EXPECT_EQ(*got, c.value);
    }
  }
}

}  // namespace
}  // namespace accounttest
