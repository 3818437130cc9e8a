// Routing modes, split-rule values and routing-mode changes on the channel.

#include "connection_world.h"

#include "app/core/service_locator.h"
#include "shared/remote_pattern.h"

#include <QFile>

using namespace connectiontest;
using app::Milliseconds;

namespace {

// Routing tests on the shared connection world. The offered modes come from
// RemoteConfig::routingModes and take effect through applySplitSettings, so a change of the one is
// followed by a call of the other.
class Routing : public ConnectionWorld {
 protected:
  void dynamicMode() {
    // The capital letter is deliberate cover: "Dynamic" has to work like the "dynamic" used in the
    // tables below.
    app::service<app::RemoteConfig>().routingModes =
        Json{{"split_app", false}, {"split_domain", "Dynamic"}};
    app::applySplitSettings();
  }
  void fixedMode() {
    app::service<app::RemoteConfig>().routingModes =
        Json{{"split_app", false}, {"split_domain", "fixed"}};
    app::applySplitSettings();
  }
  void saveSets(const char* modeKey, Json sets) { app::savedRuleSets()[modeKey] = std::move(sets); }
  // Keeps the table's own order, so a comparison with a list checks the order of the modes as well
  // as their names.
  static QStringList keys(const Json& table) {
    QStringList out;
    for (auto it = table.begin(); it != table.end(); ++it) out << QString::fromStdString(it.key());
    return out;
  }
};

// The helper offers a tunnel and a proxy form of each mode, the packet tunnel a single form.
// Domain rules are shared by the two helper forms, so ruleSetsKey turns the tunnel key into the
// proxy key; a key for apps has no such partner and comes back unchanged.
TEST_F(Routing, TheTableOfEachBackEnd) {
  EXPECT_EQ(keys(app::routingModeTable()),
            (QStringList{"global_tun", "global_proxy", "split_tun_domain_included",
                         "split_tun_domain_excluded", "split_proxy_domain_included",
                         "split_proxy_domain_excluded"}));
  EXPECT_EQ(app::ruleSetsKey("split_tun_domain_excluded"), "split_proxy_domain_excluded");
  EXPECT_EQ(app::ruleSetsKey("split_tun_apps_included"), "split_tun_apps_included");
  testsupport::setTunnelCarrier(platform::TunnelCarrier::PacketTunnelExtension);
  EXPECT_EQ(keys(app::routingModeTable()),
            (QStringList{"global_net_ext", "split_net_ext_domain_included",
                         "split_net_ext_domain_excluded"}));
  // The preference is accepted but has no effect on the mode key with this back end.
  service->setProxyPreferred(true);
  EXPECT_EQ(service->routingModeKey(), "global_net_ext") << "the proxy needs the helper";
}

// Every mode of the table, for either back end and with or without the default split texts,
// has its title and description in both shipped tables: the settings row and the routing-mode
// page show them instead of the bare key.
TEST_F(Routing, EveryModeHasItsTextsInBothTables) {
  for (const char* code : {"en", "zh_hans"}) {
    SCOPED_TRACE(code);
    QFile file(QStringLiteral(":/assets/l10n/%1.json").arg(QLatin1String(code)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Parsing without exceptions turns a broken file into a discarded value, which the is_object
    // check below then reports.
    const Json texts = Json::parse(file.readAll().toStdString(), nullptr, false);
    ASSERT_TRUE(texts.is_object());
    for (const auto carrier :
         {platform::TunnelCarrier::Helper, platform::TunnelCarrier::PacketTunnelExtension}) {
      testsupport::setTunnelCarrier(carrier);
      for (const bool defaultTexts : {false, true}) {
        // routingModeTable reads this flag when called, so the table has to be built anew for each
        // value.
        app::splitModeFlags().splitModeDefault = defaultTexts;
        const Json table = app::routingModeTable();
        for (auto it = table.begin(); it != table.end(); ++it) {
          // An entry may name another text stem; without one its own key serves. For global_tun
          // without such a name the texts looked up are "global_tun_mode" and
          // "global_tun_mode_desc".
          const std::string stem = it.value().value("default_translation_key", it.key());
          for (const std::string& key : {stem + "_mode", stem + "_mode_desc"}) {
            EXPECT_TRUE(texts.contains(key) && texts[key].is_string() &&
                        !texts[key].get<std::string>().empty())
                << key;
          }
        }
      }
    }
  }
}

// A helper run by the user (no tunnel device) makes every connect a proxy one, without
// touching the user's stored choice; the packet-tunnel back end is not affected.
TEST_F(Routing, AHelperRunByTheUserConnectsThroughTheProxy) {
  // Settings is one instance for the whole process, so the flag is taken back in a destructor:
  // that also runs when the ASSERT below leaves the test early, and later tests do not inherit the
  // mode.
  struct UserMode {
    UserMode() { platform::Settings::instance().set(QStringLiteral("helper.user_mode"), true); }
    ~UserMode() { platform::Settings::instance().set(QStringLiteral("helper.user_mode"), false); }
  } userMode;
  EXPECT_TRUE(service->usesProxy());
  EXPECT_EQ(service->routingModeKey(), "global_proxy");
  // usesProxy tells what a connect will do, proxyPreferred what the user chose; only the first
  // follows the user mode.
  EXPECT_FALSE(service->proxyPreferred());
  run(service->connect());
  const auto on = bridge->callsOf({"on"});
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].arguments.value(QStringLiteral("useProxy")), QStringLiteral("1"));
  // The user-mode setting is still on here, so the change of back end alone turns the answer.
  testsupport::setTunnelCarrier(platform::TunnelCarrier::PacketTunnelExtension);
  EXPECT_FALSE(service->usesProxy());
}

// Separates the filter the user stored from the one in effect. With "fixed", a stored
// domain_excluded acts as domain_included; with "off" it acts as none and the mode is global; the
// stored text survives both. An apps filter picks its mode but gives an empty splitFilter, which
// carries domain filters only. Forced routing is on in the global and proxy rows and "auto" in the
// tunnel rows that include domains or apps.
TEST_F(Routing, ModeKeysForceRoutingAndFilters) {
  struct Case {
    const char* splitDomain;
    bool proxy;
    const char* filter;
    const char* key;
    bool force;
    const char* splitFilter;
  } cases[] = {
      {"dynamic", true, "domain_excluded", "split_proxy_domain_excluded", true, "domain_excluded"},
      {"dynamic", false, "domain_included", "split_tun_domain_included", false, "domain_included"},
      {"dynamic", false, "apps_included", "split_tun_apps_included", false, ""},
      {"fixed", false, "domain_excluded", "split_tun_domain_included", false, "domain_included"},
      {"off", false, "domain_excluded", "global_tun", true, ""},
      {"dynamic", true, "", "global_proxy", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    app::service<app::RemoteConfig>().routingModes =
        Json{{"split_app", true}, {"split_domain", c.splitDomain}};
    service->setSplitFilter(QString::fromLatin1(c.filter));
    app::applySplitSettings();
    service->setProxyPreferred(c.proxy);
    EXPECT_EQ(service->routingModeKey(), c.key);
    EXPECT_EQ(service->forceRouting(), c.force);
    EXPECT_EQ(service->forceRoutingState(), c.force ? "on" : "auto");
    EXPECT_EQ(service->splitFilter(), c.splitFilter);
    EXPECT_EQ(service->chosenSplitFilter(), c.filter) << "the stored filter is kept";
  }
  // The last row's choices, an empty filter and the proxy, have to be in the preferences too.
  EXPECT_EQ(prefs->getString("splitModeFilter"), "");
  EXPECT_EQ(prefs->getBool("proxyPreferred"), true);
}

// Runs the whole way from the remote texts and the user's sets to the four values for the host. An
// empty domain list is "(?:-^-^-)" for the helper: it asks for the start of the text after a dash,
// so it matches nothing. The packet tunnel gets an empty text instead. Address lists are empty
// texts for both.
TEST_F(Routing, SplitValuesOfTheModes) {
  struct Case {
    const char* name;
    bool packetTunnel;
    const char* mode;  // routing_modes "split_domain"
    const char* filter;
    std::map<QString, QString> remoteKeys;
    Json sets;  // the user's sets of the mode (none: the first-run default)
    std::map<QString, QString> expected;
  };
  const Json userSets = Json::array(
      {Json{{"name", "default"}},
       Json{{"name", "mine"}, {"matchType", "contains"}, {"aliasURL", {"a.b", "cd"}}},
       Json{{"name", "mine again"}, {"rules", {"cd", "10.0.0.1", "2001:db8::1", "10.0.0.0/33"}}}});
  const Case cases[] = {
      {"global, helper",
       false,
       "dynamic",
       "",
       {},
       Json(),
       {{"domainWhitelist", "(?:-^-^-)"},
        {"domainBlacklist", "(?:-^-^-)"},
        {"cidrWhitelist", ""},
        {"cidrBlacklist", ""}}},
      {"global, packet tunnel",
       true,
       "dynamic",
       "",
       {},
       Json(),
       {{"domainWhitelist", ""},
        {"domainBlacklist", ""},
        {"cidrWhitelist", ""},
        {"cidrBlacklist", ""}}},
      {"included, fixed, no remote rules",
       false,
       "fixed",
       "domain_included",
       {},
       Json(),
       {{"domainWhitelist", "(?:-^-^-)"},
        {"domainBlacklist", "(?:-^-^-)"},
        {"cidrWhitelist", ""},
        {"cidrBlacklist", ""}}},
      {"included, dynamic, user sets and remote rules",
       false,
       "dynamic",
       "domain_included",
       {{"split_routing_domain_included_rules", ".*remote\\.test.*"},
        {"split_routing_cidr_included_rules",
         "10.0.0.1, 10.0.0.1|192.0.2.0/24 nonsense 300.1.1.1"}},
       userSets,
       {{"domainWhitelist", "(?:a\\.b|cd|10\\.0\\.0\\.0\\/33)|remote\\.test"},
        {"domainBlacklist", "(?:-^-^-)"},
        {"cidrWhitelist", "10.0.0.1/32,2001:db8::1/128,192.0.2.0/24"},
        {"cidrBlacklist", ""}}},
      {"excluded, dynamic, the remote rules only",
       false,
       "dynamic",
       "domain_excluded",
       {{"split_routing_domain_excluded_rules", "^(?!.*(a|b)).*$"},
        {"split_routing_cidr_excluded_rules", "198.51.100.7"}},
       Json(),
       {{"domainWhitelist", "(?:-^-^-)"},
        {"domainBlacklist", "(a|b)"},
        {"cidrWhitelist", ""},
        {"cidrBlacklist", "198.51.100.7/32"}}},
      {"excluded, a remote text of the wrong form contributes nothing",
       false,
       "dynamic",
       "domain_excluded",
       {{"split_routing_domain_excluded_rules", "^(?!.*(a|b))"}},
       Json(),
       {{"domainWhitelist", "(?:-^-^-)"},
        {"domainBlacklist", "(?:-^-^-)"},
        {"cidrWhitelist", ""},
        {"cidrBlacklist", ""}}},
      {"included, a whole remote text that does not compile is ignored",
       false,
       "dynamic",
       "domain_included",
       {{"split_routing_domain_whitelist_rules", "(unclosed"}},
       Json(),
       {{"domainWhitelist", "(?:-^-^-)"},
        {"domainBlacklist", "(?:-^-^-)"},
        {"cidrWhitelist", ""},
        {"cidrBlacklist", ""}}},
      {"included, fixed takes the older remote key",
       false,
       "fixed",
       "domain_included",
       {{"split_tunnel_rules", ".*old\\.test.*"},
        {"split_routing_domain_included_rules", "new\\.test"}},
       Json(),
       {{"domainWhitelist", "old\\.test"},
        {"domainBlacklist", "(?:-^-^-)"},
        {"cidrWhitelist", ""},
        {"cidrBlacklist", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::service<app::RemoteConfig>().keyMap.clear();
    // Dropping the caches along with the remote texts keeps a row from seeing patterns parsed for
    // the row before.
    app::ServiceLocator::instance().forget<app::SplitRuleCaches>();
    for (const auto& [k, v] : c.remoteKeys) remote(k, v);
    testsupport::setTunnelCarrier(c.packetTunnel ? platform::TunnelCarrier::PacketTunnelExtension
                                                 : platform::TunnelCarrier::Helper);
    app::service<app::RemoteConfig>().routingModes =
        Json{{"split_app", false}, {"split_domain", c.mode}};
    service->setSplitFilter(QString::fromLatin1(c.filter));
    app::applySplitSettings();
    // Forgotten sets are built afresh at the next use, so a row without sets of its own starts
    // from the first-run default and not from the previous row's sets.
    app::ServiceLocator::instance().forget<app::SavedRuleSets>();
    // The key depends on the mode in effect, so the sets can be stored only after the filter and
    // the split settings are applied; earlier they would land under another mode.
    if (!c.sets.is_null())
      app::savedRuleSets()[app::toStd(app::ruleSetsKey(service->routingModeKey()))] = c.sets;
    const auto values = service->splitRuleValues();
    for (const auto& [k, v] : c.expected) EXPECT_EQ(values.value(k), v) << k.toStdString();
    // All four names are present even when their values are empty.
    EXPECT_EQ(values.size(), 4);
  }
}

// Apart from "regex", a value is escaped and then anchored by its type; an unknown type acts like
// "contains". The wildcard form takes the domain and its subdomains: "a.b" and "x.a.b" match,
// "xa.b" does not, as a dot or the start has to come before it. A regex is kept as written inside
// a group, or refused if it does not compile.
TEST_F(Routing, RulesToPatterns) {
  struct Case {
    const char* value;
    const char* type;
    std::optional<QString> pattern;
  } cases[] = {
      {"a.b", "wildcard", QStringLiteral("(?:^|\\.)a\\.b$")},
      {"a.b", "equals", QStringLiteral("^a\\.b$")},
      {"a.b", "startswith", QStringLiteral("^a\\.b")},
      {"a.b", "endswith", QStringLiteral("a\\.b$")},
      {"a.b", "contains", QStringLiteral("a\\.b")},
      {"a.b", "something else", QStringLiteral("a\\.b")},
      {"^x+$", "regex", QStringLiteral("(?:^x+$)")},
      {"(x", "regex", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::ruleToRegex(c.value, c.type), c.pattern) << c.value << " " << c.type;
  // With false as the last argument the pattern is padded to cover the whole text instead of
  // finding a part of it.
  EXPECT_EQ(app::ruleToRegex("a.b", "contains", false), ".*a\\.b.*");
  EXPECT_FALSE(
      app::ruleToRegex(QString(int(plenvik::pattern::kMaxLength) + 1, QLatin1Char('a')), "regex"))
      << "a pattern over the cap is refused";

  // A rule set's entries: texts, objects with their own type, blanks skipped.
  const Json set = {{"matchType", "equals"},
                    {"rules",
                     {" x.test ", "", Json{{"value", "y.test"}, {"matchType", "wildcard"}},
                      Json{{"value", "z"}}, 5, Json{{"value", "  "}}}}};
  // " x.test " is trimmed and takes the set's "equals", as does the object "z" without a type;
  // y.test keeps its own "wildcard". The number 5 is skipped like the blanks, so six entries give
  // three rules.
  EXPECT_EQ(app::ruleEntries(set),
            (QList<app::RuleEntry>{{"x.test", "equals"}, {"y.test", "wildcard"}, {"z", "equals"}}));
}

TEST_F(Routing, AddressesAndRemotePatterns) {
  // Spaces around the text are allowed, and so is a prefix of 0, which covers every address of its
  // family.
  for (const char* ok :
       {"10.0.0.1", " 10.0.0.0/8 ", "2001:db8::1", "2001:db8::/32", "::/0", "0.0.0.0/0"})
    EXPECT_TRUE(app::isValidCidr(ok)) << ok;
  // A prefix may not pass 32 for IPv4 or 128 for IPv6, nor be empty or a word. Host names,
  // addresses with a zone and shortened addresses are refused too.
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.1/x", "10.0.0.1/",
                          "example.test", "fe80::1%eth0", "10.0.0"})
    EXPECT_FALSE(app::isValidCidr(bad)) << bad;
  // A single address becomes a range of one, with the full prefix of its family; a range keeps the
  // prefix it has.
  EXPECT_EQ(app::normalizeCidr("10.0.0.1"), "10.0.0.1/32");
  EXPECT_EQ(app::normalizeCidr("2001:db8::1"), "2001:db8::1/128");
  EXPECT_EQ(app::normalizeCidr("10.0.0.0/8"), "10.0.0.0/8");

  remote("split_routing_cidr_included_rules", "10.0.0.1, 10.0.0.1|192.0.2.0/24");
  const auto entry = app::cidrRuleSet(false);
  // The parsed list keeps the repeated address, and only the joined text drops it. The argument
  // false picks the included rules.
  EXPECT_EQ(entry.parsed, (QStringList{"10.0.0.1/32", "10.0.0.1/32", "192.0.2.0/24"}));
  EXPECT_EQ(entry.joined, "10.0.0.1/32,192.0.2.0/24");
  remote("split_routing_cidr_included_rules", "198.51.100.0/24");
  EXPECT_EQ(app::cidrRuleSet(false).joined, "198.51.100.0/24")
      << "a changed text replaces the cached entry";

  // Only a real ".*" at an end may go. Cutting ".*?abc" would leave "?abc", which has nothing to
  // repeat. In "abc\.*" the dot is escaped, so the star repeats a literal dot; in "abc\\.*" the
  // two backslashes are one literal backslash, the dot is free and the ending goes. A bare ".*"
  // stays, since nothing would be left of it.
  struct Unwrap {
    const char* text;
    const char* core;
  } included[] = {{".*abc.*", "abc"},
                  {".*?abc", ".*?abc"},
                  {"abc\\.*", "abc\\.*"},
                  {".*", ".*"},
                  {"abc\\\\.*", "abc\\\\"}};
  for (const Unwrap& u : included) EXPECT_EQ(app::unwrapIncludedPattern(u.text), u.core) << u.text;
  // Takes off "^(?!.*" in front and ").*$" behind. In the third text that would leave "a)|(b", cut
  // out of two separate groups, so the balance check refuses it.
  EXPECT_EQ(app::unwrapExcludedPattern("^(?!.*(a|b)).*$"), QStringLiteral("(a|b)"));
  EXPECT_EQ(app::unwrapExcludedPattern("^(?!.*(a|b))"), std::nullopt);
  EXPECT_EQ(app::unwrapExcludedPattern("^(?!.*a)|(b).*$"), std::nullopt) << "unbalanced core";
  // Parentheses inside a character class or after a backslash do not count. Equal numbers are not
  // enough: ")(" closes a group before one is open. A class left open fails as well.
  EXPECT_TRUE(app::hasBalancedGroups("(a[)]\\))"));
  EXPECT_FALSE(app::hasBalancedGroups(")("));
  EXPECT_FALSE(app::hasBalancedGroups("[abc"));
  // The second argument is the remote pattern. A blank one is left out, since a bar with nothing
  // after it would match every domain; with no user patterns the remote one stands alone, without
  // a group.
  EXPECT_EQ(app::joinDomainPatterns({"a", "b"}, " "), "(?:a|b)");
  EXPECT_EQ(app::joinDomainPatterns({}, "r"), "r");
}

TEST_F(Routing, TheSharedValidatorIsTheCoresCheck) {
  std::string error;
  EXPECT_TRUE(plenvik::pattern::isValid("(?:a\\.b|cd)", &error));
  EXPECT_TRUE(plenvik::pattern::isValid("\\u0041", &error))
      << "ECMAScript-style escapes: " << error;
  EXPECT_FALSE(plenvik::pattern::isValid("a\\C", &error)) << "never \\C";
  EXPECT_FALSE(plenvik::pattern::isValid("(a", &error));
  EXPECT_FALSE(error.empty());
  // The cap itself is still allowed and one character more is not. The error pointer may be left
  // out.
  EXPECT_TRUE(plenvik::pattern::isValid(std::string(plenvik::pattern::kMaxLength, 'a')));
  EXPECT_FALSE(
      plenvik::pattern::isValid(std::string(plenvik::pattern::kMaxLength + 1, 'a'), &error));
  // The word shows that the length was the ground for refusal; the pattern is otherwise valid.
  EXPECT_NE(error.find("longer"), std::string::npos);
}

TEST_F(Routing, ApplyingAModeSendsEachValueOnceAndOnlyAfterTheHostTookIt) {
  dynamicMode();
  service->setSplitFilter(QStringLiteral("domain_included"));
  // The second application finds the values the host already took and sends nothing, hence one
  // call of each method below.
  runDone(service->applyRoutingMode());
  runDone(service->applyRoutingMode());
  EXPECT_EQ(bridge->methods(), (QStringList{"set_force_routing", "set_split_rules"}));
  EXPECT_EQ(bridge->callsOf({"set_force_routing"})[0].arguments, args({{"state", "auto"}}));

  // A failed send is not recorded: the next application sends again.
  remote("split_routing_cidr_excluded_rules", "198.51.100.7");
  // The excluded mode differs from the included one in both values, "on" for "auto" and a new
  // blacklist, so both methods have something to send.
  service->setSplitFilter(QStringLiteral("domain_excluded"));
  bridge->scripts["set_force_routing"] = [](const MethodCall&) {
    return MethodReply::error(QStringLiteral("busy"));
  };
  // An error and a method the host does not know are two kinds of refusal; either has to leave the
  // recorded values as they were.
  bridge->scripts["set_split_rules"] = [](const MethodCall&) {
    return MethodReply::notImplemented();
  };
  runDone(service->applyRoutingMode());
  // The params are what the host last accepted, not what the present mode asks for, so they lag
  // behind until a send succeeds.
  EXPECT_EQ(service->forceRoutingParams().value("state"), "auto");
  EXPECT_EQ(service->splitRuleParams().value("cidrBlacklist"), "")
      << "still the included mode's values";
  bridge->scripts.clear();
  bridge->calls.clear();
  runDone(service->applyRoutingMode());
  EXPECT_EQ(bridge->methods({"set_force_routing", "set_split_rules"}),
            (QStringList{"set_force_routing", "set_split_rules"}));
  EXPECT_EQ(service->forceRoutingParams().value("state"), "on");
  EXPECT_EQ(service->splitRuleParams().value("cidrBlacklist"), "198.51.100.7/32");

  // Two pushes of the same values at once send once.
  bridge->calls.clear();
  // The global mode has other rule values than the ones recorded above; without this change
  // neither push would send at all.
  service->setSplitFilter(QString());
  auto first = service->pushSplitRules();
  auto second = service->pushSplitRules();
  runDone(std::move(first));
  runDone(std::move(second));
  EXPECT_EQ(bridge->count("set_split_rules"), 1);
}

TEST_F(Routing, TheLatestSendDecidesWhatCountsAsSent) {
  dynamicMode();
  remote("split_routing_cidr_included_rules", "10.9.0.0/16");
  bridge->held.insert(QStringLiteral("set_split_rules"));
  service->setSplitFilter(QStringLiteral("domain_included"));
  auto first = service->pushSplitRules();
  // Lets the first call reach the host with the included values before the filter changes; its
  // reply is held until the test gives it.
  settle();
  service->setSplitFilter(QString());
  auto second = service->pushSplitRules();
  settle();
  ASSERT_EQ(bridge->heldResults.size(), 2u);
  // The host answers the later call first.
  bridge->heldResults[1].success();
  settle();
  bridge->heldResults[0].success();
  runDone(std::move(first));
  runDone(std::move(second));
  EXPECT_EQ(service->splitRuleParams(), service->splitRuleValues())
      << "the global values, sent last";
  EXPECT_EQ(service->splitRuleParams().value("cidrWhitelist"), "");
  EXPECT_EQ(bridge->callsOf({"set_split_rules"})[1].arguments, service->splitRuleParams());
}

// A return to the values last sent while a send of others is under way is sent again: the host
// ends up with the values of the latest push, not the intermediate ones.
TEST_F(Routing, AReturnToTheSentValuesDuringASendIsSentAgain) {
  dynamicMode();
  remote("split_routing_cidr_included_rules", "10.9.0.0/16");
  runDone(service->pushSplitRules());
  const auto globalValues = service->splitRuleParams();
  ASSERT_EQ(bridge->count("set_split_rules"), 1);
  // Held only from here on, so the global values are already on record when the two overlapping
  // pushes start.
  bridge->held.insert(QStringLiteral("set_split_rules"));
  service->setSplitFilter(QStringLiteral("domain_included"));
  auto first = service->pushSplitRules();
  settle();
  service->setSplitFilter(QString());
  auto second = service->pushSplitRules();
  settle();
  ASSERT_EQ(bridge->heldResults.size(), 2u) << "the return to the sent values is a send of its own";
  bridge->heldResults[0].success();
  settle();
  bridge->heldResults[1].success();
  runDone(std::move(first));
  runDone(std::move(second));
  EXPECT_EQ(bridge->callsOf({"set_split_rules"}).back().arguments, globalValues);
  EXPECT_EQ(service->splitRuleParams(), globalValues);
}

TEST_F(Routing, AModeChangeWhileConnectedRestartsTheTunnelWithTheNewRules) {
  dynamicMode();
  service->setSplitFilter(QStringLiteral("domain_included"));
  bridge->tunnelRuns = true;
  service->setTunnelUp(true);
  // Puts the included mode's values on record first, so that the calls counted afterwards belong
  // to the change alone.
  runDone(service->applyRoutingMode());
  bridge->calls.clear();

  service->setSplitFilter(QStringLiteral("domain_excluded"));
  app::savedRuleSets()["split_proxy_domain_excluded"] =
      Json::array({Json{{"name", "mine"}, {"matchType", "equals"}, {"rules", {"x.test"}}}});
  // The argument true asks for a restart of a running tunnel. Both settings go out between "off"
  // and "on", so the new connection starts under the new rules.
  runDone(service->applyRoutingMode(true));
  EXPECT_EQ(bridge->methods({"off", "set_force_routing", "set_split_rules", "on"}),
            (QStringList{"off", "set_force_routing", "set_split_rules", "on"}));
  const auto rules = bridge->callsOf({"set_split_rules"});
  EXPECT_EQ(rules[0].arguments.value("domainBlacklist"), "(?:^x\\.test$)");
  // The added 1 allows both calls to fall into the same millisecond.
  EXPECT_LT(rules[0].atMs, bridge->callsOf({"on"})[0].atMs + 1);
  EXPECT_TRUE(service->tunnelUp());
  EXPECT_EQ(service->internetState(), 1);
  EXPECT_FALSE(service->restartPending());

  // Two quick changes: the mode moves on while the first restart pushes its rules, so that
  // one leaves the reconnect to the next application, which reconnects once.
  bridge->calls.clear();
  service->setSplitFilter(QString());
  bool switched = false;
  // Changes the mode from inside the host's answer, that is after the rules are sent and before
  // the reconnect. The flag limits this to the first push; the later one is answered plainly.
  bridge->scripts["set_split_rules"] = [&](const MethodCall&) {
    if (!switched) {
      switched = true;
      service->setSplitFilter(QStringLiteral("domain_excluded"));
    }
    return MethodReply::success(QVariant());
  };
  runDone(service->applyRoutingMode(true));
  EXPECT_TRUE(service->restartPending());
  EXPECT_FALSE(service->tunnelUp());
  EXPECT_EQ(bridge->count("on"), 0);
  // Called without true, this still reconnects, because a restart is pending. The tunnel is down
  // already, so no second "off" goes out.
  runDone(service->applyRoutingMode());
  EXPECT_FALSE(service->restartPending());
  EXPECT_EQ(bridge->count("off"), 1);
  EXPECT_EQ(bridge->count("on"), 1) << "two quick changes reconnect once";
  EXPECT_EQ(bridge->callsOf({"set_split_rules"}).back().arguments.value("domainBlacklist"),
            "(?:^x\\.test$)");
  EXPECT_TRUE(service->tunnelUp());
}

TEST_F(Routing, RemoteSettingsPushTheRulesOnlyWhileTheTunnelIsDown) {
  service->applyRemoteSettings();
  settle();
  EXPECT_EQ(bridge->count("set_split_rules"), 1);
  bridge->calls.clear();
  // The remote text and the mode both change, so there are new values to send; with the old ones a
  // missing call would prove nothing.
  remote("split_routing_cidr_included_rules", "10.1.0.0/16");
  service->setSplitFilter(QStringLiteral("domain_included"));
  service->setTunnelUp(true);
  service->applyRemoteSettings();
  settle();
  EXPECT_EQ(bridge->count("set_split_rules"), 0);
}

TEST_F(Routing, TheSplitFilterIsPublishedOnce) {
  // Sets a known starting value before the signal and the analytics calls are counted, so the same
  // value below is a true repeat.
  service->setSplitFilter(QString());
  int notified = 0;
  QObject::connect(service.get(), &app::ConnectionService::changed, [&] { ++notified; });
  const auto before = analyticsSink->calls.size();
  service->setSplitFilter(QString());
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(analyticsSink->calls.size(), before);
  service->setSplitFilter(QStringLiteral("domain_included"));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(app::serverContext()["global_mode"], false);
}

}  // namespace
