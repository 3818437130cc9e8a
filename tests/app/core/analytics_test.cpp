// Analytics: the cleaning of parameters, the local copies, the back end's rule, the JSON-lines
// sink and the error-report context.

#include "core_fixture.h"

#include "app/core/analytics.h"
#include "app/core/package_info.h"

namespace {

using app::parseJson;
using app::toQString;
using app::toStd;

using app::Milliseconds;

class AnalyticsTest : public coretest::CoreWorld {
 protected:
  // The test and the service share this sink, so what the service passes on can be read back from
  // its call list. It is declared before the service because members are made in order and the
  // service's initializer uses it.
  std::shared_ptr<app::RecordingAnalyticsSink> sink =
      std::make_shared<app::RecordingAnalyticsSink>();
  app::AnalyticsService service{sink};
};

TEST_F(AnalyticsTest, ParametersAreCleanedIntoThePlatformsForms) {
  // One hundred characters is the longest text sent whole: the 101-character case loses its last
  // letter, and the text of exactly 100 is unchanged.
  const QString hundred(100, 'a');
  // Lists and maps are sent as printed text under the same limit. Sixty sevens would print as 180
  // characters; the cut keeps the opening bracket and 33 times "7, ", which is 1 + 99 = 100, so
  // the closing bracket is lost.
  struct Case {
    const char* name;
    Json value;
    Json sent;  // null: not sent
  } cases[] = {
      {"true", true, 1},
      {"false", false, 0},
      {"101 characters", toStd(hundred + "b"), toStd(hundred)},
      {"exactly 100", toStd(hundred), toStd(hundred)},
      {"nothing", nullptr, "null"},
      {"a list", Json::array({1, "two"}), "[1, two]"},
      {"a map", Json{{"k", "v"}}, "{k: v}"},
      {"a long list is cut", Json(std::vector<int>(60, 7)),
       toStd(QString("[") + QString("7, ").repeated(33).left(99))},
      {"an integer", 42, 42},
      {"a real", 2.5, 2.5},
  };
  // One service takes all the cases and its calls pile up in the sink, so the event just logged is
  // the last one.
  for (const auto& c : cases) {
    service.logEvent("connection_click", Json{{"p", c.value}});
    // Reading the last element of an empty list is undefined, so a missing call ends the test
    // here.
    ASSERT_FALSE(sink->calls.isEmpty());
    EXPECT_EQ(sink->calls.last().value["p"], c.sent) << c.name;
  }
}

TEST_F(AnalyticsTest, DefaultParametersKeepNothingAsNothing) {
  service.setDefaultParameters(
      Json{{"lang_code", "en"}, {"country", nullptr}, {"connected", true}});
  // Default parameters are cleaned like event parameters, true becoming 1, except that null stays
  // null instead of turning into the text "null".
  EXPECT_EQ(service.defaultParameters(),
            (Json{{"lang_code", "en"}, {"country", nullptr}, {"connected", 1}}));
  ASSERT_EQ(sink->calls.size(), 1);
  EXPECT_TRUE(sink->calls[0].value["country"].is_null()) << "nothing is passed on as nothing";
  // A second call merges into the first: it replaces lang_code and leaves country and connected,
  // hence three entries below.
  service.setDefaultParameters(Json{{"lang_code", "zh_hans"}});
  EXPECT_EQ(service.defaultParameters()["lang_code"], "zh_hans");
  EXPECT_EQ(service.defaultParameters().size(), 3u);
}

TEST_F(AnalyticsTest, WithoutABackEndOnlyTheLocalCopiesChange) {
  app::AnalyticsService none;
  none.logEvent("x");
  none.setUserProperty("type", QString("guest"));
  none.setUserId(QString("42"));
  none.setDefaultParameters(Json{{"a", "b"}});
  EXPECT_FALSE(none.hasBackend());
  // The user id is kept among the user properties, under "uid".
  EXPECT_EQ(none.userProperties(), (Json{{"type", "guest"}, {"uid", "42"}}));
  EXPECT_EQ(none.defaultParameters(), (Json{{"a", "b"}}));
}

TEST_F(AnalyticsTest, ThePlatformIsStartedOnlyForAPackageInTheOptionsTable) {
  struct Case {
    const char* name;
    Json table;
    bool backend;
  } cases[] = {
      {"listed", Json{{"com.plenvik424.mac", {{"app_id", "1"}}}}, true},
      {"not listed", Json{{"com.other.app", {{"app_id", "1"}}}}, false},
  };
  for (const auto& c : cases) {
    // Without this the second round would find the platform object of the first, already started
    // from the other table.
    app::ServiceLocator::instance().forget<app::AnalyticsPlatform>();
    // The table is keyed by bundle id and has to be in place before the service is created, since
    // creation decides whether a back end is started.
    platform::Settings::instance().set(QStringLiteral("analytics.platform_options"), c.table);
    auto created = result(app::createAnalyticsService());
    ASSERT_TRUE(created) << c.name;
    EXPECT_EQ(created->hasBackend(), c.backend) << c.name;
    // This looks for the key alone, so it holds with and without a back end.
    EXPECT_TRUE(created->userProperties().contains("type"))
        << "the user type is cleared at creation";
  }
}

TEST_F(AnalyticsTest, APlatformThatDoesNotStartInFiveSecondsLeavesNoBackEnd) {
  auto gate = std::make_shared<app::AsyncEvent>();
  // A platform that starts once the gate opens.
  struct GatedStarter final : app::AnalyticsPlatformStarter {
    explicit GatedStarter(std::shared_ptr<app::AsyncEvent> gate) : gate(std::move(gate)) {}
    QCoro::Task<std::shared_ptr<app::AnalyticsBackend>> start(
        app::AnalyticsPlatformOptions) override {
      co_await gate->wait();
      co_return std::make_shared<app::RecordingAnalyticsSink>();
    }
    std::shared_ptr<app::AsyncEvent> gate;
  };
  // The starter has to be registered before the service is created, because creation is what asks
  // for it.
  app::ServiceLocator::instance().registerSingleton<app::AnalyticsPlatformStarter>(
      std::make_shared<GatedStarter>(gate));
  // The limit is 5000 ms: after 4999 ms creation is still waiting, and the single millisecond
  // below ends it with a service that has no back end.
  auto out = coretest::finish(clock.get(), app::createAnalyticsService(), Milliseconds(4999));
  EXPECT_FALSE(out->done);
  clock->advance(Milliseconds(1));
  ASSERT_TRUE(out->done);
  EXPECT_FALSE((*out->value)->hasBackend());
  // Opening the gate resumes the suspended start, so the platform counts as initialized although
  // the service was handed out without it.
  gate->set();  // the platform finishes later; the service keeps no back end
  EXPECT_TRUE(app::service<app::AnalyticsPlatform>().isInitialized());
  EXPECT_FALSE((*out->value)->hasBackend());
}

TEST_F(AnalyticsTest, TheFileSinkWritesOneJsonObjectPerLine) {
  const QString path = QDir(appDataDir()).filePath("analytics.jsonl");
  app::AnalyticsService local(std::make_shared<app::JsonLinesAnalyticsSink>(path));
  local.logEvent("lang_code_switch", Json{{"from", "en"}, {"to", "zh_hans"}});
  local.setUserProperty("type", std::nullopt);
  local.setUserId(QString("42"));
  // Each line ends with a newline, so the split leaves an empty piece at the end, which is
  // skipped. Three calls then give three objects, in call order.
  const QStringList written = testsupport::readText(path).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(written.size(), 3);
  const Json first = parseJson(written[0].toUtf8());
  EXPECT_EQ(first["kind"], "event");
  EXPECT_EQ(first["name"], "lang_code_switch");
  EXPECT_EQ(first["params"], (Json{{"from", "en"}, {"to", "zh_hans"}}));
  // Virtual time does not move in this test, so the time stamp can be compared exactly.
  EXPECT_EQ(first["ts"], clock->nowMs());
  EXPECT_TRUE(parseJson(written[1].toUtf8())["value"].is_null());
  EXPECT_EQ(parseJson(written[2].toUtf8())["kind"], "user_id");
}

TEST_F(AnalyticsTest, TheErrorReportContextMergesOneLevelDeep) {
  app::mergeServerContext(Json{{"device", {{"model", "x"}, {"os", "12"}}}, {"lang_code", "en"}});
  // Maps under the same key are joined: {model: x, os: 12} with {os: 13} gives {model: x, os: 13}.
  app::mergeServerContext(Json{{"device", {{"os", "13"}}}});
  EXPECT_EQ(app::serverContext()["device"], (Json{{"model", "x"}, {"os", "13"}}));
  // A value that is not a map replaces the whole map under its key; the other keys stay.
  app::mergeServerContext(Json{{"device", "gone"}});
  EXPECT_EQ(app::serverContext()["device"], "gone");
  EXPECT_EQ(app::serverContext()["lang_code"], "en");
}

}  // namespace
