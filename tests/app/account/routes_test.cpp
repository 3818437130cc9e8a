// The sign-in routes: how the login, code and register pages and the pending recovery and QR
// pages read their arguments, as the account folder registers them.

#include "account_world.h"
#include "route_cases.h"

#include "app/account/account.h"
#include "app/core/service_locator.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

namespace {

using testsupport::map;
using testsupport::RouteCase;

class AccountRoutesTest : public testsupport::RouteReading<accounttest::AccountWorld> {
 protected:
  // The base set-up comes first; registerAccount then adds the account routes to the shared
  // locator, and the cases below depend on them.
  void SetUp() override {
    RouteReading::SetUp();
    app::registerAccount(app::ServiceLocator::instance());
  }
};

// Each case gives the route, the arguments passed as values, the page name, the properties
// expected and the names that must be absent. Bad values never fail the route: type "other" falls
// back to "register", accType "fax" is dropped, and code "12-34a5" keeps its digits, "12345". A
// missing prev becomes the page's own name, and a login query loses its password and prev.
TEST_F(AccountRoutesTest, TheSignInRoutesReadTheirArgumentsLeniently) {
  // The login page is built; the others wait for theirs.
  testsupport::expectRouteCases(
      router(),
      {
          {"/login",
           map({{"name", "ann"}, {"password", "pw"}, {"prev", "store"}, {"mode", "qr"}}),
           "login",
           map({{"name", "ann"}, {"password", "pw"}, {"prev", "store"}, {"mode", "qr"}}),
           {}},
          // From a query: no password and no prev.
          {"/login?name=ann&password=pw&prev=store",
           {},
           "login",
           map({{"name", "ann"}, {"prev", "login"}}),
           {"password", "mode"}},
          {"/code?type=other&prev=x",
           {},
           "code",
           map({{"type", "register"}, {"name", ""}, {"prev", "code"}}),
           {"phone"}},
          {"/code",
           map({{"type", "pass_set"}, {"name", "n"}, {"prev", "login"}}),
           "code",
           map({{"type", "pass_set"}, {"name", "n"}, {"prev", "login"}}),
           {}},
          {"/register?type=pass_set&accType=fax&code=12-34a5&sub=on&referral=r",
           {},
           "register",
           map({{"type", "pass_set"},
                {"name", ""},
                {"username", ""},
                {"prev", "register"},
                {"code", "12345"},
                {"sub", true},
                {"referral", "r"}}),
           {"accType", "phone"}},
          {"/register?accType=email&username=u",
           {},
           "register",
           map({{"accType", "email"}, {"username", "u"}, {"type", "register"}}),
           {"sub", "code", "referral"}},
      },
      false);
  // Text flags are turned into real values: returnToken "1" becomes true, while setRecoveredCred
  // given as "x" in a query is dropped.
  testsupport::expectRouteCases(
      router(),
      {
          {"/recoverUsername?setRecoveredCred=x", {}, "recoverUsername", {}, {"setRecoveredCred"}},
          {"/qrLoginScanner?returnToken=1", {}, "qrLoginScanner", map({{"returnToken", true}}), {}},
          {"/qrLoginDisplay", {}, "qrLoginDisplay", {}, {}},
      },
      false);
}

TEST_F(AccountRoutesTest, PhoneArgumentsAreBuiltFromTheirTexts) {
  // An empty optional means that the part must stay unset, not that it is an empty text.
  struct PhoneCase {
    const char* query;
    std::optional<QString> number, dialCode, isoCode;
  };
  // The number is "+", dial code and digits joined: 86 and 13800138000 give "+8613800138000", and
  // 86 alone implies CN. A stated US contradicts 86, so the country stays and the dial code is
  // left unset. A number that already starts with "+" (%2B in the query) yields both parts itself,
  // and "12345" with no dial code stays bare.
  const std::vector<PhoneCase> cases = {
      {"phone=13800138000&dialCode=86", "+8613800138000", "+86", "CN"},
      {"phone=13800138000&dialCode=86&isoCode=US", "+8613800138000", std::nullopt, "US"},
      {"phone=%2B14155550100", "+14155550100", "+1", "US"},
      {"phone=5550100&dialCode=%2B44&isoCode=GB", "+445550100", "+44", "GB"},
      {"phone=12345", "12345", std::nullopt, std::nullopt},
  };
  for (const PhoneCase& c : cases) {
    SCOPED_TRACE(c.query);
    const app::PhoneNumber phone =
        properties(QStringLiteral("/code?") + QString::fromLatin1(c.query))
            .value("phone")
            .value<app::PhoneNumber>();
    EXPECT_EQ(phone.number, c.number);
    EXPECT_EQ(phone.dialCode, c.dialCode);
    EXPECT_EQ(phone.isoCode, c.isoCode);
  }
  // A phone-number value is used unchanged.
  const app::PhoneNumber given{QStringLiteral("+331"), QStringLiteral("+33"), QStringLiteral("FR")};
  EXPECT_EQ(properties(QStringLiteral("/register"), map({{"phone", QVariant::fromValue(given)}}))
                .value("phone")
                .value<app::PhoneNumber>(),
            given);
}

}  // namespace
