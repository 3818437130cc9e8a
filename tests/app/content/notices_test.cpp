// The home notice (counted, shown again for a new text) and the store notice (every start).

#include "content_world.h"

#include "app/backend/remote_config.h"
#include "app/content/content_settings.h"
#include "app/content/notices/notices.h"
#include "app/core/core_settings.h"
#include "app/core/models/enums.h"
#include "app/core/secure_store.h"
#include "app/shell/navigate.h"
#include "app/shell/route_args.h"

namespace contenttest {
namespace {

// Starts the home and store notice coroutines against two small host objects and acts on the
// dialog they open on the root navigator. A start keeps its task in `running` and returns when a
// dialog is up or the task has ended. close() then answers the dialog and waits for the task.
// Results are read from the host, the popup count, the last text in the secure store, and the
// recorded links and events. Count and text carry over between starts, so the order of steps
// within a test matters.
class Home : public QObject, public app::HomeNoticeHost {
 public:
  bool isNoticeHostMounted() const override { return mounted; }
  bool noticeShowing() const override { return showing; }
  void setNoticeShowing(bool s) override { showing = s; }
  bool dontShowAgain() const override { return notAgain; }
  void setDontShowAgain(bool v) override { notAgain = v; }
  bool mounted = true, showing = false, notAgain = false;
};

// revalidateCoupon() is the step that follows the notice, so counting its calls shows whether the
// store's start waited for the dialog.
class Store : public QObject, public app::ShopNoticeHost {
 public:
  bool isNoticeHostMounted() const override { return true; }
  void revalidateCoupon() override { ++revalidations; }
  int revalidations = 0;
};

class NoticesTest : public ContentWorld {
 protected:
  // Null unless the top root route is a dialog, so one call both tells whether a notice is open
  // and gives access to its properties.
  app::RouteEntry* dialog() {
    app::RouteEntry* top = app::service<app::AppRouter>().rootNavigator()->top();
    return top && top->isDialog() ? top : nullptr;
  }
  // Starts the home notice; true when its dialog opened.
  bool homeStart() {
    // The task is kept in a member so that it outlives this call and close() can ask whether it
    // has finished.
    running = app::showHomeNoticePopup(QPointer<QObject>(&home));
    // Both outcomes are awaited: a notice that is not due ends its task without a dialog, and
    // waiting for the dialog alone would run into the time limit.
    waitUntil([&] { return dialog() != nullptr || running.isReady(); });
    return dialog() != nullptr;
  }
  // Calls the callback handed to the dialog's page for its checkbox, so the page itself need not
  // be built.
  void tick(bool box) {
    const QVariant cb = dialog()->pageProperties().value(QStringLiteral("checkboxCallback"));
    app::invokeCallback(cb, {box});
  }
  // A true result means the button, an empty one any other way of closing. The wait lets the
  // coroutine finish its counting before the test looks.
  void close(bool button) {
    app::service<app::AppRouter>().closeDialog(button ? QVariant(true) : QVariant());
    waitUntil([&] { return running.isReady(); });
  }
  qint64 count() { return prefs->get(app::pref::popupCount(app::PopupId::homeNotice)); }
  std::optional<QString> lastText() {
    return await(app::secureStoreRead(app::pref::kHomeNotice.key));
  }

  Home home;
  // Begins as a coroutine that returns at once, so `running` holds a valid task before the first
  // start.
  QCoro::Task<> running = []() -> QCoro::Task<> { co_return; }();
};

TEST_F(NoticesTest, TheHomeNoticeShowsUpToTheLimitAndAgainForANewText) {
  remote({{"home_popup", "<p>Maintenance <b>tonight</b></p>"}});
  // No limit is configured here, so the default of 3 applies: three starts show the notice and the
  // fourth does not.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(homeStart());
    EXPECT_TRUE(home.showing);
    EXPECT_EQ(dialog()->pageProperties().value("dismissLabel").toString(), QStringLiteral("OK"));
    close(false);
    EXPECT_FALSE(home.showing);
    EXPECT_EQ(count(), i);
  }
  EXPECT_FALSE(homeStart()) << "shown often enough";
  EXPECT_EQ(lastText(), QStringLiteral("<p>Maintenance <b>tonight</b></p>"));

  // A new text once the limit is reached: counted afresh, the box cleared.
  home.notAgain = true;
  remote({{"home_popup", "New text"}});
  ASSERT_TRUE(homeStart());
  EXPECT_FALSE(home.notAgain);
  close(false);
  EXPECT_EQ(count(), 1);
  // Below the limit a changed text only goes on counting.
  remote({{"home_popup", "Third text"}});
  ASSERT_TRUE(homeStart());
  close(false);
  // The count stood at 1, below 3, so the changed text takes it to 2 and not back to 1.
  EXPECT_EQ(count(), 2);
}

TEST_F(NoticesTest, ATickedBoxEndsTheNoticeAndAnOpenableLinkOpensOnlyByTheButton) {
  remote({{"home_popup", "Read this"},
          {"home_popup_link", "https://www.site.example/notice?u={{uid}}"}});
  ASSERT_TRUE(homeStart());
  EXPECT_EQ(dialog()->pageProperties().value("dismissLabel").toString(),
            QStringLiteral("Learn more"));
  tick(true);
  EXPECT_TRUE(home.notAgain);
  close(false);
  // One showing with the box ticked takes the count straight to the limit of 3 instead of to 1.
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(opened.isEmpty()) << "closed another way: nothing opens";
  EXPECT_FALSE(homeStart());

  app::resetPopupCount(app::PopupId::homeNotice);
  home.notAgain = false;
  ASSERT_TRUE(homeStart());
  close(true);
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  // Nobody is signed in, so "{{uid}}" becomes empty text. The event checked below carries the
  // address without its query.
  EXPECT_EQ(opened, QStringList{"https://www.site.example/notice?u="});
  ASSERT_EQ(events("launch_url_home_notice").size(), 1);
  EXPECT_EQ(q(events("launch_url_home_notice")[0]["url"]),
            QStringLiteral("https://www.site.example/notice"));
}

TEST_F(NoticesTest, AnEmptyNoticeIsRememberedAsEmptyAndTheLimitComesFromTheConfiguration) {
  remote({{"home_popup", "First"}});
  ASSERT_TRUE(homeStart());
  close(false);
  remote({{"home_popup", ""}});
  EXPECT_FALSE(homeStart());
  EXPECT_TRUE(lastText().value_or(QString()).isEmpty());
  // Set again below the limit: it goes on counting, no reset.
  remote({{"home_popup", "First"}});
  ASSERT_TRUE(homeStart());
  close(false);
  // The empty text in between neither counted nor reset anything: 1 before it, 2 after the next
  // showing.
  EXPECT_EQ(count(), 2);

  // The limit as the configuration's apply reads it: "0" shows nothing, a non-number is 3.
  for (const auto& [text, limit] :
       std::vector<std::pair<const char*, int>>{{"0", 0}, {"2.5", 3}, {"x", 3}, {"5", 5}}) {
    SCOPED_TRACE(text);
    awaitDone(app::BackendRemoteConfig::apply(
        Json{{"config", {{"popup_display_limit", text}, {"home_popup", "Hi"}}}}));
    // "2.5" is not a whole number, so it falls back to 3 just as "x" does, and is not cut to 2.
    EXPECT_EQ(app::service<app::RemoteConfig>().popupDisplayLimit, limit);
  }
  // The loop ended with a limit of 5, so the zero is applied again before the start is tried.
  awaitDone(app::BackendRemoteConfig::apply(
      Json{{"config", {{"popup_display_limit", "0"}, {"home_popup", "Hi"}}}}));
  EXPECT_FALSE(homeStart());
  // The screen gone before the dialog: nothing is shown.
  awaitDone(app::BackendRemoteConfig::apply(Json{{"config", {{"home_popup", "Hi"}}}}));
  home.mounted = false;
  EXPECT_FALSE(homeStart());
}

TEST_F(NoticesTest, TheStoreNoticeShowsAtEveryStartAndTheStartGoesOnAfterIt) {
  Store store;
  auto start = [&] {
    running = app::showShopPopup(QPointer<QObject>(&store));
    waitUntil([&] { return dialog() != nullptr || running.isReady(); });
  };
  start();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(store.revalidations, 1) << "no notice: at once";
  remote({{"shop_popup", "Sale"}, {"shop_popup_link", "https://www.site.example/sale"}});
  // Four rounds go one past the home notice's default limit of 3, so a limit applied here would
  // show.
  for (int i = 0; i < 4; ++i) {
    start();
    ASSERT_NE(dialog(), nullptr);
    // One call came from the start without a notice, and each closed notice adds one: in round i
    // the count is 1 + i before closing and 2 + i after.
    EXPECT_EQ(store.revalidations, 1 + i) << "the start waits for the notice";
    // The button closes the last round alone, so four notices give one opened link and one event.
    close(i == 3);
    EXPECT_EQ(store.revalidations, 2 + i);
  }
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QStringList{"https://www.site.example/sale"});
  EXPECT_EQ(events("launch_url_shop_notice").size(), 1);
}

}  // namespace
}  // namespace contenttest
