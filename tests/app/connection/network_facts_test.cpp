// The public IP, ISP and country of the machine: the lookup chain (STUN, the public-IP service,
// the IP-information service) against the development stack with the sources it records, the
// per-address cache, shared lookups, retries and the reaction to network-type changes.

#include "app/connection/network_facts.h"
#include "app/connection/connection_service.h"
#include "app/connection/ip_lookup.h"
#include "app/connection/network_types.h"
#include "app/connection/node_tunnel.h"
#include "app/connection/node_wiring.h"
#include "app/core/app_config.h"
#include "app/core/service_setup.h"
#include "app/core/toolkit.h"
#include "app/core/vpn_channel.h"
#include "platform/channel/method_channel.h"

#include "app/core/service_locator.h"
#include "net_world.h"

namespace nettest {
namespace {

using app::Milliseconds;
using app::NetworkFacts;

// The fixture owns one service, and facts only points into it. Tests against the stack begin with
// startWithStack(); tests that prepare the cache or script the answers call makeFacts()
// themselves.
class Facts : public NetWorld {
 protected:
  void SetUp() override {
    NetWorld::SetUp();
    // The remote settings are shared through the locator, so a "stun_servers" key left behind
    // would change the server list of the next test. TearDown() clears them again for the same
    // reason.
    app::service<app::RemoteConfig>().keyMap.clear();
    app::service<app::RemoteConfig>().remoteLogFlags = Json::object();
  }
  void TearDown() override {
    // The pointer is dropped before the service that owns its target.
    facts = nullptr;
    service.reset();
    app::service<app::RemoteConfig>().keyMap.clear();
    // Attaches the toolkit without a channel registry. The test of STUN inside the tunnel attaches
    // one that is local to its body and already gone here.
    app::service<app::Toolkit>().attach(&engine, &window);
    NetWorld::TearDown();
  }
  // The stack, the client pointed at it, its STUN list as the remote one, and fresh facts.
  void startWithStack() {
    startNetStack();
    useHost(hub(0));
    // Needs the running stack, since the list is read from the stack's own state.
    app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("stun_servers"),
                                                    q(stack->state().configKeys["stun_servers"]));
    makeFacts();
  }
  // A second call within a test acts as a restart of the app: the old service goes with all it
  // held in memory, and the new facts know only what the preferences kept.
  void makeFacts() {
    facts = nullptr;
    service.reset();
    service = std::make_unique<app::TunnelConnectionService>();
    facts = &service->facts();
    EXPECT_EQ(&service->facts(), facts) << "one per service";
    // The client is read from the fixture when the facts ask for it, not when this line runs.
    facts->setApiSource([this] { return api; });
    facts->setCountrySink([this](const QString& c) { detected << c; });
  }
  // control() expects status 200, so a server the stack does not run is left out instead of being
  // sent a change.
  void allStun(const char* mode) {
    for (const QString& name :
         {QStringLiteral("stun1"), QStringLiteral("stun2"), QStringLiteral("stun6")})
      if (stack->connection()->stunServer(name))
        control(QStringLiteral("/control/stun"),
                Json{{"server", name.toStdString()}, {"mode", mode}});
  }
  // Adds the host's name to the change: host("geo", {"down": true}) posts both "down" and "host".
  // The change is taken by value, so the caller's object stays as it was.
  void host(const char* name, Json change) {
    change["host"] = name;
    control(QStringLiteral("/control/host"), change);
  }
  // Requests of the stack's log to a host, or to an API path.
  int requestsTo(const char* hostName, const char* path = nullptr) const {
    int n = 0;
    // Without a path every request to the host counts. A record that lacks a field reads as an
    // empty text and so does not match.
    for (const Json& r : requests())
      if (r.value("host", std::string()) == hostName &&
          (!path || r.value("path", std::string()) == path))
        ++n;
    return n;
  }
  int ispLookups() const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const Json& r : requests()) n += r.value("path", std::string()) == "/api/v3/isp/lookup";
    return n;
  }
  // Gives null when nothing is stored and a discarded value when the text is not JSON; neither
  // case throws, so the failing check is the one in the test.
  Json storedCache() const {
    const auto text = prefs->getString(QStringLiteral("ip_meta_cache"));
    return text ? Json::parse(text->toStdString(), nullptr, false) : Json();
  }
  // Runs a lookup to its end; virtual time moves while nothing else happens (silent STUN
  // servers are waited out by their timers).
  void run(QCoro::Task<> task) { awaitDone(std::move(task), Milliseconds(50), 30000); }

  std::unique_ptr<app::TunnelConnectionService> service;
  NetworkFacts* facts = nullptr;
  // Countries in the order the sink received them; an empty list means that it was not called.
  QStringList detected;
};

TEST_F(Facts, TheStunListComesFromTheRemoteSettingOrTheBuiltInServers) {
  // The three accepted forms: an address alone, an address with a port, and an IPv6 address in
  // brackets so that its colons are not taken for the port's.
  platform::Settings::instance().set(
      QStringLiteral("connection.stun_servers"),
      Json::array({"192.0.2.1", "192.0.2.2:3479", "[2001:db8::5]:3480"}));
  auto& keys = app::service<app::RemoteConfig>().keyMap;
  keys.insert(QStringLiteral("stun_servers"), QStringLiteral("[\"198.51.100.3:3479\"]"));
  auto list = app::stunServerList();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].host, "198.51.100.3");
  EXPECT_EQ(list[0].port, 3479);
  // An empty array, an empty text, an object and broken JSON all count as no remote list, so the
  // three servers of the setting are used instead.
  for (const char* bad : {"[]", "", "{\"a\": 1}", "[broken"}) {
    keys.insert(QStringLiteral("stun_servers"), QString::fromLatin1(bad));
    list = app::stunServerList();
    ASSERT_EQ(list.size(), 3) << bad;
    // The port is the first member of the entry, the host the second.
    EXPECT_EQ(list[1], (app::StunServerEntry{3479, QStringLiteral("192.0.2.2")})) << bad;
    EXPECT_EQ(list[2], (app::StunServerEntry{3480, QStringLiteral("2001:db8::5")})) << bad;
  }
  keys.remove(QStringLiteral("stun_servers"));
  EXPECT_EQ(app::stunServerList().size(), 3);
  // Without the setting: five servers on port 3478.
  platform::Settings::instance().reset();
  list = app::builtInStunServers();
  ASSERT_EQ(list.size(), 5);
  for (const auto& e : list) EXPECT_EQ(e.port, 3478);
}

TEST_F(Facts, StunAnswersFirstAndTheCountryAndIspFollow) {
  startWithStack();
  // The country is looked up within this run, so the sink has been called when it returns. The ISP
  // lookup is only started by it and has to be waited for separately.
  run(facts->lookupPublicIp());
  EXPECT_EQ(facts->currentIp(), "203.0.113.10");
  EXPECT_EQ(facts->ipSource(), "stun:127.0.0.71") << "the first STUN server answered";
  EXPECT_EQ(requestsTo("ipify"), 0) << "no web service for the address";
  EXPECT_EQ(requestsTo("ipinfo"), 0) << "the country lookup answered";
  EXPECT_EQ(detected, QStringList{QStringLiteral("US")});
  EXPECT_EQ(facts->countrySource(), "geojs");
  // The ISP lookup started by the new address asks the backend.
  ASSERT_TRUE(facts->ispLookup());
  run(facts->ispLookup()->wait());
  EXPECT_EQ(facts->currentIsp(), "Example Telecom");
  EXPECT_EQ(facts->currentIspKeyword(), "exampletel");
  EXPECT_EQ(facts->ispSource(), "net");
  // A refresh of the ISP now finds it in the cache.
  run(facts->refreshIsp(Milliseconds(10000)));
  EXPECT_EQ(facts->ispSource(), "cache");
  // Still one request after the refresh, which confirms that "cache" is more than a label.
  EXPECT_EQ(ispLookups(), 1);
  EXPECT_EQ(facts->publicIp(), "203.0.113.10");
  EXPECT_EQ(facts->publicIp(), "203.0.113.10") << "the current address";
  EXPECT_EQ(facts->lastKnownIsp(), "Example Telecom");
  // Lets the event loop and the virtual clock move on, so that a cache write still under way lands
  // before the preferences are read.
  run(app::sleepFor(Milliseconds(1)));
  const Json cache = storedCache();
  ASSERT_TRUE(cache.contains("203.0.113.10")) << cache.dump();
  const Json& entry = cache["203.0.113.10"];
  EXPECT_EQ(entry["country"], "US");
  EXPECT_EQ(entry["country_source"], "geojs");
  EXPECT_EQ(entry["isp"], "Example Telecom");
  EXPECT_TRUE(entry["isp_at"].is_number_integer());
  EXPECT_TRUE(entry["country_at"].is_number_integer());
}

TEST_F(Facts, TheChainFallsBackToTheWebServicesAndRecordsItsSource) {
  startWithStack();
  // Silent servers do not refuse; each is given up only when its timer ends, which run() reaches
  // by moving the virtual clock.
  allStun("silent");
  run(facts->lookupPublicIp());
  EXPECT_EQ(facts->currentIp(), "203.0.113.10");
  EXPECT_EQ(facts->ipSource(), "ipify") << "STUN gave nothing";
  EXPECT_EQ(facts->countrySource(), "geojs");

  // The public-IP service fails too: the IP-information service gives address and country.
  host("ipify", Json{{"down", true}});
  control(QStringLiteral("/control/network"),
          Json{{"public_ip", "198.51.100.7"},
               {"ip_info", {{"198.51.100.7", {{"country", "DE"}, {"org", "AS1 X"}}}}}});
  // Empties the list so that it holds only what the second lookup reports.
  detected.clear();
  run(facts->refreshPublicIp());
  EXPECT_EQ(facts->currentIp(), "198.51.100.7");
  EXPECT_EQ(facts->ipSource(), "ipinfo");
  EXPECT_EQ(detected, QStringList{QStringLiteral("DE")});
  EXPECT_EQ(facts->countrySource(), "ipinfo");
  EXPECT_EQ(facts->ipFacts()
                .value(QStringLiteral("198.51.100.7"))
                .value(QStringLiteral("country"))
                .toString(),
            "DE");
  // The answer of the IP-information service also goes into the shared server context, with fields
  // such as "org" that the facts are not asked for here.
  EXPECT_EQ(app::serverContext()["ip_metadata"]["org"], "AS1 X");
}

TEST_F(Facts, AnAddressWithoutCountryKeepsTheDetectedCountry) {
  startWithStack();
  // Both sources of a country are down while STUN still answers, so the address is found and the
  // country is not.
  host("geo", Json{{"down", true}});
  host("ipinfo", Json{{"down", true}});
  run(facts->lookupPublicIp());
  EXPECT_EQ(facts->currentIp(), "203.0.113.10") << "the address is kept";
  // An empty country is not passed to the sink, because the receiver would take it as a change and
  // lose the country it has.
  EXPECT_TRUE(detected.isEmpty()) << "no country, no change";
  EXPECT_TRUE(facts->countrySource().isEmpty());
}

TEST_F(Facts, WebLookupsNeverFailAndGiveEmptyResults) {
  startWithStack();
  // A body that is not JSON gives an empty map, unlike the valid but incomplete answer below,
  // which gives all six keys.
  host("ipinfo", Json{{"fault", {{"kind", "garbage"}, {"text", "<html>"}}}});
  EXPECT_TRUE(await(app::fetchIpInfo(*api, facts)).isEmpty());
  host("ipinfo", Json{{"fault", "none"}});
  // An answer without "country" or "loc" gives empty texts and stores nothing.
  control(QStringLiteral("/control/network"),
          Json{{"public_ip", "198.51.100.8"}, {"ip_info", {{"198.51.100.8", {{"city", "X"}}}}}});
  const auto info = await(app::fetchIpInfo(*api, facts));
  // The keys are there whatever the answer holds, so callers can read them without asking first:
  // only "city" was sent, and "loc" reads as an empty text.
  EXPECT_EQ(info.keys(), (QStringList{"city", "country", "ip", "loc", "org", "region"}));
  EXPECT_EQ(info.value(QStringLiteral("loc")), "");
  EXPECT_EQ(info.value(QStringLiteral("city")), "X");
  // A connection cut in the middle ends as an empty text, not as an exception through the await.
  host("ipify", Json{{"fault", {{"kind", "reset"}}}});
  EXPECT_EQ(await(app::fetchPublicIp(*api)), "");
  host("geo", Json{{"down", true}});
  EXPECT_EQ(await(app::fetchIpCountry(*api, facts, QStringLiteral("203.0.113.10"))), "");
}

TEST_F(Facts, TheIpv6VariantAsksTheIpv6HostAndStoresNothing) {
  startWithStack();
  // A host under ".invalid" can never resolve, so the test is skipped here instead of failing for
  // want of IPv6.
  if (app::ipInfoUrl(true).contains(QLatin1String(".invalid")))
    GTEST_SKIP() << "no IPv6 loopback here";
  const auto info = await(app::fetchIpInfo(*api, facts, true));
  EXPECT_EQ(info.value(QStringLiteral("ip")), "2001:db8:113::10");
  // The IPv6 address must not become an entry of its own beside the IPv4 address that the rest of
  // the facts are about.
  EXPECT_TRUE(facts->ipFacts().isEmpty()) << "the IPv6 answer fills no cache";
  EXPECT_FALSE(app::serverContext().contains("ip_metadata"));
  host("ipinfo6", Json{{"down", true}});
  EXPECT_TRUE(await(app::fetchIpInfo(*api, facts, true)).isEmpty());
}

TEST_F(Facts, ACachedCountryIsGivenWithoutARequestAfterTheFirstLookup) {
  startWithStack();
  const QString ip = QStringLiteral("203.0.113.10");
  EXPECT_EQ(await(app::fetchIpCountry(*api, facts, ip)), "US")
      << "the first lookup bypasses the cache";
  EXPECT_EQ(requestsTo("geo"), 1);
  EXPECT_EQ(await(app::fetchIpCountry(*api, facts, ip)), "US");
  EXPECT_EQ(requestsTo("geo"), 1) << "fresh in the cache";
  // The source keeps where the value first came from: "cache:" in front of "geojs".
  EXPECT_EQ(facts->countrySource(), "cache:geojs");
  // One millisecond past the limit, the smallest step that makes the entry stale.
  clock->advance(Milliseconds(NetworkFacts::kFreshFor.count() + 1));
  EXPECT_EQ(await(app::fetchIpCountry(*api, facts, ip)), "US");
  EXPECT_EQ(requestsTo("geo"), 2) << "stale after a day";
}

TEST_F(Facts, TheCacheGivesTheLastKnownAddress) {
  // Written straight into the platform's preferences, before makeFacts(), so that the new facts
  // find it. One entry has only a country time, one is no object, and one mixes a text time with a
  // number.
  platformPrefs->values["ip_meta_cache"] =
      R"({"203.0.113.5":{"isp":"First ISP","isp_keyword":"first","country_at":1767600000000},)"
      R"("bad":"not an object",)"
      R"("198.51.100.9":{"isp":"Second ISP","isp_keyword":"second","country_at":"2026-01-05","isp_at":1767600000000}})";
  makeFacts();
  // The entry "bad" is dropped by itself; the two valid ones beside it survive.
  EXPECT_EQ(facts->ipFacts().size(), 2);
  EXPECT_EQ(facts->lastKnownIp(), "198.51.100.9");
  EXPECT_EQ(facts->lastKnownIsp(), "Second ISP");
  EXPECT_EQ(facts->lastKnownIspKeyword(), "second");
  EXPECT_TRUE(facts->ipFactsCached());
  const QVariantMap second = facts->ipFacts().value("198.51.100.9");
  EXPECT_EQ(second.value("country_at").typeId(), QMetaType::QString) << "a text stays a text";
  // Times are stored as milliseconds since the epoch and read back as date and time values.
  EXPECT_EQ(second.value("isp_at").toDateTime(), QDateTime::fromMSecsSinceEpoch(1767600000000));
  EXPECT_EQ(facts->ipFacts().value("203.0.113.5").value("country_at").typeId(),
            QMetaType::QDateTime);
  EXPECT_EQ(facts->publicIp(), "198.51.100.9") << "no current address: the last known one";
}

TEST_F(Facts, ARestartOnTheSameNetworkFetchesTheIspOnceThenFromTheCache) {
  startWithStack();
  run(facts->lookupPublicIp());
  run(facts->refreshIsp(Milliseconds(10000)));
  ASSERT_EQ(ispLookups(), 1);
  run(app::sleepFor(Milliseconds(1)));

  // The next start reads the cache: the last-known facts, and one lookup from the network.
  makeFacts();
  EXPECT_EQ(facts->lastKnownIp(), "203.0.113.10");
  EXPECT_EQ(facts->isp(), "Example Telecom") << "the last-known ISP before any lookup";
  // The address equals the last known one, yet its ISP is still asked for once, since the network
  // may have changed while the app was not running. Setting it again below stays with the cache,
  // so the count goes from 1 to 2 and stops there.
  run(facts->setPublicIp(QStringLiteral("203.0.113.10")));
  ASSERT_TRUE(facts->ispLookup());
  run(facts->ispLookup()->wait());
  EXPECT_EQ(ispLookups(), 2) << "the bypass after start";
  EXPECT_EQ(facts->ispSource(), "net");
  run(facts->setPublicIp(QStringLiteral("203.0.113.10")));
  EXPECT_EQ(ispLookups(), 2);
  EXPECT_EQ(facts->ispSource(), "cache");
  EXPECT_EQ(facts->currentIsp(), "Example Telecom");

  // An entry whose ISP is older than a day is fetched again.
  clock->advance(Milliseconds(NetworkFacts::kFreshFor.count() + 1000));
  run(facts->setPublicIp(QStringLiteral("203.0.113.10")));
  run(facts->refreshIsp(Milliseconds(10000)));
  EXPECT_EQ(ispLookups(), 3);

  // A new address replaces the stored entry of the previous one.
  control(QStringLiteral("/control/network"),
          Json{{"public_ip", "198.51.100.7"},
               {"isp", {{"198.51.100.7", {{"isp", "Other Net"}, {"isp_keyword", "othernet"}}}}}});
  run(facts->refreshPublicIp());
  run(facts->refreshIsp(Milliseconds(10000)));
  run(app::sleepFor(Milliseconds(1)));
  const Json cache = storedCache();
  EXPECT_EQ(cache.size(), 1u) << cache.dump();
  EXPECT_TRUE(cache.contains("198.51.100.7")) << cache.dump();
  EXPECT_EQ(facts->currentIsp(), "Other Net") << cache.dump();
}

TEST_F(Facts, TheNodeCodeReachesTheLookupsThroughTheService) {
  startWithStack();
  // Ownership moves to a shared pointer because the locator has to hold the service too. The
  // fixture's own pointer is empty from here on, and TearDown() has nothing left to destroy
  // through it.
  std::shared_ptr<app::TunnelConnectionService> registered(std::move(service));
  facts = &registered->facts();
  facts->setApiSource([this] { return api; });
  facts->setCountrySink([](const QString&) {});
  app::ServiceLocator::instance().registerSingleton<app::ConnectionService>(registered);
  // Runs after the service is registered and before nodeTunnel() is asked for, so that the
  // tunnel's calls end in these facts.
  app::installNodeWiring();
  const std::shared_ptr<app::NodeTunnel> tunnel = app::nodeTunnel();
  run(tunnel->lookupPublicIp(Milliseconds(10000)));
  EXPECT_EQ(tunnel->publicIp(), "203.0.113.10");
  run(tunnel->refreshIsp(Milliseconds(10000)));
  EXPECT_EQ(tunnel->isp(), "Example Telecom");
  EXPECT_EQ(tunnel->ispKeyword(), "exampletel");
  // The object belongs to the shared service now, so the fixture must not keep pointing at it
  // after the test.
  facts = nullptr;
}

// Network changes with scripted STUN answers and no web services: every lookup is counted.
class Changes : public Facts {
 protected:
  void SetUp() override {
    Facts::SetUp();
    makeFacts();
    // Without a client the web steps of the chain drop out, and an address can come only from the
    // scripted STUN answer.
    facts->setApiSource([] { return std::shared_ptr<app::BackendApiClient>(); });
    // A single server means one runner call for each lookup, which lets stunCalls count lookups.
    platform::Settings::instance().set(QStringLiteral("connection.stun_servers"),
                                       Json::array({"192.0.2.9:3478"}));
    // The lambda only forwards to a member coroutine, so the waiting frame depends on the fixture
    // and not on a closure.
    facts->setStunRunner([this](QString, int, bool) -> QCoro::Task<QString> { return answer(); });
  }
  QCoro::Task<QString> answer() {
    ++stunCalls;
    co_await app::sleepFor(Milliseconds(10));
    // Read after the wait, so a test can still change the answer of a lookup that is already
    // running.
    const QString copy = stunAnswer;
    co_return copy;
  }
  int stunCalls = 0;
  QString stunAnswer;
};

TEST_F(Changes, ConcurrentLookupsShareOneRun) {
  stunAnswer = QStringLiteral("198.51.100.20");
  auto first = start(facts->lookupPublicIp());
  // Starts while the first is inside its 10 ms wait, so it joins that run instead of asking the
  // server again.
  auto second = start(facts->lookupPublicIp());
  EXPECT_TRUE(facts->ipLookup());
  clock->advance(Milliseconds(20));
  ASSERT_TRUE(settle([&] { return first.done() && second.done(); }));
  EXPECT_EQ(stunCalls, 1);
  EXPECT_EQ(facts->currentIp(), "198.51.100.20");
  EXPECT_FALSE(facts->ipLookup()) << "the slot is empty once the lookup ended";
  EXPECT_EQ(facts->ipSource(), "stun:192.0.2.9");
}

TEST_F(Changes, RetriesWaitTwoFourAndSixSecondsAndStopWhenTheTunnelComesUp) {
  // The empty answer counts as a failure. With 10 ms for each answer, the tries start at 0, 2010,
  // 6020 and 12030 ms; the clock stands at 20, 1990, 2030, 6030 and 12030 ms at the counts below.
  auto r = start(facts->refreshPublicIp(true));
  clock->advance(Milliseconds(20));
  EXPECT_EQ(stunCalls, 1);
  clock->advance(Milliseconds(1970));
  EXPECT_EQ(stunCalls, 1) << "the first wait is 2 s";
  clock->advance(Milliseconds(40));
  EXPECT_EQ(stunCalls, 2);
  clock->advance(Milliseconds(4000));
  EXPECT_EQ(stunCalls, 3);
  clock->advance(Milliseconds(6000));
  EXPECT_EQ(stunCalls, 4);
  // Far longer than the waits before, so a fifth try would show up here.
  clock->advance(Milliseconds(20000));
  ASSERT_TRUE(settle([&] { return r.done(); }));
  EXPECT_EQ(stunCalls, 4) << "four tries in all";
  EXPECT_TRUE(facts->currentIp().isEmpty());

  stunCalls = 0;
  auto up = start(facts->refreshPublicIp(true));
  clock->advance(Milliseconds(20));
  // The tunnel comes up during the first 2 s wait. A good answer is then put in place, so that a
  // further try would not only raise the count but also set an address.
  service->setTunnelUp(true);
  stunAnswer = QStringLiteral("198.51.100.20");
  clock->advance(Milliseconds(3000));
  ASSERT_TRUE(settle([&] { return up.done(); }));
  EXPECT_EQ(stunCalls, 1) << "the retry stops when the tunnel is up";
  EXPECT_TRUE(facts->currentIp().isEmpty());
}

TEST_F(Changes, NetworkTypeEventsMarkAndRefresh) {
  struct Key {
    QStringList types;
    const char* key;
  } keys[] = {{{"wifi", "ethernet"}, "ethernet+wifi"},
              {{"ethernet", "wifi"}, "ethernet+wifi"},
              {{"mobile", "vpn"}, "mobile"},
              {{"bluetooth"}, ""}};
  // The key is sorted, so the order of a report does not matter. "vpn" adds nothing to it, and
  // "bluetooth" alone gives an empty key.
  for (const Key& k : keys) EXPECT_EQ(NetworkFacts::networkTypeKey(k.types), k.key);

  stunAnswer = QStringLiteral("198.51.100.20");
  facts->onNetworkChanged({QStringLiteral("none")});
  facts->onNetworkChanged({});
  EXPECT_FALSE(facts->networkTypeKnown()) << "only none: ignored";

  // The first event: the IP is stale, so a refresh is scheduled 2 s later.
  facts->onNetworkChanged({QStringLiteral("wifi")});
  EXPECT_TRUE(facts->networkTypeKnown());
  EXPECT_FALSE(facts->networkEventAt()) << "no mark for the first event";
  ASSERT_TRUE(facts->ipLookup());
  // 1990 ms is just short of the 2 s delay; the next 50 ms bring the clock to 2040 ms, past the
  // delay and the 10 ms of the answer.
  clock->advance(Milliseconds(1990));
  EXPECT_EQ(stunCalls, 0);
  clock->advance(Milliseconds(50));
  ASSERT_TRUE(settle([&] { return !facts->ipLookup(); }));
  EXPECT_EQ(facts->currentIp(), "198.51.100.20");
  EXPECT_FALSE(facts->isIpStale());

  // The same key again: marked and refreshed, but the 12-second timer does not start.
  facts->onNetworkChanged({QStringLiteral("wifi")});
  EXPECT_TRUE(facts->networkEventAt());
  EXPECT_TRUE(facts->isIpStale()) << "a mark makes the IP stale";
  EXPECT_TRUE(facts->ipLookup());
  EXPECT_FALSE(facts->isNetworkChangeTimerActive());
  clock->advance(Milliseconds(2100));
  ASSERT_TRUE(settle([&] { return !facts->ipLookup(); }));

  // Another key starts the timer; its end looks the address up again with retry.
  facts->onNetworkChanged({QStringLiteral("ethernet")});
  EXPECT_EQ(facts->lastNetworkTypeKey(), "ethernet");
  EXPECT_TRUE(facts->isNetworkChangeTimerActive());
  EXPECT_TRUE(facts->isNetworkChangeRecent());
  // Counted from here, so the checks below see only the lookups of the ethernet event.
  const int before = stunCalls;
  stunAnswer = QStringLiteral("198.51.100.21");
  clock->advance(Milliseconds(2100));
  ASSERT_TRUE(settle([&] { return !facts->ipLookup(); }));
  EXPECT_EQ(stunCalls, before + 1);
  EXPECT_EQ(facts->currentIp(), "198.51.100.21");
  EXPECT_FALSE(facts->networkEventAt()) << "the address changed: the mark is dropped";
  // 2100 and 10000 ms make 12100 ms since the event, just past the 12 seconds of the timer.
  clock->advance(Milliseconds(10000));
  EXPECT_FALSE(facts->isNetworkChangeTimerActive());
  EXPECT_EQ(stunCalls, before + 1) << "no mark left: the timer's end looks nothing up";

  // With the tunnel up an event only marks.
  service->setTunnelUp(true);
  facts->onNetworkChanged({QStringLiteral("wifi")});
  EXPECT_TRUE(facts->networkEventAt());
  EXPECT_FALSE(facts->ipLookup());
  EXPECT_FALSE(facts->isNetworkChangeTimerActive());
}

TEST_F(Changes, ThePlatformStatusGivesTheNetworkTypes) {
  using R = QNetworkInformation::Reachability;
  using M = QNetworkInformation::TransportMedium;
  struct Case {
    R reachability;
    M medium;
    // The reachability decides first: a disconnected WiFi is "none". Reaching only the local site
    // still counts as connected, and an unknown medium becomes "other".
    const char* types;
  } cases[] = {{R::Disconnected, M::WiFi, "none"},     {R::Online, M::WiFi, "wifi"},
               {R::Online, M::Ethernet, "ethernet"},   {R::Site, M::Cellular, "mobile"},
               {R::Online, M::Bluetooth, "bluetooth"}, {R::Unknown, M::Unknown, "other"}};
  for (const Case& c : cases)
    EXPECT_EQ(app::networkTypesOf(c.reachability, c.medium).join(QLatin1Char(',')), c.types);
  // A report reaches the facts: the first event only learns the key.
  app::NetworkTypeMonitor monitor;
  monitor.feed(*facts);
  // The signal is emitted by hand, so the test does not depend on the machine's real network.
  Q_EMIT monitor.typesChanged({QStringLiteral("wifi")});
  EXPECT_TRUE(facts->networkTypeKnown());
  EXPECT_EQ(facts->lastNetworkTypeKey(), "wifi");
  Q_EMIT monitor.typesChanged({QStringLiteral("none")});
  EXPECT_FALSE(facts->networkEventAt()) << "no connection: ignored";
  // The key goes from "wifi" to "ethernet", as the "none" in between did not replace it. That
  // makes this a change, with both mark and timer.
  Q_EMIT monitor.typesChanged({QStringLiteral("ethernet")});
  EXPECT_TRUE(facts->networkEventAt());
  EXPECT_TRUE(facts->isNetworkChangeTimerActive());
}

TEST_F(Changes, StunInsideTheTunnelGoesThroughTheHost) {
  platform::ChannelRegistry registry;
  app::service<app::Toolkit>().attach(&engine, &window, &registry);
  // The handler refers to calls and reply by reference, so each step below can set the next answer
  // and then look at what was sent.
  QList<platform::MethodCall> calls;
  QVariant reply;
  registry.hostChannel(app::kVpnChannelName)
      ->setMethodCallHandler([&](const platform::MethodCall& c, platform::MethodResult r) {
        calls << c;
        r.success(reply);
      });
  stunAnswer = QStringLiteral("198.51.100.20");
  // Tunnel down: the probe runs here even when asked for the tunnel.
  EXPECT_EQ(await(facts->stunRequest(3478, QStringLiteral("192.0.2.9"), true), Milliseconds(10)),
            "198.51.100.20");
  EXPECT_TRUE(calls.isEmpty());
  service->setTunnelUp(true);
  reply = QVariantMap{{QStringLiteral("ip"), QStringLiteral("203.0.113.99")}};
  EXPECT_EQ(await(facts->stunRequest(3479, QStringLiteral("192.0.2.9"), true, true)),
            "203.0.113.99");
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(calls[0].method, "get_stun_ip");
  // All arguments travel as texts, the port and the flag included: 3479 becomes "3479" and true
  // becomes "true".
  EXPECT_EQ(calls[0].arguments,
            (platform::MethodArguments{
                {"server", "192.0.2.9"}, {"port", "3479"}, {"prefer_ipv6", "true"}}));
  // A map without "ip" and a reply that is no map both end as an empty address, the same result as
  // a server that gave nothing.
  reply = QVariantMap{{QStringLiteral("other"), 1}};
  EXPECT_EQ(await(facts->stunRequest(3479, QStringLiteral("192.0.2.9"), true)), "") << "no ip";
  reply = QStringLiteral("203.0.113.99");
  EXPECT_EQ(await(facts->stunRequest(3479, QStringLiteral("192.0.2.9"), true)), "") << "no map";
  // Without viaTunnel the channel is never used.
  EXPECT_EQ(await(facts->stunRequest(3478, QStringLiteral("192.0.2.9")), Milliseconds(10)),
            "198.51.100.20");
  // Three of the five requests reached the host: those that asked for the tunnel while it was up.
  // The first had no tunnel, and the last did not ask for it.
  EXPECT_EQ(calls.size(), 3);
}

}  // namespace
}  // namespace nettest
