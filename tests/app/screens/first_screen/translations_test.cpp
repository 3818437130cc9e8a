// The translation download against the development backend: a newer stamp downloads and
// overlays the shipped texts, one download per language at a time, also across a language
// change during a download.

#include "first_screen_world.h"

#include "app/core/async.h"
#include "app/core/service_locator.h"

using namespace firstscreentest;
using app::Milliseconds;

namespace {

// The tests set translation tables and a stamp on the development backend, call
// refreshTranslations and read the texts back through LocaleModel. Whether a download happened is
// measured by counting the backend's translation requests after a remembered sequence number. The
// stamp decides if a refresh downloads at all, so its distance from the virtual clock matters in
// each test. SetUp waits for LocaleModel to be ready, so the shipped texts are there to compare
// with.
class TranslationsTest : public FirstScreenWorld {
 protected:
  void SetUp() override {
    FirstScreenWorld::SetUp();
    startStack();
    useHost(hub(0));
    runDone(app::service<app::LocaleModel>().ready());
  }
  // The tables are kept per language, but there is one stamp for all of them, so a delivery in one
  // language makes the others look newer too.
  void deliver(const char* language, Json table, qint64 stampMs) {
    stack->state().translations[language] = std::move(table);
    stack->state().translationStamp = Json(stampMs);
  }
  // The language is passed with the lookup, so a text can be read without changing the current
  // language.
  QString text(const char* key, const char* language = "en") {
    app::TranslationLookup lookup;
    lookup.language = QString::fromLatin1(language);
    return app::service<app::LocaleModel>().translate(QString::fromLatin1(key), lookup);
  }
  int translationRequests(qint64 since) {
    int n = 0;
    for (const Json& r : requests(since))
      if (q(r["path"]) == "/api/v3/translations") ++n;
    return n;
  }
};

TEST_F(TranslationsTest, ANewerStampDownloadsAndOverlaysTheShippedTexts) {
  const QString shippedAgree = text("privacy_policy_agree");
  // The stamp lies one second in the past, so after this download the client's copy counts as
  // newer and the next refresh sends nothing.
  deliver("en", Json{{"privacy_policy_title", "Policy from the server"}},
          app::clock().nowMs() - 1000);
  awaitDone(app::refreshTranslations());
  EXPECT_EQ(text("privacy_policy_title"), "Policy from the server");
  EXPECT_EQ(text("privacy_policy_agree"), shippedAgree)
      << "a key not delivered keeps its shipped text";
  EXPECT_TRUE(app::service<app::LocaleModel>().firstDownloadDone().isSet());

  // Fresh: no second download.
  qint64 since = lastSeq();
  awaitDone(app::refreshTranslations());
  EXPECT_EQ(translationRequests(since), 0);

  // The server changes its translations later; the client learns the stamp from any answer.
  settle(Milliseconds(5000));
  // After the 5 s pause a stamp of now lies beyond the first download, which makes the client's
  // copy out of date.
  deliver("en", Json{{"privacy_policy_title", "Newer policy"}}, app::clock().nowMs());
  await(api->request(QStringLiteral("/api/v3/ping")));
  // Taken after the ping, so that only requests made by the refresh are counted.
  since = lastSeq();
  awaitDone(app::refreshTranslations());
  EXPECT_EQ(translationRequests(since), 1);
  EXPECT_EQ(text("privacy_policy_title"), "Newer policy");
}

TEST_F(TranslationsTest, ALanguageChangeDuringADownloadStillFetchesTheNewLanguage) {
  deliver("en", Json{{"privacy_policy_title", "EN server"}}, app::clock().nowMs() - 1000);
  // Written directly and not through deliver(), which would set the stamp a second time.
  stack->state().translations["zh_hans"] = Json{{"privacy_policy_title", "中文服务器"}};
  // The delay keeps the first download open while the other refreshes are started.
  host(hub(0))->setDelayMs(300);
  // Not awaited here: the call runs to its first suspension, by which time its in-flight mark is
  // set.
  auto en = app::refreshTranslations(QStringLiteral("en"));
  EXPECT_TRUE(app::translationDownloadInFlight("en"));
  // Back to back in the same language: the second finds it in flight and skips.
  const qint64 since = lastSeq();
  awaitDone(app::refreshTranslations(QStringLiteral("en")));
  app::service<app::LocaleModel>().setLanguage(QStringLiteral("zh_hans"));
  auto zh = app::refreshTranslations();
  EXPECT_TRUE(app::translationDownloadInFlight("zh_hans")) << "one in-flight mark per language";
  awaitDone(std::move(en), Milliseconds(50));
  awaitDone(std::move(zh), Milliseconds(50));
  // One request for each language. The repeated "en" refresh would have made it three.
  EXPECT_EQ(translationRequests(since), 2);
  EXPECT_EQ(text("privacy_policy_title", "en"), "EN server");
  EXPECT_EQ(text("privacy_policy_title", "zh_hans"), "中文服务器");
  EXPECT_FALSE(app::translationDownloadInFlight("en"));
  EXPECT_FALSE(app::translationDownloadInFlight("zh_hans"));
}

TEST_F(TranslationsTest, AFailedDownloadKeepsTheTablesAndTriesAgainNextTime) {
  const QString shipped = text("privacy_policy_title");
  // All hosts go down, so that no other host can answer in place of the chosen one.
  for (devstack::BackendHost* h : stack->hosts()) h->setDown(true);
  awaitDone(app::refreshTranslations(std::nullopt, Milliseconds(2000)), Milliseconds(200));
  EXPECT_EQ(text("privacy_policy_title"), shipped);
  // The mark is set after a failure as well, so whoever waits for the first download is not held
  // up by an unreachable backend.
  EXPECT_TRUE(app::service<app::LocaleModel>().firstDownloadDone().isSet());
  for (devstack::BackendHost* h : stack->hosts()) h->setDown(false);
  deliver("en", Json{{"privacy_policy_title", "After the failure"}}, app::clock().nowMs() - 1000);
  // A failed attempt must not count as a fresh copy, or this refresh would skip its download.
  awaitDone(app::refreshTranslations());
  EXPECT_EQ(text("privacy_policy_title"), "After the failure");
}

}  // namespace
