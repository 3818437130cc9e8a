// The shared records' stored forms (field order included), their text forms, the shared
// enumerations and the device model table.

#include "test_env.h"

#include "app/core/models/access.h"
#include "app/core/models/device_models.h"
#include "app/core/models/enums.h"
#include "app/core/models/node.h"
#include "app/core/models/record_text.h"
#include "app/core/models/store_credit.h"
#include "app/core/models/user_record.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Lists the keys in iteration order, which for this Json type is the order of insertion. Comparing
// the result with a list therefore checks the field order as well as the names.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Fills every field, writes the record, reads it back and writes it again; the second text must
// equal the first except for the two check-in counters.
TEST(UserRecordTest, RoundTripsItsStoredForm) {
  app::UserRecord r;
  r.data = Json{{"status", "ok"}, {"uid", 7}};
  r.token = "tok";
  r.tokens = Json::array({{{"token", "a"}, {"device", "mac"}}});
  r.app = "plenvik";
  r.uid = "7";
  r.oid = "o-1";
  r.name = "alice";
  r.email = "a@example.org";
  r.phone = "+8613800000000";
  r.type = "vip";
  r.roles = {"admin", "reseller"};
  r.point = 12;
  // Built from a UTC instant but held in local time, so the stored text expected below is the same
  // whatever zone the machine uses.
  r.endTime = QDateTime(QDate(2026, 3, 1), QTime(8, 30, 15, 250), Qt::UTC).toLocalTime();
  r.flow = 1.5e9;
  r.init = QDateTime(QDate(2025, 1, 2), QTime(0, 0), Qt::UTC).toLocalTime();
  r.deviceCount = 3;
  r.checkedInCount = 4;
  r.checkInLimit = 7;
  const Json stored = r.toJson();
  EXPECT_EQ(keysOf(stored),
            (std::vector<std::string>{"data", "token", "tokens", "app", "uid", "oid", "name",
                                      "email", "phone", "type", "roles", "point", "endTime", "flow",
                                      "init", "deviceCount", "checkedInCount", "checkInLimit"}));
  EXPECT_EQ(stored["endTime"], "2026-03-01 08:30:15.250Z");
  const app::UserRecord back = app::UserRecord::fromJson(stored);
  Json again = back.toJson();
  EXPECT_TRUE(again["checkedInCount"].is_null()) << "written only";
  EXPECT_FALSE(back.checkedInCount);
  // Reading skips both counters, so they are put back by hand. Their keys are already present in
  // the second form, which keeps their places for the comparison of the dumps.
  again["checkedInCount"] = 4;
  again["checkInLimit"] = 7;
  EXPECT_EQ(again, stored);
  EXPECT_EQ(again.dump(), stored.dump()) << "field order kept";
  // The stored text ends in Z, yet the time is converted back to local time on reading.
  EXPECT_EQ(back.endTime->timeSpec(), Qt::LocalTime);
}

// Each case stores one or a few fields and leaves the rest absent, so it also runs through the
// defaults. An absent flow means unlimited, whereas a stored 0 means none left, so the two must
// not be merged.
TEST(UserRecordTest, ReadsTheLooseFormsOfItsFields) {
  struct Case {
    const char* name;
    Json stored;
    std::function<void(const app::UserRecord&)> check;
  } cases[] = {
      {"roles as one text",
       {{"roles", "Admin, Reseller"}},
       [](const app::UserRecord& r) {
         // The text is split at commas, and each part is trimmed and put in lower case.
         EXPECT_EQ(r.roles, (QStringList{"admin", "reseller"}));
       }},
      {"roles as a list",
       {{"roles", Json::array({"admin"})}},
       [](const app::UserRecord& r) { EXPECT_TRUE(r.hasRole("admin")); }},
      {"point as a text",
       {{"point", "12"}},
       [](const app::UserRecord& r) { EXPECT_EQ(r.point, 12); }},
      {"point not a whole number",
       {{"point", "1.5"}},
       [](const app::UserRecord& r) { EXPECT_EQ(r.point, 0); }},
      {"flow 0", {{"flow", 0}}, [](const app::UserRecord& r) { EXPECT_EQ(r.flow, 0.0); }},
      {"flow absent means unlimited", Json::object(),
       [](const app::UserRecord& r) { EXPECT_FALSE(r.flow.has_value()); }},
      {"deviceCount",
       {{"deviceCount", 3}},
       [](const app::UserRecord& r) { EXPECT_EQ(r.deviceCount, 3); }},
      {"type defaults to free", Json::object(),
       [](const app::UserRecord& r) { EXPECT_EQ(r.type, "free"); }},
      {"data defaults to an empty map", Json::object(),
       [](const app::UserRecord& r) { EXPECT_EQ(r.data, Json::object()); }},
      {"a date without zone is local",
       {{"endTime", "2026-03-01 08:30:00"}},
       [](const app::UserRecord& r) {
         // A stored time without a zone is local, unlike one in a server answer, which is read as
         // UTC.
         EXPECT_EQ(*r.endTime, QDateTime(QDate(2026, 3, 1), QTime(8, 30), Qt::LocalTime));
       }},
      {"a time that is not one",
       {{"endTime", "soon"}},
       [](const app::UserRecord& r) { EXPECT_FALSE(r.endTime); }},
      {"tokens not a list stops the reading",
       {{"data", {{"a", 1}}},
        {"token", "t"},
        {"uid", "5"},
        {"tokens", "x"},
        {"deviceCount", 3},
        {"roles", Json::array({"admin"})}},
       [](const app::UserRecord& r) {
         // The wrong kind of `tokens` raises no error to the caller: what was read before it is
         // kept, and later fields such as deviceCount stay unset although the input has them. The
         // order in which fields are read is thus part of the behaviour.
         EXPECT_EQ(r.token, "t");
         EXPECT_EQ(r.uid, "5");
         EXPECT_EQ(r.data, (Json{{"a", 1}}));
         EXPECT_EQ(r.tokens, Json::array());
         EXPECT_FALSE(r.deviceCount.has_value());
         EXPECT_EQ(r.roles, QStringList{"admin"}) << "the roles are read before the tokens";
       }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, so the trace is what names the failing case.
    SCOPED_TRACE(c.name);
    c.check(app::UserRecord::fromJson(c.stored));
  }
}

// A server answer has another shape than the stored form: the token is an object, the user's
// fields sit under "user", and numbers may arrive as texts.
TEST(UserRecordTest, FillsFromAServerAnswer) {
  struct Case {
    const char* name;
    Json data;
    std::function<void(const app::UserRecord&)> check;
  };
  const std::vector<Case> cases = {
      {"no user",
       {{"status", "ok"},
        {"token", {{"token", "t"}, {"id", 9}}},
        {"tokens", Json::array({{{"id", 9}}})}},
       [](const app::UserRecord& r) {
         EXPECT_EQ(r.token, "t");
         EXPECT_EQ(r.tokenId(), "9");
         // The number of devices is the length of the tokens list. An empty list leaves it unset
         // rather than 0, as the "no tokens" case shows.
         EXPECT_EQ(r.deviceCount, 1);
         EXPECT_FALSE(r.uid);
         EXPECT_EQ(r.type, "free");
         EXPECT_EQ(r.point, 0);
         // Without a user the flow is 0, not absent, because an absent flow would read as
         // unlimited.
         EXPECT_EQ(r.flow, 0.0);
         EXPECT_EQ(r.dataStatus(), "ok");
       }},
      {"roles text",
       {{"user", {{"roles", " Admin , vip "}}}},
       [](const app::UserRecord& r) {
         EXPECT_EQ(r.roles, (QStringList{"admin", "vip"}));
       }},
      {"score in tenths",
       {{"user", {{"score", 999}, {"uid", 42}}}},
       [](const app::UserRecord& r) {
         // The score is divided by ten and cut, not rounded: 999 gives 99.
         EXPECT_EQ(r.point, 99);
         EXPECT_EQ(r.uid, "42") << "values are taken as text";
       }},
      {"score not a number",
       {{"user", {{"score", "lots"}}}},
       [](const app::UserRecord& r) { EXPECT_EQ(r.point, 0); }},
      {"unlimited as text",
       {{"user", {{"flow_infinite", "true"}, {"allflow", 10.5}}}},
       [](const app::UserRecord& r) { EXPECT_FALSE(r.flow); }},
      {"unlimited as JSON true",
       {{"user", {{"flow_infinite", true}, {"allflow", 10.5}}}},
       [](const app::UserRecord& r) { EXPECT_FALSE(r.flow); }},
      {"limited",
       {{"user", {{"flow_infinite", "false"}, {"allflow", "10.5"}}}},
       [](const app::UserRecord& r) { EXPECT_EQ(r.flow, 10.5); }},
      {"no tokens",
       {{"tokens", Json::array()}},
       [](const app::UserRecord& r) { EXPECT_FALSE(r.deviceCount); }},
      {"three tokens",
       {{"tokens", Json::array({Json::object(), Json::object(), Json::object()})}},
       [](const app::UserRecord& r) { EXPECT_EQ(r.deviceCount, 3); }},
      {"end time without zone is UTC",
       {{"user", {{"endtime", "2026-03-01 08:00:00"}}}},
       [](const app::UserRecord& r) {
         // Stops this case here when there is no time, since the next lines dereference the
         // optional.
         ASSERT_TRUE(r.endTime);
         EXPECT_EQ(*r.endTime, QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC));
         // Comparing two QDateTime values compares instants, so the conversion to local time needs
         // its own check.
         EXPECT_EQ(r.endTime->timeSpec(), Qt::LocalTime);
       }},
      {"a value of the wrong kind stops the filling",
       {{"token", {{"token", "t"}}}, {"user", {{"uid", "5"}, {"access", "vip"}, {"score", 50}}}},
       [](const app::UserRecord& r) {
         // The uid is read before `access`, whose text is the wrong kind and ends the filling. Had
         // it gone on, the score of 50 would have given 5 points.
         EXPECT_EQ(r.uid, "5");
         EXPECT_EQ(r.type, "free");
         EXPECT_EQ(r.point, 0) << "fields after the failure keep their defaults";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(app::UserRecord::fromServerData(c.data));
  }
}

// A default record carries a failure status in its data, so it can be told from one filled by a
// successful answer. Its flow is 0 and not absent, so it does not count as unlimited.
TEST(UserRecordTest, ARecordFromNothingAndItsTextForm) {
  const app::UserRecord r;
  EXPECT_EQ(r.data, (Json{{"status", "fail"}, {"reason", "no data"}, {"timestamp", 0}}));
  EXPECT_EQ(r.flow, 0.0);
  EXPECT_EQ(r.type, "free");
  EXPECT_EQ(r.toString(), "User { data: {status: fail, reason: no data, timestamp: 0}}");
}

TEST(AccessTest, RoundTripsItsStoredForm) {
  // The keys stand in the order in which they must be written. `payamount` is JSON inside a text
  // and has to stay a text, and the null `end` has to stay as a key.
  const Json stored = {{"app", "plenvik"},
                       {"oid", 991},
                       {"pid", "p-3"},
                       {"name", {{"en", "Annual"}, {"cn", "年度"}}},
                       {"type", "vip"},
                       {"state", "enable"},
                       {"payno", "n-1"},
                       {"paytime", "2026-01-02T03:04:05.000Z"},
                       {"payamount", "{\"rmb\":9900}"},
                       {"rmb", 9900},
                       {"time", 365},
                       {"end", nullptr},
                       {"flow", 0},
                       {"link", 5}};
  const app::Access a = app::Access::fromJson(stored);
  EXPECT_EQ(a.toJson().dump(), stored.dump());
  EXPECT_EQ(a.displayName("en"), "Annual");
  // The name map has no "zh_hans" entry, so the lookup moves on to "cn".
  EXPECT_EQ(a.displayName("zh_hans"), "年度") << "the cn entry stands in";
  EXPECT_TRUE(a.toString().startsWith(
      "Order {app: plenvik, oid: 991, pid: p-3, name: {en: Annual, cn: 年度}"));

  // Changes three fields to the looser forms that reading must also accept: a map given as its
  // JSON text, a state in capitals and a missing payment time.
  Json loose = stored;
  loose["name"] = "{\"en\":\"Monthly\"}";
  loose["state"] = "DISABLE";
  loose["paytime"] = nullptr;
  const app::Access b = app::Access::fromJson(loose);
  EXPECT_EQ(b.displayName("en"), "Monthly") << "the JSON text of a map is read as the map";
  EXPECT_EQ(b.state, "disable");
  // A time that is not set is written as null; the key is not left out.
  EXPECT_TRUE(b.toJson()["paytime"].is_null());
}

TEST(StoreCreditTest, OptionalKeysAreWrittenOnlyWhenSet) {
  app::StoreCredit card;
  card.number = "GC-1";
  card.planName = Json{{"en", "Gift"}};
  card.state = "unused";
  card.issuer = "shop";
  // An empty text is still written, so the first list has five keys. The sender, message and two
  // times are left out until they have a value.
  card.redeemer = "";
  EXPECT_EQ(keysOf(card.toJson()),
            (std::vector<std::string>{"number", "plan_name", "state", "issuer", "redeemer"}));
  card.senderName = "bob";
  card.message = "enjoy";
  card.time = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::LocalTime);
  card.expirationDate = QDateTime(QDate(2027, 1, 5), QTime(0, 0), Qt::UTC);
  const Json stored = card.toJson();
  EXPECT_EQ(keysOf(stored),
            (std::vector<std::string>{"number", "plan_name", "state", "issuer", "redeemer",
                                      "sender_name", "message", "time", "expiration_date"}));
  // A local time is written without a zone mark and a UTC one with Z, and neither is converted.
  // This differs from the end time of UserRecord, which is always written in UTC.
  EXPECT_EQ(stored["time"], "2026-01-05T09:00:00.000") << "times as they are held";
  EXPECT_EQ(stored["expiration_date"], "2027-01-05T00:00:00.000Z");
  const app::StoreCredit back = app::StoreCredit::fromJson(stored);
  EXPECT_EQ(back.toJson().dump(), stored.dump());
  // Only the number is set, so equality holds although the other fields differ.
  app::StoreCredit other;
  other.number = "GC-1";
  EXPECT_TRUE(back == other) << "equal by number";
}

TEST(NodeTest, RoundTripsWithItsIspKeywords) {
  app::Node n;
  n.type = "vip";
  n.id = "n1";
  n.name = "Tokyo 1";
  n.host = "jp1.example.net";
  n.ip = "198.51.100.7";
  n.statusIp = "198.51.100.8";
  n.port = "443";
  n.region = "jp_1";
  n.maxOnline = 500;
  n.tlsMode = "31";
  n.coreVersions = Json{{"mac", "2.1"}, {"win", "2.0"}};
  n.ipv6Enable = true;
  n.ispKeywords = QStringList{"telecom", "unicom"};
  const Json stored = n.toJson();
  // Fields that were never set, such as provider and version, are written too, unlike the optional
  // keys of StoreCredit.
  EXPECT_EQ(keysOf(stored),
            (std::vector<std::string>{
                "type",           "id",          "name",          "host",         "ip",
                "status_ip",      "port",        "region",        "provider",     "max_online",
                "tls_mode",       "version",     "core_versions", "dns_protocol", "linkup_limit",
                "linkdown_limit", "ipv6_enable", "disable",       "status",       "isp"}));
  // The keywords are a list in memory and one text joined by commas in the stored form; reading
  // splits it again.
  EXPECT_EQ(stored["isp"], "telecom,unicom");
  const app::Node back = app::Node::fromJson(stored);
  EXPECT_EQ(back.ispKeywords, (QStringList{"telecom", "unicom"}));
  EXPECT_EQ(back.toJson().dump(), stored.dump());
  Json texts = stored;
  texts["ipv6_enable"] = "true";
  texts["disable"] = "false";
  EXPECT_TRUE(app::Node::fromJson(texts).ipv6Enable) << "truth values are read through their texts";
  EXPECT_TRUE(n.toString().startsWith("Node {type: vip, id: n1"));
}

TEST(NodeTest, ReadsTheListFormsAsTheBackendSendsThem) {
  // Mixes what a node can arrive with: both `mode` and `type`, a numeric port, a fraction as text,
  // blank list entries and an empty status address.
  const Json in = Json::parse(
      R"({"mode": "vip", "type": "free", "id": "a", "ip": "198.51.100.1", "status_ip": "",
    "port": 443, "region": "us_la", "max_online": "12.9", "disable": "false", "status": "offline",
    "isp": " a, ,b", "core_versions": {"mac": 2}})");
  const app::Node n = app::Node::fromJson(in);
  EXPECT_EQ(n.type, "vip") << "mode goes before type";
  EXPECT_EQ(n.statusIp, "198.51.100.1") << "an empty status address is the address";
  EXPECT_EQ(n.port, "443");
  // "12.9" is cut to 12, not rounded.
  EXPECT_EQ(n.maxOnline, 12);
  // `disable` says "false" here, so it is the status alone that disables the node.
  EXPECT_TRUE(n.disabled) << "an offline node is disabled";
  // Entries are trimmed and blank ones dropped, so " a, ,b" leaves two.
  EXPECT_EQ(n.ispKeywords, (QStringList{"a", "b"}));
  // Version numbers become texts: 2 is held as "2".
  EXPECT_EQ(n.coreVersions, (Json{{"mac", "2"}}));
  const Json out = n.toJson();
  // Writing gives the settled form: the value of `mode` appears under `type`, and the offline
  // status has become a true `disable`. Reading that form again must change nothing, which the
  // last dump confirms.
  EXPECT_EQ(out["type"], "vip");
  EXPECT_EQ(out["disable"], true);
  EXPECT_EQ(out["isp"], "a,b");
  EXPECT_FALSE(out.contains("mode"));
  EXPECT_EQ(app::Node::fromJson(out).toJson().dump(), out.dump());

  // Fractions are cut toward zero, so "-3.7" gives -3. Spaces around the digits are ignored, and
  // null or a text that is no number gives 0. Large values go through a double: 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so 9007199254740992 is expected even when the text is
  // all digits.
  struct Case {
    Json maxOnline;
    qint64 expected;
  };
  // Texts of digits are read directly, the others through the decimal reading; both agree,
  // also past the integers a double holds exactly.
  for (const Case& c :
       {Case{"-3.7", -3}, Case{"no number", 0}, Case{Json(), 0}, Case{17, 17}, Case{"500", 500},
        Case{"-12", -12}, Case{"007", 7}, Case{" 42 ", 42}, Case{"1e3", 1000}, Case{"", 0},
        Case{"-", 0}, Case{"12a", 0}, Case{"999999999999999", 999999999999999},
        Case{"9007199254740993", 9007199254740992}, Case{"123456789012345678", 123456789012345680}})
    EXPECT_EQ(app::Node::fromJson(Json{{"max_online", c.maxOnline}}).maxOnline, c.expected)
        << c.maxOnline.dump();

  // A number without an integer value ends the reading: what came before stays.
  const app::Node cut = app::Node::fromJson(Json{{"id", "b"},
                                                 {"provider", "p"},
                                                 {"max_online", "inf"},
                                                 {"tls_mode", "31"},
                                                 {"ipv6_enable", "true"}});
  // "no number" above reads as 0 and the reading goes on, but "inf" is a number that cannot become
  // an integer. The TLS mode and IPv6 flag come after it, so they keep their defaults although the
  // input sets both.
  EXPECT_EQ(cut.id, "b");
  EXPECT_EQ(cut.provider, "p");
  EXPECT_FALSE(cut.tlsMode);
  EXPECT_FALSE(cut.ipv6Enable);
  EXPECT_FALSE(app::Node::fromJson(Json{{"id", "c"}}).ispKeywords) << "no isp, no list";
  // The missing list is written as null, so the stored form still has its `isp` key.
  EXPECT_TRUE(app::Node::fromJson(Json{{"id", "c"}}).toJson()["isp"].is_null());
  EXPECT_FALSE(app::Node::fromJson(Json{{"id", "c"}}).type) << "neither mode nor type";
}

TEST(NodeTest, SameEndpointComparesIdHostAddressAndPort) {
  app::Node a;
  a.id = "1";
  a.host = "h";
  a.ip = "198.51.100.1";
  a.port = "443";
  app::Node b = a;
  // A difference in a field outside the four compared must not matter.
  b.tlsMode = "31";
  EXPECT_TRUE(app::Node::sameEndpoint(a, b));
  // One differing field is enough to make the endpoints unequal.
  b.port = "444";
  EXPECT_FALSE(app::Node::sameEndpoint(a, b));
}

TEST(SharedEnumsTest, TextFormsAndPopupCounters) {
  EXPECT_EQ(app::toString(app::PopupId::homeNotice), "PopupId.homeNotice");
  EXPECT_EQ(app::toString(app::HostOutcome::claimed), "HostOutcome.claimed");
  EXPECT_EQ(app::toString(app::PlanStyle::tivaraStyle), "PlanStyle.tivaraStyle");
  EXPECT_EQ(app::toString(app::ConnectFailureTier::retryable), "ConnectFailureTier.retryable");
  QStringList keys;
  // Walks the list of identifiers in its own order, so adding, removing or moving one there
  // requires the same change in the keys expected here.
  for (app::PopupId id : app::kPopupIds) keys << app::popupCountKey(id);
  EXPECT_EQ(keys, (QStringList{"homeNoticePopupCount", "planDiffPopupCount", "nodeDiffPopupCount",
                               "tunUnavailablePopupCount", "dnsModePopupCount",
                               "routeModePopupCount", "parentalLockPopupCount"}));
}

TEST(DeviceModelsTest, TheTableHasItsRowsAndFallsBackToTheIdentifier) {
  const auto& table = app::deviceModelTable();
  EXPECT_EQ(table.size(), 348);
  // Row counts by identifier prefix. Together with the simulator rows they must add up to the
  // whole table, so a row added to the table has to be counted here as well.
  struct Family {
    const char* prefix;
    int rows;
  } families[] = {{"iPhone", 57}, {"iPad", 92},       {"iPod", 7},        {"Watch", 48},
                  {"AppleTV", 8}, {"MacBookPro", 40}, {"MacBookAir", 15}, {"MacBook", 6},
                  {"iMac", 24},   {"iMacPro", 1},     {"Macmini", 9},     {"MacPro", 4},
                  {"Mac", 34}};
  int all = 3;  // the simulator rows
  for (const auto& f : families) {
    // Digits must follow the prefix at once and the pattern is anchored at both ends. Thus "Mac"
    // does not count "MacBookPro18,1", nor "iMac" the iMacPro row, and no row is counted twice.
    const QRegularExpression row(QStringLiteral("^%1\\d+,\\d+$").arg(QLatin1String(f.prefix)));
    const auto n = std::count_if(table.keyBegin(), table.keyEnd(),
                                 [&](const QString& k) { return row.match(k).hasMatch(); });
    EXPECT_EQ(n, f.rows) << f.prefix;
    all += f.rows;
  }
  // The families give 345 and the simulators 3. Reaching the table's size shows that no row lies
  // outside the listed families.
  EXPECT_EQ(all, 348);
  EXPECT_EQ(app::deviceModelName("iPhone1,1"), "iPhone");
  EXPECT_EQ(app::deviceModelName("arm64"), "iPhone Simulator");
  EXPECT_EQ(app::deviceModelName("MacBookPro18,1"), "MacBook Pro (16-inch, 2021)");
  EXPECT_EQ(app::deviceModelName("Mac16,15"), "Mac mini (2024)");
  EXPECT_EQ(app::deviceModelName("Mac99,1"), "Mac99,1") << "a future model keeps its identifier";
}

TEST(RecordTextTest, DateTimesAndPrintedForms) {
  EXPECT_EQ(app::parseDateTime("2026-01-02T03:04:05Z"),
            QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
  // The offset is taken off and the fraction read as part of a second: 03:04:05.5 at +02:00 is
  // 01:04:05.500 UTC.
  EXPECT_EQ(app::parseDateTime("2026-01-02 03:04:05.5+02:00"),
            QDateTime(QDate(2026, 1, 2), QTime(1, 4, 5, 500), Qt::UTC));
  // A date alone means midnight local time.
  EXPECT_EQ(app::parseDateTime("2026-01-02"),
            QDateTime(QDate(2026, 1, 2), QTime(0, 0), Qt::LocalTime));
  EXPECT_FALSE(app::parseDateTime("2026-13-02").has_value());
  EXPECT_FALSE(app::parseDateTime("").has_value());
  // Server texts: without a zone they are UTC; the instant and its local form agree.
  struct Server {
    // One server text and the instant it must give. The cases cover a missing zone with spaces
    // around the text, a negative offset and a time without seconds; 03:04:05.25 at -01:30 becomes
    // 04:34:05.250 UTC.
    const char* text;
    QDateTime utc;
  };
  for (const Server& c : {
           Server{" 2026-01-02 03:04:05 ", QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)},
           Server{"2026-07-02T03:04:05.25-01:30",
                  QDateTime(QDate(2026, 7, 2), QTime(4, 34, 5, 250), Qt::UTC)},
           Server{"2026-01-02 00:00Z", QDateTime(QDate(2026, 1, 2), QTime(0, 0), Qt::UTC)},
       }) {
    SCOPED_TRACE(c.text);
    const std::optional<QDateTime> instant = app::parseServerInstant(c.text);
    ASSERT_TRUE(instant.has_value());
    EXPECT_EQ(*instant, c.utc);
    // Both functions read the same instant and differ only in how they hold it: this one in UTC,
    // parseServerDateTime in local time.
    EXPECT_EQ(instant->timeSpec(), Qt::UTC);
    const std::optional<QDateTime> local = app::parseServerDateTime(c.text);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->timeSpec(), Qt::LocalTime);
    // Compared as milliseconds since the epoch, so the machine's zone has no effect on the check.
    EXPECT_EQ(local->toMSecsSinceEpoch(), c.utc.toMSecsSinceEpoch());
  }
  // A day that does not exist is refused; it does not roll over into March.
  EXPECT_FALSE(app::parseServerInstant("2026-02-30 00:00:00").has_value());
  // The ISO text of a held time, "Z" only for UTC; a year beyond four digits as Qt writes it.
  EXPECT_EQ(app::isoDateTimeText(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 7), Qt::UTC)),
            "2026-01-02T03:04:05.007Z");
  EXPECT_EQ(app::isoDateTimeText(QDateTime(QDate(987, 11, 22), QTime(23, 0), Qt::LocalTime)),
            "0987-11-22T23:00:00.000");
  // The expected text for a five-digit year is taken from Qt's own formatting, so the test asks
  // only that both agree.
  const QDateTime far(QDate(12026, 1, 2), QTime(3, 4), Qt::LocalTime);
  EXPECT_EQ(app::isoDateTimeText(far), far.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")));
  // Texts are printed without quotes and nested values in the same form, so the result is meant
  // for reading and is not JSON.
  EXPECT_EQ(app::printedForm(Json{{"a", nullptr}, {"b", Json::array({1, "x", Json{{"c", true}}})}}),
            "{a: null, b: [1, x, {c: true}]}");
}

}  // namespace
