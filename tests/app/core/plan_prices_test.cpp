// A catalogue entry read into a plan (defaults, the number rule, where a bad price stops the
// reading), the order and identity of plans, and the amounts and price texts in two locales.

#include "app/core/models/plan.h"
#include "app/core/models/prices.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace {

using app::Plan;

// Pins the default locale of the number texts for one test.
class PinnedLocale {
 public:
  // The initialiser copies the current default before the body replaces it. In the other order the
  // destructor would put back the pinned locale, and later tests would inherit it.
  explicit PinnedLocale(const char* name) : saved_(QLocale()) {
    QLocale::setDefault(QLocale(name));
  }
  // Restoring by scope means that a test which returns early still leaves the default locale as it
  // found it.
  ~PinnedLocale() { QLocale::setDefault(saved_); }

 private:
  QLocale saved_;
};

Plan planOf(Json entry) { return Plan::fromJson(entry); }
// The price is dumped to text because the reading takes it in that form; an object sent as such
// would stop it. Without `display` the key is left out, which stands for no list price and differs
// from a list price of 0. The time of 43200 minutes is 30 days.
Plan priced(qint64 rmb, std::optional<qint64> display = std::nullopt, qint64 link = 1) {
  Json price = {{"rmb", rmb}};
  if (display) price["rmb_display"] = *display;
  return planOf(Json{{"id", "p"}, {"price", price.dump()}, {"link", link}, {"time", 43200}});
}

// One full entry mixes the accepted forms: numbers as text, flags as words or numbers, maps as
// JSON text. The short entries after it pin what happens when a field is missing, unreadable or
// given twice.
TEST(PlanTest, EntriesReadTheirFieldsByTheNumberRule) {
  const Plan p = planOf(Json{{"ID", 7},
                             {"pid", "vip-30"},
                             {"type", "vip"},
                             {"method", "buy"},
                             {"weight", "2.5"},
                             {"price", R"({"rmb":"900.5","rmb_display":990,"time_display":200,
                                         "popular":"yes","recommended":true,"show_unit_price":1,
                                         "show_discount_rate":"off","points":19990})"},
                             {"time", "300"},
                             {"flow", "180.9"},
                             {"link", 3},
                             {"name", R"({"en":"Month","cn":"月"})"},
                             {"desc", 12}});
  EXPECT_EQ(p.id, "7") << "\"ID\" when \"id\" is missing";
  EXPECT_EQ(p.pid, "vip-30");
  EXPECT_TRUE(p.isVip());
  EXPECT_DOUBLE_EQ(p.weight, 2.5);
  EXPECT_EQ(p.rmb, 900) << "text 900.5 truncates";
  EXPECT_EQ(p.rmbDisplay, 990);
  EXPECT_EQ(p.time, 300);
  // The bonus is the time less "time_display": 300 - 200 = 100.
  EXPECT_EQ(p.bonusTime, 100);
  // Truncated like the price: 180.9 gives 180, not 181.
  EXPECT_EQ(p.flow, 180);
  EXPECT_EQ(p.link, 3);
  // Flags are not limited to JSON booleans: "yes", true and 1 read as on, "off" as off.
  EXPECT_TRUE(p.popular);
  EXPECT_TRUE(p.recommended);
  EXPECT_TRUE(p.showUnitPrice);
  EXPECT_FALSE(p.showDiscountRate);
  EXPECT_EQ(p.localizedName("en"), "Month");
  EXPECT_EQ(p.localizedName("zh_hans"), "月") << "the \"cn\" entry otherwise";
  // A number where text is expected becomes its text; the field is not dropped.
  EXPECT_EQ(p.desc, "12");
  // Must be fatal, because the next line dereferences the optional.
  ASSERT_TRUE(p.price);
  EXPECT_EQ((*p.price)["points"], 19990) << "other price keys are kept";

  // With both spellings present the lower-case one wins.
  EXPECT_EQ(planOf(Json{{"id", "a"}, {"ID", "b"}}).id, "a");
  // Unset, not empty text, so that comparing two plans can pass on to the pid.
  EXPECT_FALSE(planOf(Json::object()).id);
  // A missing weight and one that is no number both give 100, which places such a plan after those
  // of weight 0 or 1.
  EXPECT_DOUBLE_EQ(planOf(Json::object()).weight, 100);
  EXPECT_DOUBLE_EQ(planOf(Json{{"weight", "abc"}}).weight, 100);
  // The missing "time_display" counts as 0, so the bonus is 500 - 0.
  const Plan noDisplay = planOf(Json{{"price", R"({"rmb":100})"}, {"time", 500}});
  EXPECT_EQ(noDisplay.bonusTime, 500) << "without time_display the whole time is bonus";

  // The expected names are not in alphabetical order, so this also pins that the JSON type keeps
  // the order of insertion. "type" was in the entry but is not written back.
  const Json keys = p.toJson();
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{
                       "id", "pid", "name", "weight", "price", "method", "rmb", "rmb_display",
                       "time_display", "show_discount_rate", "show_unit_price", "popular",
                       "recommended", "time", "bonusTime", "flow", "link", "desc"}));
  // The id was read from the number 7 and is written as text.
  EXPECT_TRUE(p.toString().startsWith("Plan {\"id\":\"7\""));
}

TEST(PlanTest, APriceThatIsNoMapTextStopsTheReadingThere) {
  struct Case {
    const char* name;
    Json price;
    // True for an empty map as well: it tells whether the optional is set, not whether it holds an
    // amount.
    bool priceKept;
    bool restRead;  // flow, link, name and desc after the price
  };
  // Three outcomes are covered. Text that is no map, or a value that is no text, leaves the price
  // unset and ends the reading; the text "null" leaves it unset but lets the reading go on; a
  // missing key gives an empty map and the reading goes on.
  const std::vector<Case> cases = {
      {"not JSON", "{rmb", false, false},
      {"an object sent as such", Json{{"rmb", 100}}, false, false},
      {"a number", 5, false, false},
      {"a list as text", "[1]", false, false},
      {"\"null\": no price", "null", false, true},
      {"missing: an empty map", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json entry = {{"id", "x"}, {"pid", "p"}, {"weight", 3}, {"time", 100},
                  {"flow", 5}, {"link", 2},  {"name", "N"}, {"desc", "D"}};
    // A null in the row means that the key is left out, which is a different case from the row
    // whose price is the text "null".
    if (!c.price.is_null()) entry["price"] = c.price;
    const Plan p = planOf(entry);
    EXPECT_EQ(p.id, "x") << "fields before the price keep their values";
    EXPECT_DOUBLE_EQ(p.weight, 3);
    EXPECT_EQ(p.price.has_value(), c.priceKept);
    // Holds for the row that sends an object too: its amount of 100 is not taken over.
    EXPECT_EQ(p.rmb, 0);
    // The time sits before "flow" in the entry and is lost as well, so the order of reading
    // decides what survives, not the order of the keys.
    EXPECT_EQ(p.time, c.restRead ? 100 : 0);
    EXPECT_EQ(p.link, c.restRead ? 2 : 0);
    EXPECT_EQ(p.desc.has_value(), c.restRead);
    EXPECT_EQ(p.name.is_null(), !c.restRead);
  }
}

// Each key decides only when the ones before it are equal: the weight ascending, then the price
// descending, then the numeric pid descending.
TEST(PlanTest, PlansSortByWeightThenPriceThenPid) {
  auto plan = [](double weight, qint64 rmb, const char* pid) {
    return planOf(Json{{"pid", pid}, {"weight", weight}, {"price", Json{{"rmb", rmb}}.dump()}});
  };
  // Four plans share weight 1 and three of those also share the price 100, so the pid has to
  // separate "9", "1" and "none" (taken as 0). No two plans tie completely; std::sort is not
  // stable and could leave a tie in either order.
  std::vector<Plan> plans = {plan(1, 100, "1"), plan(1, 100, "9"), plan(1, 200, "2"),
                             plan(0, 10, "x"), plan(1, 100, "none")};
  std::sort(plans.begin(), plans.end(), app::comparePlans);
  std::vector<QString> pids;
  for (const Plan& p : plans) pids.push_back(*p.pid);
  EXPECT_EQ(pids, (std::vector<QString>{"x", "2", "9", "1", "none"}))
      << "weight 0 first; the dearer first; the higher numeric pid first; a pid that is no "
         "number counts as 0";
  // std::sort needs a strict order: a plan compared with itself must give false, or the sort has
  // undefined behaviour.
  EXPECT_FALSE(app::comparePlans(plans[0], plans[0]));
}

TEST(PlanTest, PlansAreTheSameOfferByIdElsePidElseTheSameEntry) {
  const Plan a = planOf(Json{{"id", "1"}, {"pid", "x"}});
  EXPECT_EQ(a, planOf(Json{{"id", "1"}, {"pid", "y"}})) << "the id decides";
  EXPECT_NE(a, planOf(Json{{"id", "2"}, {"pid", "x"}}));
  EXPECT_EQ(planOf(Json{{"pid", "x"}}), planOf(Json{{"pid", "x"}})) << "else the pid";
  // Kept in a variable because the copy below must come from this very entry.
  const Plan bare = planOf(Json::object());
  EXPECT_NE(bare, planOf(Json::object())) << "two entries without id or pid are two offers";
  // The copy stays equal although there is no id or pid to compare, while a second reading of the
  // same empty entry does not. Identity therefore comes from the reading and travels with copies.
  const Plan copy = bare;
  EXPECT_EQ(bare, copy);
}

// Amounts are whole hundredths and are multiplied before the single division, so halves are exact
// and round away from zero: 603 / 2 = 301.5 gives 302, and -301.5 gives -302.
TEST(PricesTest, DividedAmountsAreRoundedOnceToAHundredth) {
  EXPECT_EQ(app::roundedQuotient(603, 2), 302);
  EXPECT_EQ(app::roundedQuotient(-603, 2), -302);
  EXPECT_EQ(app::roundedQuotient(601, 2), 301) << "300.5 rounds away from zero";
  EXPECT_EQ(app::roundedQuotient(600, 2), 300);
  // 2.01 for 2 devices bought for 3: 3.015 is 3.02 (a double gives 3.01).
  EXPECT_EQ(app::priceForDevices(priced(201, std::nullopt, 2), 3), 302);
  // Guards the example itself: if doubles also gave 3.02, the check above would not tell integer
  // arithmetic from floating point.
  EXPECT_NE(std::round(2.01 * 3 / 2 * 100) / 100, 3.02);
  // Two devices are included, so three cost 3000 * 3 / 2 = 4500, or 4000 * 3 / 2 = 6000 on the
  // list price.
  const Plan two = priced(3000, 4000, 2);
  EXPECT_EQ(app::priceForDevices(two, 3), 4500);
  EXPECT_EQ(app::priceForDevices(two, 3, true), 6000) << "on the list price";
  // Zero included devices would be the divisor; the price is returned unscaled, whatever the
  // number of devices.
  EXPECT_EQ(app::priceForDevices(priced(3000, std::nullopt, 0), 7), 3000)
      << "a plan without included devices costs its price";
  // A day is 1440 minutes and half a day rounds up: 720 gives 1, 719 gives 0, and 2160 is 1.5 days
  // and gives 2. The days of a plan are truncated instead.
  EXPECT_EQ(app::minutesToDays(720), 1);
  EXPECT_EQ(app::minutesToDays(719), 0);
  EXPECT_EQ(app::minutesToDays(2160), 2);
  EXPECT_EQ(app::minutesToDays(0), 0);
}

TEST(PricesTest, AmountsListPricesDiscountsAndDays) {
  // "USD" and "usd" hold different amounts to show which key is taken, and the "rmb" amount is
  // text to show that the number rule applies here too.
  const Json map = {{"rmb", "1990"}, {"USD", 300}, {"usd", 1}};
  EXPECT_EQ(app::priceInCurrency(map, QStringLiteral("CNY")), 1990);
  EXPECT_EQ(app::priceInCurrency(map, QStringLiteral("cny")), 1990);
  EXPECT_EQ(app::priceInCurrency(map, QStringLiteral("USD")), 300) << "the code as given";
  EXPECT_EQ(app::priceInCurrency(map), 1990);
  // An absent currency, a value that is no map and an amount that is no number give no result,
  // which callers can tell from a price of 0.
  EXPECT_FALSE(app::priceInCurrency(map, QStringLiteral("eur")));
  EXPECT_FALSE(app::priceInCurrency(Json("x")));
  EXPECT_FALSE(app::priceInCurrency(Json{{"rmb", "abc"}}));

  // The saving is measured against the list price: (3000 - 1800) / 3000 = 40 %.
  EXPECT_EQ(app::percentOff(priced(1800, 3000)), 40);
  EXPECT_EQ(app::percentOff(priced(2000, 3000)), 33) << "33.33 rounded";
  EXPECT_EQ(app::percentOff(priced(3300, 3000)), -10) << "a list price below the price";
  // A list price of 0 would be the divisor, so it counts as no discount.
  EXPECT_EQ(app::percentOff(priced(1800, 0)), 0);
  EXPECT_EQ(app::percentOff(priced(1800)), 0) << "no list price";
  EXPECT_FALSE(app::listPrice(priced(1800)));
  EXPECT_EQ(app::listPrice(priced(1800, 3000)), 3000);
  EXPECT_TRUE(app::showsListPrice(priced(1800, 3000)));
  // The list price is shown when it differs from the price; equal amounts would present a
  // reduction of nothing.
  EXPECT_FALSE(app::showsListPrice(priced(1800, 1800)));
  EXPECT_FALSE(app::showsListPrice(priced(1800)));

  const Plan bonus = planOf(Json{{"price", R"({"rmb":100,"time_display":200})"}, {"time", 300}});
  EXPECT_EQ(app::planDays(bonus), 0);
  // 2879 / 1440 is just under 2; rounding would promise a day that the plan does not fully have.
  EXPECT_EQ(app::planDays(planOf(Json{{"time", 2879}})), 1) << "truncated";
  // 50400 minutes are 35 days and 43200 are 30, so the bonus is 7200 minutes, or 5 days.
  const Plan month =
      planOf(Json{{"price", R"({"rmb":100,"time_display":43200})"}, {"time", 50400}});
  EXPECT_EQ(app::planDays(month), 35);
  EXPECT_EQ(app::planDays(month, true), 30) << "without the bonus";
  EXPECT_EQ(app::bonusDays(month), 5);
  EXPECT_EQ(
      app::planDays(planOf(Json{{"price", R"({"rmb":100,"time_display":50400})"}, {"time", 50400}}),
                    true),
      35)
      << "without bonus time the time itself";
}

TEST(PricesTest, PriceTextsInTwoLocales) {
  struct Case {
    const char* locale;
    qint64 hundredths;
    // Unset means CNY. Unset digits show as many decimals as the amount needs: 1800 gives 18, 1250
    // gives 12.5 and 1225 gives 12.25, while fixed digits round (9.90 to 10) or pad (1,234.50).
    std::optional<QString> currency;
    std::optional<int> digits;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"en_US", 1800, std::nullopt, std::nullopt, "CNY18"},
      {"en_US", 1800, QStringLiteral("rmb"), std::nullopt, "CNY18"},
      {"en_US", 1800, QStringLiteral("usd"), std::nullopt, "USD18"},
      {"en_US", 1250, std::nullopt, std::nullopt, "CNY12.5"},
      {"en_US", 1225, std::nullopt, std::nullopt, "CNY12.25"},
      {"en_US", 990, std::nullopt, 0, "CNY10"},
      {"en_US", 123450, std::nullopt, 2, "CNY1,234.50"},
      {"de_DE", 1800, std::nullopt, std::nullopt, "18\u00a0CNY"},
      {"de_DE", 123450, std::nullopt, std::nullopt, "1.234,5\u00a0CNY"},
      {"de_DE", 1225, QStringLiteral("usd"), std::nullopt, "12,25\u00a0USD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.hundredths));
    // Declared inside the loop, so the original default is back before the next row saves it.
    PinnedLocale pinned(c.locale);
    EXPECT_EQ(app::formatPrice(c.hundredths, c.currency, c.digits), QString::fromUtf8(c.text));
  }
  // The text is the share still paid, in tenths: 15 % off leaves 85 %, written 8.5.
  struct Discount {
    const char* locale;
    qint64 off;
    const char* text;
  };
  for (const Discount& d : std::vector<Discount>{{"en_US", 20, "8"},
                                                 {"en_US", 15, "8.5"},
                                                 {"en_US", 0, "10"},
                                                 {"en_US", 40, "6"},
                                                 {"de_DE", 15, "8,5"}}) {
    PinnedLocale pinned(d.locale);
    EXPECT_EQ(app::formatDiscount(d.off), QString::fromUtf8(d.text)) << d.off;
  }
  // Covers the rest of the test; the pins of the loops have already ended.
  PinnedLocale pinned("en_US");
  const Plan plan = priced(1990, 3000);
  EXPECT_EQ(app::formatPlanPrice(plan), "CNY19.9");
  EXPECT_EQ(app::listPriceText(plan), "CNY30");
  EXPECT_EQ(app::listPriceText(priced(1990)), "CNY19.9") << "its own price without a list price";
  EXPECT_EQ(app::unitPriceText(plan, 30), "CNY0.66") << "19.90 / 30 = 0.663";
  // The days are raised to at least 1, which avoids a division by zero and gives the whole price.
  EXPECT_EQ(app::unitPriceText(plan, 0), "CNY19.9") << "at least one day";
}

}  // namespace
