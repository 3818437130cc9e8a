/*
 * Connects the content folder to the rest of the program: it puts the content services into the
 * locator, registers views and pages with the router, and supplies small adapters for interfaces
 * that other folders call. The adapters hold no state; those that need the ad catalogue, the tours
 * or the image cache look them up on each call and do nothing when there is none. registerContent
 * needs the AppRouter to be available already, because it adds its routes directly.
 */
#include "content.h"

#include "ad_catalog.h"
#include "ad_slot.h"
#include "feature_tour.h"
#include "image_cache.h"
#include "messages/in_app_messages.h"
#include "notices/notices.h"
#include "posters/poster_actions.h"
#include "sites/bookmark_store.h"

#include "app/backend/backend_steps.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"

#include <QUrl>

// Generated by Qt's QML module tooling under a name made from the module's URI, and declared
// outside the namespace because the generated function is global.
extern void qml_register_types_Plenvik_Content();

namespace app {

namespace {

QUrl contentView(const char* file) {
  return QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Content/") + QLatin1String(file));
}

// The store notice for the store page (app/plans), which knows the shell's interface only.
class ContentShopNotice : public ShopNoticeService {
 public:
  QCoro::Task<> showShopPopup(QPointer<QObject> storePage) override {
    // The app:: prefix is needed: without it the name would find this member function and call
    // itself without end. The same holds for loadInAppMessages and showPopupAd below.
    co_await app::showShopPopup(std::move(storePage));
  }
};

// What the remote configuration's apply starts, and the translation load's image preload. Each
// finds its service when it runs: a test's world may have none.
class ContentFolderSteps final : public ContentSteps {
 public:
  void loadInAppMessages() override { runGuarded(app::loadInAppMessages()); }
  QCoro::Task<bool> loadAds(QString language, std::optional<Milliseconds> timeout) override {
    auto ads = ServiceLocator::instance().find<AdCatalog>();
    if (!ads) co_return false;
    // load() takes the timeout first, the reverse of this method's order. The local shared pointer
    // keeps the catalogue alive until the load is done.
    const bool changed = co_await ads->load(timeout, language);
    co_return changed;
  }
  void loadFeatureTours(QString language, std::optional<Milliseconds> timeout) override {
    auto tours = ServiceLocator::instance().find<FeatureTour>();
    if (!tours) return;
    // A coroutine lambda without captures: the service, language and limit are passed by value and
    // so live in its frame after this method has returned. runGuarded starts it, and the caller
    // does not wait for the result.
    auto load = [](std::shared_ptr<FeatureTour> t, QString lang,
                   std::optional<Milliseconds> limit) -> QCoro::Task<> {
      co_await t->load(limit, lang);
    };
    runGuarded(load(tours, language, timeout));
  }
  void preloadImage(QString url) override {
    if (auto cache = ServiceLocator::instance().find<NetworkImageCache>()) cache->prefetch(url);
  }
};

class PopupAds final : public PopupAdService {
 public:
  void showPopupAd(QString placement) override { runGuarded(app::showPopupAd(placement)); }
};

}  // namespace

void registerContentViews() {
  // registerContent calls this too, so the flag keeps the types from being registered twice when
  // the screens above have asked for them first.
  static bool typesDone = false;
  if (!typesDone) qml_register_types_Plenvik_Content();
  typesDone = true;
}

void registerContent(ServiceLocator& locator) {
  registerContentViews();

  // A view that showed an image before this registration made the cache already.
  if (!locator.isRegistered<NetworkImageCache>())
    locator.registerSingleton<NetworkImageCache>(std::make_shared<NetworkImageCache>());
  locator.registerSingleton<AdCatalog>(std::make_shared<AdCatalog>());
  // One object under two types: tours loaded through FeatureTour are the ones that users of
  // FeatureTourService see.
  auto tours = std::make_shared<FeatureTour>();
  locator.registerSingleton<FeatureTour>(tours);
  locator.registerSingleton<FeatureTourService>(tours);
  locator.registerSingleton<ShopNoticeService>(std::make_shared<ContentShopNotice>());
  locator.registerSingleton<PosterTextUpdates>(std::make_shared<PosterTextUpdates>());

  AppRouter& router = service<AppRouter>();
  router.registerView(QStringLiteral("HtmlContent"), contentView("HtmlContentView.qml"));
  router.registerPage(QStringLiteral("faq"), contentView("FaqPage.qml"),
                      [](const QVariantMap& a, const RouterState&) {
                        QVariantMap p;
                        putArgument(p, QStringLiteral("title"),
                                    argText(a, QStringLiteral("title")));
                        // Inserted even when the argument is absent, so the page gets a definite
                        // true or false.
                        p.insert(QStringLiteral("contain"), argTruth(a, QStringLiteral("contain")));
                        return p;
                      });
  router.registerPage(QStringLiteral("helpMenu"), contentView("HelpMenuPage.qml"));
  router.registerPage(QStringLiteral("inAppMessage"), contentView("InAppMessagesPage.qml"));
  // The panel counts down only when the home opened it after a connect (its extra map); a
  // link to the route opens the page.
  router.registerPage(QStringLiteral("topSites"), contentView("TopSitesPanel.qml"),
                      [](const QVariantMap&, const RouterState& state) {
                        // An extra that is missing or not a map converts to an empty map, so
                        // afterConnect becomes false.
                        const QVariantMap extra = state.extra.toMap();
                        return QVariantMap{{QStringLiteral("afterConnect"),
                                            extra.value(QStringLiteral("afterConnect")).toBool()}};
                      });
  // The shell's table reads its "initUrl".
  router.registerPage(QStringLiteral("webPage"), contentView("WebViewPage.qml"));
  router.registerView(QStringLiteral("HomeAddressBar"), contentView("AddressBar.qml"));
  router.registerView(QStringLiteral("ShareHomeCard"), contentView("ShareHomeCard.qml"));
  router.registerView(QStringLiteral("BackupDomainPanel"), contentView("BackupDomainView.qml"));
  router.registerPage(QStringLiteral("refer"), contentView("ReferAppPage.qml"));
  // The account centre's table reads their arguments.
  router.registerPage(QStringLiteral("sharePoster"), contentView("SharePosterPage.qml"));
  router.registerPage(QStringLiteral("giftCode"), contentView("GiftPosterPage.qml"));
  installBookmarkStore();

  // An implementation registered earlier, such as a test's own, is kept; the same goes for
  // PopupAdService below.
  if (!locator.isRegistered<ContentSteps>())
    locator.registerSingleton<ContentSteps>(std::make_shared<ContentFolderSteps>());
  if (!locator.isRegistered<PopupAdService>())
    locator.registerSingleton<PopupAdService>(std::make_shared<PopupAds>());
}

}  // namespace app
