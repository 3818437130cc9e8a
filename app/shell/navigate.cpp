/*
 * Resolves a name to one of three things: a page of the router, a built-in action such as signing
 * out or resetting the tours, or a link to open. Aliases are resolved first, then pages are tried,
 * then actions, and what remains is treated as a link if the caller permits it. Actions look up
 * their services when they run and tell the user when one is not available. The showing counts of
 * popups are kept here too, in the preferences, and the tours reset clears them.
 */
#include "navigate.h"

#include "app/core/core_settings.h"

#include "shell_settings.h"

#include "backend_view.h"
#include "dialogs.h"
#include "router.h"
#include "shell_logging.h"
#include "shell_services.h"
#include "state_providers.h"

#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QJSValue>
#include <QPointer>

namespace app {

namespace {

QString tr(const QString& key, std::optional<QString> defaultText = std::nullopt) {
  TranslationLookup lookup;
  lookup.defaultText = std::move(defaultText);
  return service<LocaleModel>().translate(key, lookup);
}

void logAnalytics(const QString& event) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(event);
}

// A service that a later folder provides is not there yet: the user is told so.
void showFeaturePending() {
  AppDialogOptions o;
  o.message = tr(QStringLiteral("feature_pending"),
                 QStringLiteral("This part of the application is not available yet."));
  openAppDialog(o);
}

// Does nothing when the context has no navigator or its first page is showing.
void popWhenPossible(QObject* context) {
  Navigator* nav = service<AppRouter>().navigatorOf(context);
  if (nav && nav->canPop()) nav->pop();
}

QCoro::Task<> repairNetwork(QPointer<QObject> context) {
  auto repair = ServiceLocator::instance().find<NetworkRepairService>();
  if (!repair) {
    showFeaturePending();
    co_return;
  }
  co_await repair->showRepairNetworkDialog(context);
}

void showNotices() {
  QStringList messages;
  // Collects the texts that are set, in this order: the first becomes the message and the others
  // the extra messages.
  for (const char* key : {"home_popup", "shop_popup"}) {
    const QString text = backendView().remoteValue(QString::fromLatin1(key)).value_or(QString());
    if (!text.isEmpty()) messages << text;
  }
  // Also guarantees that takeFirst below has an element to take.
  if (messages.isEmpty()) messages << tr(QStringLiteral("no_notice"));
  AppDialogOptions o;
  o.title = tr(QStringLiteral("notice_contact_title"));
  o.message = messages.takeFirst();
  o.extraMessages = messages;
  o.textAlign = QString();  // no alignment set
  openAppDialog(o);
  logAnalytics(QStringLiteral("show_all_notices"));
}

// Callers drop the returned task, so the store and the key are taken by value to live on in the
// coroutine. A failed removal just leaves the old count.
QCoro::Task<> removeAndIgnore(std::shared_ptr<PreferenceStore> prefs, QString key) {
  try {
    co_await prefs->remove(key);
  } catch (...) {
  }
}

QCoro::Task<> toursReset() {
  ConfirmListOptions o;
  o.title = tr(QStringLiteral("tours_reset"));
  // With an empty default the text can come back empty, and the dialog then shows no message item.
  const QString message = tr(QStringLiteral("tours_reset_msg"), QString());
  if (!message.isEmpty()) o.items << ConfirmTextItem{message, 16, true, true, Qt::black};
  o.confirmLabel = tr(QStringLiteral("reset"));
  const QVariant result = co_await showConfirmList(o);
  // Only a boolean true goes on; a dialog closed without an answer gives some other value and
  // changes nothing.
  if (!(result.typeId() == QMetaType::Bool && result.toBool())) co_return;
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (prefs) {
    // The counts are removed without waiting, and their failures are ignored; only the removal of
    // the tours record below is awaited and reported.
    for (PopupId id : kPopupIds) removeAndIgnore(prefs, pref::popupCount(id).key);
  }
  logAnalytics(QStringLiteral("tours_reset"));
  if (prefs) {
    // The exception is kept and reported after the handler, since co_await is not allowed inside
    // one. The way home is taken whether or not the removal worked.
    std::exception_ptr failure;
    try {
      co_await prefs->remove(pref::kTours);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const QString key = QStringLiteral("tours_reset_failed");
      co_await reportAppError(key, failure);
    }
  }
  service<AppRouter>().goNamed(QStringLiteral("home"));
}

void showBackupDomain() {
  const QUrl panel = service<AppRouter>().view(QStringLiteral("BackupDomainPanel"));
  if (panel.isEmpty()) {
    showFeaturePending();
    return;
  }
  AppDialogOptions o;
  o.children = panel;
  openAppDialog(o);
}

QCoro::Task<> openAsLink(QString name, QPointer<QObject> context, bool replace) {
  LinkOptions options;
  options.context = context;
  options.analyticsEventType = QStringLiteral("launch_url_route");
  co_await linkService().openLink(name, options);
  // Runs once the link call has completed, by which time the context may be gone. If the call
  // throws, the page stays.
  if (replace && context) popWhenPossible(context);
}

}  // namespace

void resetPopupCount(PopupId kind) {
  if (auto prefs = ServiceLocator::instance().find<PreferenceStore>())
    removeAndIgnore(prefs, pref::popupCount(kind).key);
}

namespace {

qint64 storedPopupCount(const PreferenceStore& prefs, PopupId kind) {
  try {
    return prefs.get(pref::popupCount(kind));
  } catch (const PreferenceTypeError&) {
    return 0;  // a value of another type counts as no showing
  }
}

}  // namespace

// With a limit of 3 the popup shows at counts 0, 1 and 2. Without a preference store the count is
// 0, so only a limit of 0 or less holds it back.
bool popupCanShow(PopupId kind) {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  const qint64 count = prefs ? storedPopupCount(*prefs, kind) : 0;
  return count < service<RemoteConfig>().popupDisplayLimit;
}

void recordPopupShown(PopupId kind, bool notShowAgain) {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return;
  // "Not again" stores the limit itself, which popupCanShow no longer accepts because it asks for
  // a count below the limit.
  const qint64 count =
      notShowAgain ? service<RemoteConfig>().popupDisplayLimit : storedPopupCount(*prefs, kind) + 1;
  runGuarded([prefs, kind, count]() -> QCoro::Task<> {
    co_await prefs->set(pref::popupCount(kind), count);
  });
}

// Has to name the same actions as the branches in navigate. The name is compared as given, so an
// alias such as "tours-reset" is not recognised until it is normalised.
bool isSpecialAction(const QString& name) {
  static const QStringList actions = {"logout",     "repairNetwork", "notice",
                                      "toursReset", "backupDomain",  "deleteAccount"};
  return actions.contains(name);
}

void navigate(const QString& rawName, QObject* context, const NavigateOptions& options) {
  // Without a context nothing happens at all, not even for pages or actions that would not use it.
  if (!context) return;
  QPointer<QObject> ctx(context);
  QString name = normalizeRouteName(rawName);
  QVariant extra = options.extra;
  // These names share a page with others and differ only in the "type" passed along: "storeVip"
  // opens "store" with "vip", "nodesRegular" opens "nodes" with "regular". An extra given by the
  // caller is kept, and no type is added to it.
  if (name == QLatin1String("nodesRegular") || name == QLatin1String("nodesVip") ||
      name == QLatin1String("storeVip")) {
    const bool noExtra = !extra.isValid() || extra.isNull();
    if (noExtra)
      extra = QVariantMap{{QStringLiteral("type"), name == QLatin1String("nodesRegular")
                                                       ? QStringLiteral("regular")
                                                       : QStringLiteral("vip")}};
    name = name == QLatin1String("storeVip") ? QStringLiteral("store") : QStringLiteral("nodes");
  }
  // No route bears the name of the live chat: it is the in-app support page.
  if (name == QLatin1String("liveChat")) name = QStringLiteral("liveChatInApp");

  AppRouter& router = service<AppRouter>();
  // Home is reached with goNamed whatever the options say, so it is neither pushed nor put in
  // place of the current page.
  if (name == QLatin1String("home")) {
    router.goNamed(name, extra);
    return;
  }
  if (AppRouter::kNavigableRoutes.contains(name)) {
    // "go" wins when "replace" is set as well; with neither, the page is pushed.
    if (options.go)
      router.goNamed(name, extra);
    else if (options.replace)
      router.replaceNamed(name, extra);
    else
      router.pushNamed(name, extra);
    return;
  }
  if (name == QLatin1String("logout")) {
    // The sign-out is started, not awaited, so the page may be popped before it has finished.
    runGuarded(userModel().signOut());
    if (options.replace) popWhenPossible(ctx);
    return;
  }
  if (name == QLatin1String("repairNetwork")) {
    runGuarded(repairNetwork(ctx));
    return;
  }
  if (name == QLatin1String("notice")) {
    showNotices();
    return;
  }
  if (name == QLatin1String("toursReset")) {
    runGuarded(toursReset());
    return;
  }
  if (name == QLatin1String("backupDomain")) {
    showBackupDomain();
    return;
  }
  if (name == QLatin1String("deleteAccount")) {
    if (auto deletion = ServiceLocator::instance().find<AccountDeletionService>())
      runGuarded(deletion->confirmAccountDeletion(ctx));
    else
      showFeaturePending();
    return;
  }
  // Any other name is taken as a link, including one that normalizeMenuItem put in place of a
  // route. When external names are not allowed, an unknown name does nothing.
  if (options.allowExternal) runGuarded(openAsLink(name, ctx, options.replace));
}

void AppRouter::navigate(const QString& name, QObject* context, const QVariantMap& options) {
  NavigateOptions o;
  o.go = options.value(QStringLiteral("go")).toBool();
  // External links are allowed unless the caller turns them off; the other switches are off when
  // missing.
  o.allowExternal = options.value(QStringLiteral("allowExternal"), true).toBool();
  o.replace = options.value(QStringLiteral("replace")).toBool();
  o.extra = options.value(QStringLiteral("extra"));
  // An object passed from QML can arrive still wrapped as a script value; it is unwrapped so that
  // pages receive a plain variant.
  if (o.extra.metaType() == QMetaType::fromType<QJSValue>())
    o.extra = o.extra.value<QJSValue>().toVariant();
  // The qualifier is needed: inside this method the bare name would find the method itself and
  // hide the free function.
  app::navigate(name, context, o);
}

// Matches listed spellings exactly and returns anything else unchanged, so "TopSites" stays as it
// is and links pass through. No result is itself an alias, so normalising twice, as happens
// between the menus and navigate, changes nothing more.
QString normalizeRouteName(const QString& name) {
  static const QHash<QString, QString> aliases = [] {
    QHash<QString, QString> m;
    auto alias = [&](std::initializer_list<const char*> from, const char* to) {
      for (const char* f : from) m.insert(QString::fromLatin1(f), QString::fromLatin1(to));
    };
    alias({"storefront", "store-front"}, "storeFront");
    alias({"nodesregular", "nodes-regular"}, "nodesRegular");
    alias({"nodesvip", "nodes-vip"}, "nodesVip");
    alias({"accountmanage", "account-manage"}, "accountManage");
    alias({"planupgrade", "plan-upgrade"}, "planUpgrade");
    alias({"storevip", "store-vip"}, "storeVip");
    alias({"sharehistory", "share-history"}, "shareHistory");
    alias({"topsites", "top-sites"}, "topSites");
    alias({"livechat", "live-chat"}, "liveChat");
    alias({"telegramgroup", "telegram-group"}, "telegramGroup");
    alias({"tours-reset", "toursreset", "tourReset", "tour-reset", "tourreset"}, "toursReset");
    alias({"bugreport", "bug-report"}, "bugReport");
    alias({"featurerequest", "feature-request"}, "featureRequest");
    alias({"backupdomain", "backup-domain"}, "backupDomain");
    alias({"repairnetwork", "repair-network"}, "repairNetwork");
    alias({"couponcenter", "coupon-center"}, "couponCenter");
    return m;
  }();
  return aliases.value(name, name);
}

}  // namespace app
