// The HTTP hub base of the backend's proxies: the remote "hub_http_domain", and the picked
// HTTP hub host with its cache.

#include "app/backend/backend_setup.h"
#include "app/content/web/web_contents.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include "test_env.h"

#include <gtest/gtest.h>

namespace {

// Feeds app::hubHttpDomain() and app::pickHttpHubHost() by writing their inputs straight into the
// shared services, then compares the host that comes back. Remote keys go into RemoteConfig's
// keyMap, and probe outcomes go through probed() into AppConfigService. The pick depends on its
// earlier answer, so the order of the probes within a test is part of what is tested. The
// ServiceLocator is reset before and after each test, so services begin fresh.
class HubHosts : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() { app::ServiceLocator::instance().reset(); }
  // Replaces the host's record when there is one and appends it otherwise, so a later call for the
  // same host models a later probe.
  static void probed(const QString& host, int status, const char* protocol, qint64 ms) {
    app::AppConfigService::ProbeRecord r;
    r.status = status;
    r.protocol = QString::fromLatin1(protocol);
    r.duration = ms;
    auto& results = app::service<app::AppConfigService>().probeResults;
    for (auto& [h, record] : results)
      if (h == host) {
        record = r;
        return;
      }
    results.push_back({host, r});
  }
};

TEST_F(HubHosts, TheConfiguredDomain) {
  struct Case {
    std::optional<QString> value;
    std::optional<QString> domain;
  };
  const Case cases[] = {
      {QStringLiteral("https://hub.example//"), QStringLiteral("https://hub.example")},
      {QStringLiteral("http://hub.example"), QStringLiteral("http://hub.example")},
      {QStringLiteral("Https://hub.example"), std::nullopt},
      {QStringLiteral("hub.example"), std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    auto& map = app::service<app::RemoteConfig>().keyMap;
    // The map outlives the loop round, so without this the case with no value would still find the
    // value of the case before.
    map.remove(QStringLiteral("hub_http_domain"));
    if (c.value) map.insert(QStringLiteral("hub_http_domain"), *c.value);
    EXPECT_EQ(app::hubHttpDomain(), c.domain) << c.value.value_or("none").toStdString();
  }
}

TEST_F(HubHosts, ThePickedHostStaysWhileItQualifies) {
  auto& known = app::service<app::AppConfigService>().knownHubHosts();
  known =
      QStringList{QStringLiteral("https://hub1.example"), QStringLiteral("https://hub2.example")};
  EXPECT_EQ(app::pickHttpHubHost(), std::nullopt) << "nothing probed";
  probed(QStringLiteral("https://other.example"), 1, "http", 10);
  EXPECT_EQ(app::pickHttpHubHost(), "https://other.example") << "no known hub answered";
  probed(QStringLiteral("https://hub2.example"), 1, "http", 80);
  probed(QStringLiteral("tcp://hub1.example:637"), 1, "zelt", 5);
  EXPECT_EQ(app::pickHttpHubHost(), "https://hub2.example") << "known hubs first";
  probed(QStringLiteral("https://hub1.example"), 1, "http", 20);
  EXPECT_EQ(app::pickHttpHubHost(), "https://hub2.example") << "kept while it qualifies";
  // Status -1 takes hub2 out. Then hub1 at 20 ms is expected although other.example answered in 10
  // ms, because known hubs go first.
  probed(QStringLiteral("https://hub2.example"), -1, "http", 0);
  EXPECT_EQ(app::pickHttpHubHost(), "https://hub1.example") << "replaced once it failed";
}

}  // namespace
