/*
 * Tests the rules that sort account text into e-mail address, phone number or plain name, first
 * with the built-in patterns and then with patterns set through the remote configuration. Each
 * validator call works with the configuration of that moment, so a test changes a rule by writing
 * a key and calling the same function again. The service locator is reset around each test, which
 * keeps one test's keys from reaching the next.
 */
#include "test_env.h"

#include "app/account/account_validators.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include <gtest/gtest.h>

namespace {

class ValidatorsTest : public ::testing::Test {
 protected:
  void SetUp() override { app::ServiceLocator::instance().reset(); }
  void TearDown() override { SetUp(); }
  // Writes straight into the configuration's map, with no download. Writing a key again replaces
  // its value, which lets one test try several patterns in turn.
  static void remote(const char* key, const QString& value) {
    app::service<app::RemoteConfig>().keyMap.insert(QString::fromLatin1(key), value);
  }
};

TEST_F(ValidatorsTest, DefaultPatternsAreTheExactTexts) {
  EXPECT_EQ(app::kDefaultEmailPattern.size(), 51);
  EXPECT_EQ(app::kDefaultPhonePattern.size(), 27);
  EXPECT_EQ(app::kDefaultPhoneFormattingPattern.size(), 16);
}

TEST_F(ValidatorsTest, EmailPhoneAndInvalidCharactersWithTheDefaults) {
  struct Case {
    // A missing text and a null string are separate cases: the e-mail and phone checks take the
    // optional itself and are false for both, while the character check gets an empty string in
    // place of a missing one.
    std::optional<QString> text;
    bool email, phone, invalid;
  } cases[] = {
      {QStringLiteral("ann@example.com"), true, false, false},
      {QStringLiteral("ann.lee+vpn@mail.example.org"), true, false, false},
      {QStringLiteral("ann@example"), false, false, false},
      {QString(), false, false, false},
      {std::nullopt, false, false, false},
      {QStringLiteral("+86 138 0013 8000"), false, true, false},
      {QStringLiteral("13800138000"), false, true, false},
      {QStringLiteral("12345678901234567"), false, false, false},  // 17 digits
      {QStringLiteral("138a0013"), false, false, false},
      {QStringLiteral("semi;colon"), false, false, true},
      {QStringLiteral("a#b"), false, false, true},
      {QStringLiteral("a&b"), false, false, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.value_or(QStringLiteral("<none>")).toStdString();
    EXPECT_EQ(app::isValidEmail(c.text), c.email) << label;
    EXPECT_EQ(app::isValidPhoneNumber(c.text), c.phone) << label;
    EXPECT_EQ(app::hasInvalidCharacters(c.text.value_or(QString())), c.invalid) << label;
  }
}

TEST_F(ValidatorsTest, PhoneNormalisationAndCanonicalForm) {
  // Canonical is the normalised number with the prefix in front. "+86 138-0013-8000" loses its 86
  // and its separators to give 13800138000, then becomes 8613800138000. Empty input leaves the
  // bare prefix, 86.
  struct Case {
    QString typed, normalised, canonical;
  } cases[] = {
      {QStringLiteral("13800138000"), QStringLiteral("13800138000"),
       QStringLiteral("8613800138000")},
      {QStringLiteral("+86 138-0013-8000"), QStringLiteral("13800138000"),
       QStringLiteral("8613800138000")},
      {QStringLiteral("8613800138000"), QStringLiteral("13800138000"),
       QStringLiteral("8613800138000")},
      {QStringLiteral("(1) 555 0100"), QStringLiteral("15550100"), QStringLiteral("8615550100")},
      // The leading-86 rule does not fire after a 1: only the non-digits go.
      {QStringLiteral("+1 862 555"), QStringLiteral("1862555"), QStringLiteral("861862555")},
      {QString(), QString(), QStringLiteral("86")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::normalizePhoneNumber(c.typed), c.normalised) << c.typed.toStdString();
    EXPECT_EQ(app::canonicalPhoneNumber(c.typed), c.canonical) << c.typed.toStdString();
  }
  // An empty prefix that is configured counts as a choice: it does not bring back 86, so the
  // canonical form equals the normalised one.
  remote("phone_prepend", QString());
  EXPECT_EQ(app::canonicalPhoneNumber(QStringLiteral("138 0013 8000")),
            QStringLiteral("13800138000"));
}

TEST_F(ValidatorsTest, ClassifyAccount) {
  auto phone = app::classifyAccount(QStringLiteral("138 0013 8000"));
  EXPECT_EQ(phone.kind, QStringLiteral("phone"));
  // A phone account is named by its canonical number and keeps the typed text in originalUsername.
  // The other two kinds leave originalUsername unset.
  EXPECT_EQ(phone.name, QStringLiteral("8613800138000"));
  EXPECT_EQ(phone.originalUsername, QStringLiteral("138 0013 8000"));
  auto email = app::classifyAccount(QStringLiteral("demo@example.com"));
  EXPECT_EQ(email.kind, QStringLiteral("email"));
  EXPECT_EQ(email.name, QStringLiteral("demo@example.com"));
  EXPECT_FALSE(email.originalUsername);
  auto name = app::classifyAccount(QStringLiteral("demo"));
  EXPECT_EQ(name.kind, QStringLiteral("username"));
  EXPECT_FALSE(name.originalUsername);

  remote("email_regex", QString());
  EXPECT_EQ(app::classifyAccount(QStringLiteral("demo@example.com")).kind,
            QStringLiteral("username"))
      << "an empty configured e-mail pattern makes every e-mail test false";
  // The two functions differ when nothing matches: classifyAccount falls back to "username", the
  // analytics kind to "unknown".
  EXPECT_EQ(app::analyticsAccountKind(QStringLiteral("demo@example.com")),
            QStringLiteral("unknown"));
}

TEST_F(ValidatorsTest, RemotePatternsAreUsedCompiledOnceAndFallBackWhenUnusable) {
  remote("invalid_input_regex", QStringLiteral("[!]"));
  EXPECT_TRUE(app::hasInvalidCharacters(QStringLiteral("hey!")));
  EXPECT_FALSE(app::hasInvalidCharacters(QStringLiteral("a;b")))
      << "the configured pattern replaces the default";
  for (int i = 0; i < 50; ++i) app::hasInvalidCharacters(QStringLiteral("x"));
  // The two checks above and the 50 calls use the same pattern text, so the count stays at 1.
  EXPECT_EQ(app::compiledAccountPatternCount(), 1) << "one compilation for any number of calls";

  // A pattern that does not compile, or one longer than the cap, gives the default.
  remote("invalid_input_regex", QStringLiteral("[unclosed"));
  EXPECT_TRUE(app::hasInvalidCharacters(QStringLiteral("a;b")));
  // A run of a's is a valid expression, so its length alone rules it out. It could not match
  // "a#b", which shows that the default is back in use.
  remote("invalid_input_regex", QString(app::kMaxRemotePatternLength + 1, QLatin1Char('a')));
  EXPECT_TRUE(app::hasInvalidCharacters(QStringLiteral("a#b")));
  EXPECT_FALSE(app::hasInvalidCharacters(QString(600, QLatin1Char('a'))));
  remote("email_regex", QStringLiteral("(?<"));
  EXPECT_TRUE(app::isValidEmail(QStringLiteral("ann@example.com")));
  // The C++ literal is a single backslash, an escape with nothing after it, which does not
  // compile.
  remote("phone_formatting_regex", QStringLiteral("\\"));
  EXPECT_EQ(app::normalizePhoneNumber(QStringLiteral("+86 138")), QStringLiteral("138"));

  // An empty configured pattern: nothing is invalid, and normalisation keeps the text.
  remote("invalid_input_regex", QString());
  // An empty expression would match every text, so the empty value needs its own path: it switches
  // the rule off, where a broken pattern brings the default back.
  EXPECT_FALSE(app::hasInvalidCharacters(QStringLiteral("a;b")));
  remote("phone_formatting_regex", QString());
  EXPECT_EQ(app::normalizePhoneNumber(QStringLiteral("+86 138")), QStringLiteral("+86 138"));
}

}  // namespace
