// The account centre's routes: how the device list, the rewards pages and the pending account,
// share-poster and gift pages read their arguments, as the account centre registers them.

#include "route_cases.h"
#include "user_world.h"

#include "app/account_centre/user_model.h"
#include "app/core/models/store_credit.h"
#include "app/core/service_locator.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

#include <gtest/gtest.h>

namespace {

using testsupport::map;
using testsupport::RouteCase;

// Runs account-centre locations through the router and checks the page name and the properties
// that come out. The fixture's set-up registers the account centre once the base set-up has run,
// and the tests then read routes in two ways: tables handed to expectRouteCases, and direct
// look-ups through properties() for values that need unpacking. Arguments come from the query
// string, from a map passed beside it, or from both.
class AccountCentreRoutesTest : public testsupport::RouteReading<usertest::UserWorld> {
 protected:
  void SetUp() override {
    RouteReading::SetUp();
    app::registerAccountCentre(app::ServiceLocator::instance());
  }
};

TEST_F(AccountCentreRoutesTest, TheAccountCentresRoutesReadTheirArgumentsLeniently) {
  // The callback is never called for its result, so an empty QVariant is enough; what matters is
  // that the variant holds a RouteCallback, which isCallback can tell apart from the plain string
  // in the second /unbind case.
  const app::RouteCallback callback{[](const QVariantList&) { return QVariant(); }};
  const QVariant cb = QVariant::fromValue(callback);
  // The device list and the rewards pages are built; the others wait for theirs.
  testsupport::expectRouteCases(
      router(),
      {
          {"/unbind",
           map({{"tokens", QVariantList{QVariant(QVariantMap{{"token", "t"}})}}, {"login", cb}}),
           "unbind",
           {},
           {}},
          {"/unbind",
           map({{"tokens", QVariantList{QVariant("t")}}, {"login", "not a callback"}}),
           "unbind",
           {},
           {"tokens", "login"}},
          {"/share?scrollTo=points", {}, "share", map({{"scrollTo", "points"}}), {}},
          {"/shareHistory", {}, "shareHistory", {}, {}},
          {"/agentPage", map({{"onBack", cb}}), "agentPage", {}, {}},
          {"/agentPage?onBack=x", {}, "agentPage", {}, {"onBack", "backCallback"}},
      },
      false);
  // These two routes go in a call of their own because the final flag differs: true here, false
  // for the table above.
  testsupport::expectRouteCases(router(),
                                {
                                    {"/sharePoster?uid=7&referral_link=L",
                                     {},
                                     "sharePoster",
                                     map({{"uid", "7"}, {"referral_link", "L"}}),
                                     {}},
                                    {"/giftCode?card_no=N&gift_link=G",
                                     {},
                                     "giftCode",
                                     map({{"card_no", "N"}, {"gift_link", "G"}}),
                                     {"card"}},
                                },
                                true);
  // Callbacks arrive as they were given.
  EXPECT_TRUE(app::isCallback(
      properties(QStringLiteral("/agentPage"), map({{"onBack", cb}})).value("backCallback")));
  // The same arguments as the first /unbind case, whose expectation lists are empty; the values
  // themselves are checked here. A token has to be a map to count: the bare string "t" puts tokens
  // in the other case's last list.
  const QVariantMap devices = properties(
      QStringLiteral("/unbind"),
      map({{"tokens", QVariantList{QVariant(QVariantMap{{"token", "t"}})}}, {"login", cb}}));
  EXPECT_EQ(devices.value("tokens").toList().size(), 1);
  EXPECT_TRUE(app::isCallback(devices.value("login")));
}

// A ready StoreCredit under "card" is passed through; otherwise the page's credit is put together
// from query arguments.
TEST_F(AccountCentreRoutesTest, GiftCodeTakesACreditOrBuildsOneFromItsArguments) {
  app::StoreCredit credit;
  credit.number = QStringLiteral("G-1");
  EXPECT_EQ(properties(QStringLiteral("/giftCode"), map({{"card", QVariant::fromValue(credit)}}))
                .value("card")
                .value<app::StoreCredit>()
                .number,
            "G-1");
  // With custom=1 the number, state and issuer arguments become the credit's fields. value() gives
  // a default-constructed credit when the variant holds something else, so a missing card shows up
  // as failed comparisons below, not as a crash.
  const auto built = properties(QStringLiteral("/giftCode?custom=1&number=N1&state=new&issuer=me"))
                         .value("card")
                         .value<app::StoreCredit>();
  EXPECT_EQ(built.number, "N1");
  EXPECT_EQ(built.state, "new");
  EXPECT_EQ(built.issuer, "me");
}

}  // namespace
