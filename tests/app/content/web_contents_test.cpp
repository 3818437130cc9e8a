// The web-contents request against the development backend (language retry, answer forms),
// the link rewriting, the HTTP hub host and the loaders' freshness.

#include "content_world.h"

#include "app/backend/backend_steps.h"
#include "app/backend/translations.h"
#include "app/content/faq/faq.h"
#include "app/content/sites/top_sites.h"

namespace contenttest {
namespace {

using app::rebaseContentLinks;

class WebContentsTest : public ContentWorld {
 protected:
  // Runs one request to its end. An error comes out as an exception, which the tests below catch
  // with EXPECT_THROW.
  Json fetch(const QString& language, const QString& kind = QStringLiteral("faq")) {
    return await(app::fetchWebContents(language, kind));
  }
  // Lists the languages asked for after the given sequence number, in order of sending. Other
  // requests are filtered out by path, and a request without the parameter would show as an empty
  // text.
  QStringList sentLanguages(qint64 since) const {
    QStringList out;
    for (const Json& r : requests(since))
      if (q(r.value("path", Json(""))) == QLatin1String("/api/v3/web-contents"))
        out << q(r["params"].value("content_language", Json("")));
    return out;
  }
};

TEST_F(WebContentsTest, TheHyphenFormIsAskedFirstAndTheUnderscoreFormOnceAfterA404) {
  startContentStack();
  contents().hyphenNotFound = true;
  // Taken right before the call, so that earlier requests are left out of the list.
  const qint64 before = lastSeq();
  const Json records = fetch(QStringLiteral("zh_hans"));
  EXPECT_EQ(sentLanguages(before), (QStringList{"zh-hans", "zh_hans"}));
  ASSERT_EQ(records.size(), 3u);
  // The Chinese title proves that the records come from the second request, for that language.
  EXPECT_EQ(q(records[0]["title"]), QStringLiteral("如何连接？"));

  // Both forms refused with 404: the second answer surfaces, no third request goes out.
  contents().failures["faq"] = Json{{"status", 404}, {"message", "not found"}};
  const qint64 second = lastSeq();
  // Every attempt now gets a 404, so the exception is the answer to the underscore form.
  EXPECT_THROW(fetch(QStringLiteral("zh_hans")), app::ApiException);
  EXPECT_EQ(sentLanguages(second), (QStringList{"zh-hans", "zh_hans"}));

  // A language without "_" is never asked again; another code is never retried either.
  const qint64 third = lastSeq();
  // For "en" both forms are the same text, so a retry would just repeat the request.
  EXPECT_THROW(fetch(QStringLiteral("en")), app::ApiException);
  EXPECT_EQ(sentLanguages(third), QStringList{"en"});
  // Switched off so that the hyphen form meets the 500 below and not a 404, which would bring the
  // retry.
  contents().hyphenNotFound = false;
  contents().failures["faq"] = Json{{"status", 500}, {"message", "broken"}};
  const qint64 fourth = lastSeq();
  EXPECT_THROW(fetch(QStringLiteral("zh_hans")), app::ApiException);
  EXPECT_EQ(sentLanguages(fourth), QStringList{"zh-hans"});
}

// An answer that cannot be read as records must not throw: callers get an empty array.
TEST_F(WebContentsTest, AnswerFormsGiveTheRecordsOrAnEmptyList) {
  startContentStack();
  const std::vector<std::pair<const char*, size_t>> cases = {
      {"content", 4},    {"array_text", 4}, {"array_text_lines", 0},
      {"no_content", 0}, {"not_list", 0},   {"garbage", 0},
  };
  for (const auto& [form, count] : cases) {
    SCOPED_TRACE(form);
    contents().form = QString::fromLatin1(form);
    const Json records = fetch(QStringLiteral("en"));
    // The size alone would not do: a null value also has size 0, but it is no array.
    ASSERT_TRUE(records.is_array());
    EXPECT_EQ(records.size(), count);
  }
  // A list with an element that is no object is no list of records; the empty array is one.
  contents().form = QStringLiteral("content");
  // The first element is a valid object, yet the number beside it makes the whole list count as no
  // records; nothing is kept in part.
  contents().records["faq"]["en"] = Json::array({Json::object(), 7});
  EXPECT_TRUE(fetch(QStringLiteral("en")).empty());
  contents().form = QStringLiteral("array_text");
  contents().records["faq"]["en"] = Json::array();
  EXPECT_TRUE(fetch(QStringLiteral("en")).empty());
}

TEST_F(WebContentsTest, OverTheSocketTransportArrayTextIsNeverDecoded) {
  // The same "array_text" answer that gives four records over HTTP gives none on this transport.
  startContentStack(QStringLiteral("zelt"));
  contents().form = QStringLiteral("array_text");
  EXPECT_TRUE(fetch(QStringLiteral("en")).empty());
  contents().form = QStringLiteral("content");
  // The control case: the connection works and the records are there, so the empty result above
  // comes from the answer's form.
  EXPECT_EQ(fetch(QStringLiteral("en")).size(), 4u);
}

// Needs no backend: the rewriting depends on the chosen host, the language and the official
// domain, all set by hand.
TEST_F(WebContentsTest, LinksGoToTheOfficialSiteAndMediaThroughTheContentProxy) {
  app::service<app::HostState>().chosenHost = QStringLiteral("https://api.example");
  // The code is kept with "_" but written into addresses with "-", as the expected "zh-hans"
  // shows.
  app::service<app::LocaleModel>().setLanguage(QStringLiteral("zh_hans"));
  struct Case {
    const char* official;
    const char* value;
    bool html, preferOfficial;
    const char* expected;
  };
  // With `preferOfficial` a relative link goes to the official domain, otherwise to the proxy of
  // the chosen host. "internal:" adds the language on the proxy, while on the official site the
  // language appears just where "{{lang}}" stands. A domain that is empty or has no scheme is
  // passed over for the proxy, and a full address stays as it is. In HTML each attribute decides
  // for itself: href goes to the site, src to the proxy; upper-case or single-quoted attributes
  // are left alone.
  const std::vector<Case> cases = {
      {"https://www.site.example", "/faq/a?x=1", false, true, "https://www.site.example/faq/a?x=1"},
      {"https://www.site.example", "internal:help", false, true, "https://www.site.example/help"},
      {"https://{{lang}}.site.example", "internal:help", false, true,
       "https://zh-hans.site.example/help"},
      {"https://www.site.example", "/m/a.png", false, false,
       "https://api.example/proxy/web-content/m/a.png"},
      {"https://www.site.example", "internal:m/a.png", false, false,
       "https://api.example/proxy/web-content/zh-hans/m/a.png"},
      {"https://www.site.example:8443", "/x", false, true, "https://www.site.example:8443/x"},
      {"www.site.example", "/x", false, true, "https://api.example/proxy/web-content/x"},
      {"", "/x", false, true, "https://api.example/proxy/web-content/x"},
      {"https://www.site.example", "https://other.example/a", false, true,
       "https://other.example/a"},
      {"https://www.site.example", "/a?b=1&amp;c=2", false, true,
       "https://www.site.example/a?b=1&c=2"},
      {"https://www.site.example",
       "<a href=\"/a\">A</a> <img src=\"/i.png\"> <a href=\"internal:b\">B</a> <img "
       "src=\"internal:j.png\">",
       true, true,
       "<a href=\"https://www.site.example/a\">A</a> "
       "<img src=\"https://api.example/proxy/web-content/i.png\"> "
       "<a href=\"https://www.site.example/b\">B</a> "
       "<img src=\"https://api.example/proxy/web-content/zh-hans/j.png\">"},
      {"https://www.site.example", "<A HREF=\"/a\">kept</A> <a href='/b'>kept</a>", true, true,
       "<A HREF=\"/a\">kept</A> <a href='/b'>kept</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The domain differs from case to case and is read during the call, so it is set first.
    app::service<app::RemoteConfig>().officialWebDomain = QString::fromUtf8(c.official);
    EXPECT_EQ(rebaseContentLinks(QString::fromUtf8(c.value), c.html, c.preferOfficial),
              QString::fromUtf8(c.expected));
  }
  // Null means no link at all and is kept apart from an empty text; a number is turned into its
  // text.
  EXPECT_EQ(rebaseContentLinks(Json(), false), std::nullopt);
  EXPECT_EQ(rebaseContentLinks(Json(42), false), QStringLiteral("42"));
}

TEST_F(WebContentsTest, WithoutAProxyBaseMediaFallBackToTheOfficialSiteOrStayAsTheyAre) {
  // The socket transport with no HTTP hub at all.
  app::service<app::HostState>().chosenHost = QStringLiteral("tcp://127.0.0.1:637");
  app::service<app::HostState>().recomputeApiMode();
  // The rest holds just for the socket transport, where the chosen host cannot serve as the base
  // of the proxy.
  ASSERT_EQ(app::service<app::HostState>().apiMode(), QStringLiteral("zelt"));
  app::service<app::RemoteConfig>().officialWebDomain = QStringLiteral("https://www.site.example");
  // Media prefer the proxy, but there is no base for it, so the official site is used even with
  // `preferOfficial` false.
  EXPECT_EQ(rebaseContentLinks(QStringLiteral("/m.png"), false, false),
            QStringLiteral("https://www.site.example/m.png"));
  // With neither base left, the path comes back unchanged.
  app::service<app::RemoteConfig>().officialWebDomain.clear();
  EXPECT_EQ(rebaseContentLinks(QStringLiteral("/m.png"), false, false), QStringLiteral("/m.png"));
  // The configured HTTP hub serves the proxy then (its trailing "/" dropped).
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("hub_http_domain"),
                                                  QStringLiteral("https://hub.example//"));
  // Both slashes at the end are dropped; otherwise the proxy path would follow a doubled slash.
  EXPECT_EQ(app::hubHttpDomain(), QStringLiteral("https://hub.example"));
  EXPECT_EQ(rebaseContentLinks(QStringLiteral("/m.png"), false, false),
            QStringLiteral("https://hub.example/proxy/web-content/m.png"));
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("hub_http_domain"),
                                                  QStringLiteral("hub.example"));
  // A value without a scheme is no usable base and counts as none.
  EXPECT_EQ(app::hubHttpDomain(), std::nullopt);
}

TEST_F(WebContentsTest, AFailedLoadKeepsTheOldStoreAndIsNotCountedAsFetched) {
  startContentStack();
  EXPECT_TRUE(await(ads().load()));
  ASSERT_EQ(ads().catalogue().value("en").value("launch").size(), 1);
  EXPECT_FALSE(api->isInFlight(QStringLiteral("ads")));
  EXPECT_TRUE(api->inFlight.contains(QStringLiteral("ads")));  // ended, not never begun
  // The result false means that nothing was fetched: the stamp of the first load is still within
  // its age.
  EXPECT_FALSE(await(ads().load()));                           // fresh for 6 hours

  // The same six hours as the loader's, used to ask from outside whether the stamp has run out.
  app::FreshnessOptions six;
  six.maxAge = app::Milliseconds(6 * 3600 * 1000);
  six.freshWithoutStamp = false;
  // One second past the limit, so that the next load really sends its request.
  clock->advance(app::Milliseconds(6 * 3600 * 1000 + 1000));
  ASSERT_TRUE(api->needsRefresh(QStringLiteral("ads"), six));
  contents().failures["ads"] = Json{{"status", 500}, {"message", "broken"}};
  // False is also the answer for fresh data, so the stale check before it and the one after it are
  // needed to show that this was a failure.
  EXPECT_FALSE(await(ads().load()));
  EXPECT_EQ(ads().catalogue().value("en").value("launch").size(), 1);
  EXPECT_TRUE(api->needsRefresh(QStringLiteral("ads"), six)) << "a failure is no fetch";
  // A failure ends the request as well; a mark left behind would hold up later loads.
  EXPECT_FALSE(api->isInFlight(QStringLiteral("ads")));

  // The FAQ and the sites: a failure keeps what was stored; a rejected session reaches the
  // user state's handler.
  awaitDone(app::loadFaq());
  awaitDone(app::loadTopSites());
  // Fixes what is stored before the failures, so that the same sizes at the end mean something.
  ASSERT_EQ(app::faqForCurrentLanguage().size(), 2u);
  ASSERT_EQ(app::webContentsForLanguage().size(), 5u);
  int rejections = 0;
  class OnScreen : public app::ShellSteps {
   public:
    bool hasScreen() const override { return true; }
  };
  // Counts the rejections and ignores both the exception and the callback. It holds a reference to
  // the test's local counter, so it must not be called after the test has ended.
  class CountingHandler : public app::SessionRejectionHandler {
   public:
    explicit CountingHandler(int& n) : n_(n) {}
    void handleSessionRejected(std::exception_ptr,
                               std::function<void(std::exception_ptr)>) override {
      ++n_;
    }

   private:
    int& n_;
  };
  // Registered after the successful loads and before the rejected ones, so just the latter can be
  // counted.
  auto& locator = app::ServiceLocator::instance();
  locator.registerSingleton<app::ShellSteps>(std::make_shared<OnScreen>());
  locator.registerSingleton<app::SessionRejectionHandler>(
      std::make_shared<CountingHandler>(rejections));
  for (const char* kind : {"faq", "top-sites"})
    contents().failures[kind] = Json{{"status", 403}, {"message", "invalid token"}};
  // Forced, because both were loaded a moment ago and a plain load would send nothing.
  awaitDone(app::loadFaq(true));
  awaitDone(app::loadTopSites(true));
  // One call for each of the two loads: the rejection goes to the handler, and the loads
  // themselves still end normally with their stores kept.
  EXPECT_EQ(rejections, 2);
  EXPECT_EQ(app::faqForCurrentLanguage().size(), 2u);
  EXPECT_EQ(app::webContentsForLanguage().size(), 5u);
}

}  // namespace
}  // namespace contenttest
