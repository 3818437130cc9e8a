// The links a user passes on: the configured link with its query (separator, order, encoding of
// both sides with a space as "+"), the referral link of a share code and a store credit's share
// link, each with the configured value as it is (no placeholder filled, so no token).

#include "shell_world.h"

#include "app/shell/share_links.h"

namespace shelltest {
namespace {

class ShareLinksTest : public ShellWorld {
 protected:
  void configure(const QString& key, const QString& value) {
    app::service<app::RemoteConfig>().keyMap.insert(key, value);
  }
};

TEST_F(ShareLinksTest, ALinkWithItsQuery) {
  struct Case {
    const char* base;  // null: the key is not configured
    app::QueryItems query;
    const char* link;
  };
  const Case cases[] = {
      {"https://x.test/r", {{"u", "42"}}, "https://x.test/r?u=42"},
      {"https://x.test/r?ref=app", {{"u", "42"}}, "https://x.test/r?ref=app&u=42"},
      {"https://x.test/gift", {{"sc", "AB 12"}, {"u", "7"}}, "https://x.test/gift?sc=AB+12&u=7"},
      {"https://x.test/g", {{"a b", "&=?#"}}, "https://x.test/g?a+b=%26%3D%3F%23"},
      {"https://x.test/g", {{"n", "é~-._"}}, "https://x.test/g?n=%C3%A9~-._"},
      {"", {{"u", "1"}}, "?u=1"},
      {"https://x.test/r", {}, ""},
      {nullptr, {{"u", "42"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    app::service<app::RemoteConfig>().keyMap.clear();
    if (c.base) configure("k", QString::fromUtf8(c.base));
    EXPECT_EQ(app::linkWithQuery("k", c.query), QString::fromUtf8(c.link));
  }
}

TEST_F(ShareLinksTest, ReferralAndStoreCreditLinksCarryNoToken) {
  configure("referral_link", "https://x.test/r?t={{token}}");
  configure("store_credit_link", "https://x.test/gift?from=app");
  EXPECT_EQ(app::referralLink(QStringLiteral("42")), "https://x.test/r?t={{token}}&u=42")
      << "the configured value as it is: placeholders are never filled";
  EXPECT_EQ(app::referralLink(std::nullopt), "");
  EXPECT_EQ(app::referralLink(QString()), "");
  EXPECT_EQ(app::storeCreditShareLink("AB 12", "9"), "https://x.test/gift?from=app&sc=AB+12&u=9");
  EXPECT_EQ(app::storeCreditShareLink("AB12", ""), "https://x.test/gift?from=app&sc=AB12");
  EXPECT_EQ(app::storeCreditShareLink("", "9"), "");
  app::service<app::RemoteConfig>().keyMap.remove("store_credit_link");
  EXPECT_EQ(app::storeCreditShareLink("AB12", "9"), "");
}

}  // namespace
}  // namespace shelltest
