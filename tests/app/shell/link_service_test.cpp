// The link service: the event of an opened link and its "url", what opens outside and what is
// tried as a route.

#include "shell_world.h"

#include "app/core/analytics.h"

namespace shelltest {
namespace {

class LinkServiceTest : public ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    sink = std::make_shared<app::RecordingAnalyticsSink>();
    app::ServiceLocator::instance().registerSingleton(
        std::make_shared<app::AnalyticsService>(sink));
  }
  bool openWithEvent(const QString& link, app::LinkOptions options = {}) {
    bool answer = false;
    // The closure must outlive the coroutine, which reads its captures through it, so the lambda
    // has a name and the wait happens in the same scope.
    auto run = [&]() -> QCoro::Task<> {
      const bool launched = co_await app::linkService().openLinkWithEvent(link, options);
      answer = launched;
    };
    auto task = run();
    settle();
    return answer;
  }
  bool open(const QString& link, app::LinkOptions options = {}) {
    // Starts as true because the callers expect false: a call that did not finish would fail the
    // test.
    bool answer = true;
    auto run = [&]() -> QCoro::Task<> {
      const bool launched = co_await app::linkService().openLink(link, options);
      answer = launched;
    };
    auto task = run();
    settle();
    return answer;
  }
  std::shared_ptr<app::RecordingAnalyticsSink> sink;
};

TEST_F(LinkServiceTest, TheEventNamesTheLinkWithoutQueryFragmentOrTheUsualPorts) {
  struct Case {
    const char* link;
    const char* url;
  };
  // Only the port that is usual for the scheme is dropped: 443 with https and 80 with http, while
  // 8443 stays. A mail link gets two slashes after its scheme in the event.
  const std::vector<Case> cases = {
      {"https://a.example/p/x?q=1#frag", "https://a.example/p/x"},
      {"https://a.example:8443/p", "https://a.example:8443/p"},
      {"https://a.example:443/p", "https://a.example/p"},
      {"http://a.example:80/", "http://a.example/"},
      {"mailto:help@a.example", "mailto://help@a.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    sink->calls.clear();
    EXPECT_TRUE(openWithEvent(QString::fromLatin1(c.link)));
    ASSERT_EQ(sink->events().size(), 1);
    EXPECT_EQ(sink->events()[0].name, QStringLiteral("launch_url"));
    EXPECT_EQ(app::toQString(sink->events()[0].value["url"]), QString::fromLatin1(c.url));
  }
  // openedUrls is not cleared between the cases, so it holds one opening for each of the five.
  EXPECT_EQ(openedUrls.size(), 5);

  // The caller's own "url" and other parameters win; its event type replaces the default.
  sink->calls.clear();
  app::LinkOptions own;
  own.analyticsEventType = QStringLiteral("launch_url_ad");
  own.extraParameters = Json{{"url", "mine"}, {"region", "launch"}};
  EXPECT_TRUE(openWithEvent(QStringLiteral("https://a.example/x"), own));
  ASSERT_EQ(sink->events().size(), 1);
  EXPECT_EQ(sink->events()[0].name, QStringLiteral("launch_url_ad"));
  // The whole value is compared, so the service may add no parameter of its own here.
  EXPECT_EQ(sink->events()[0].value, (Json{{"url", "mine"}, {"region", "launch"}}));

  // An empty event type opens without an event.
  sink->calls.clear();
  app::LinkOptions silent;
  // A null string counts as empty.
  silent.analyticsEventType = QString();
  EXPECT_TRUE(openWithEvent(QStringLiteral("https://a.example/quiet"), silent));
  EXPECT_TRUE(sink->events().isEmpty());
  EXPECT_EQ(openedUrls.last(), QStringLiteral("https://a.example/quiet"));
}

TEST_F(LinkServiceTest, WhatThePolicyRefusesOpensNothingAndRecordsNothing) {
  // An empty link, schemes that are not opened outside, a web link without a host and one with an
  // unclosed bracket.
  for (const char* link : {"", "javascript:alert(1)", "file:///etc/passwd", "https://",
                           "http://[::1", "plenvik://open/store"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(openWithEvent(QString::fromLatin1(link)));
  }
  EXPECT_TRUE(openedUrls.isEmpty());
  EXPECT_TRUE(sink->events().isEmpty());
}

TEST_F(LinkServiceTest, ARouteNameOrHashRouteThatCannotOpenOutsideOpensInTheApplication) {
  loadRoot();
  settle();
  // False means that nothing opened outside, not that the link led nowhere: "#store" and "faq"
  // still push their pages, while the unknown name and the null string leave the stack at home,
  // store, faq.
  EXPECT_FALSE(open(QStringLiteral("#store")));
  EXPECT_FALSE(open(QStringLiteral("faq")));
  EXPECT_FALSE(open(QStringLiteral("nosuchroute")));
  EXPECT_FALSE(open(QString()));
  EXPECT_EQ(shellNames(), (QStringList{"home", "store", "faq"}));
  EXPECT_TRUE(openedUrls.isEmpty());
  // Opening pages may record events of its own, so the names are checked rather than the count;
  // the prefix covers launch_url_ad as well.
  for (const auto& e : sink->events())
    EXPECT_FALSE(e.name.startsWith(QStringLiteral("launch_url")));
}

}  // namespace
}  // namespace shelltest
