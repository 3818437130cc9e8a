/*
 * Builds the rows that the menu, account, contact, settings and language pages show, and carries
 * out the language switch and the about page's update check. The free functions read the menus and
 * the remote configuration on each call and return plain variant maps, which ShellPages hands to
 * QML. No rows are pushed to a view: bump() raises a revision, and bindings that read it ask for
 * their rows again. A language switch makes its local changes in a fixed order first and then
 * starts downloads that nobody waits for.
 */
#include "shell_pages.h"

#include "app/content/tours/feature_tour.h"

#include "app/core/core_settings.h"

#include "tray_menu.h"
#include "update_check.h"

#include "app/account/account_validators.h"
#include "app/backend/api_client.h"
#include "app/backend/remote_config.h"
#include "app/connection/country_page.h"
#include "app/connection/node_catalogue.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/clock.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/models/user_record.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/window_manager.h"
#include "app/shell/backend_view.h"
#include "app/shell/menus.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"
#include "home/home_services.h"

#include <QQmlEngine>
#include <QQuickWindow>

namespace app {

namespace {

const QString kRoute = QStringLiteral("route");
const QString kTitle = QStringLiteral("title");
const QString kValidRoute = QStringLiteral("valid_route");

// Only a real boolean false makes a route invalid. An item without the entry, or with another type
// such as the string "false", counts as valid.
bool validRoute(const QVariantMap& item) {
  const QVariant v = item.value(kValidRoute);
  return !(v.typeId() == QMetaType::Bool && !v.toBool());
}

QString text(const QString& key, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translate(key, lookup);
}

}  // namespace

QVariantList menuRegionRows() {
  const double margin = remoteNumber(QStringLiteral("menu_region_margin"), 16);
  QVariantList rows;
  for (const QVariant& region : service<AppMenus>().menuRegions()) {
    const QVariantList items = region.toList();
    // Regions of 2, 0 and 3 items give 2 + 1 + 3 = 6 rows: the empty region fails the second test
    // and so adds no divider of its own.
    if (!rows.isEmpty() && !items.isEmpty())
      rows << QVariantMap{{QStringLiteral("divider"), true}, {QStringLiteral("height"), margin}};
    for (const QVariant& v : items) {
      // A copy, so the entries added below do not reach the menu model.
      QVariantMap item = v.toMap();
      item.insert(QStringLiteral("key"), QStringLiteral("menu_") + item.value(kRoute).toString());
      item.insert(QStringLiteral("label"), menuItemLabel(item.value(kTitle).toString()));
      item.insert(QStringLiteral("tappable"), validRoute(item));
      rows << item;
    }
  }
  return rows;
}

QVariantList accountMenuRows(const UserRecord* user, bool deletionEnabled) {
  QVariantList rows;
  for (const QVariant& group : service<AppMenus>().accountMenus()) {
    const QVariantList items = group.toList();
    if (!rows.isEmpty() && !items.isEmpty()) rows << QVariantMap{{QStringLiteral("gap"), 10}};
    QVariantList tiles;
    for (const QVariant& v : items) {
      const QVariantMap item = v.toMap();
      const QString route = item.value(kRoute).toString();
      const QString trailing = item.value(QStringLiteral("trailing")).toString();
      // Decides which special case applies: the "trailing" entry if the item has one, even an
      // empty one, otherwise the route. An item with the route "share" and the trailing text "New"
      // thus shows "New" and not the points.
      const QString k = item.contains(QStringLiteral("trailing")) ? trailing : route;
      QVariantMap tile;
      if (k == QLatin1String("myPlans")) {
        tile.insert(QStringLiteral("trailingText"),
                    user && user->endTime ? user->endTime->toString(QStringLiteral("yyyy-MM-dd"))
                                          : text(QStringLiteral("not_applicable")));
      } else if (k == QLatin1String("share")) {
        tile.insert(QStringLiteral("trailingText"), QString::number(user ? user->point : 0));
      } else if (k == QLatin1String("unbind")) {
        // The devices in use against the devices the current plan (the owned plan linked to the
        // record's order) allows.
        const bool known =
            user && user->deviceCount && user->currentAccess && user->currentAccess->link >= 1;
        // A count of 2 with a link of 5 gives "2/5". Without a user, a count or a current plan, or
        // with a link below 1, the text is empty; `known` also guards the dereferences here.
        tile.insert(QStringLiteral("trailingText"),
                    known ? QString::number(*user->deviceCount) + QLatin1Char('/') +
                                QString::number(user->currentAccess->link)
                          : QString());
      } else if (k == QLatin1String("deleteAccount")) {
        // Drops the whole tile, not just its text. This can leave the group empty, which the check
        // after the loop handles.
        if (!deletionEnabled) continue;
        tile.insert(QStringLiteral("trailingText"), trailing);
      } else if (item.contains(QStringLiteral("trailing"))) {
        tile.insert(QStringLiteral("trailingText"), trailing);
      }
      tile.insert(kTitle, menuItemLabel(item.value(kTitle).toString()));
      for (const char* field : {"color", "font_size", "icon", "trailing_icon"})
        if (item.contains(QLatin1String(field)))
          tile.insert(QLatin1String(field), item.value(QLatin1String(field)));
      tile.insert(QStringLiteral("enabled"), validRoute(item));
      // The key carries the route for a disabled tile as well, while the "route" entry itself is
      // set only for a valid one.
      tile.insert(QStringLiteral("key"), QStringLiteral("account_") + route);
      if (validRoute(item)) tile.insert(kRoute, route);
      tiles << tile;
    }
    if (!tiles.isEmpty()) rows << QVariantMap{{QStringLiteral("tiles"), tiles}};
  }
  return rows;
}

QString accountUserName(const UserRecord* user) {
  if (!user || !user->name) return {};
  const QString name = *user->name;
  if (isValidPhoneNumber(name)) return normalizePhoneNumber(name);
  return name;
}

// Flattens the menu groups into one list, so the borders between groups are lost.
QVariantList buildNavigationItems() {
  QVariantList entries;
  for (const QVariant& group : service<AppMenus>().bottomNavItems()) {
    for (const QVariant& v : group.toList()) {
      const QVariantMap item = v.toMap();
      QVariantMap entry{{QStringLiteral("label"), text(item.value(kTitle).toString())}};
      // An asset takes precedence: an entry carries either the asset or the icon, never both.
      if (item.contains(QStringLiteral("asset")))
        entry.insert(QStringLiteral("asset"), item.value(QStringLiteral("asset")).toString());
      else
        entry.insert(QStringLiteral("icon"), item.value(QStringLiteral("icon")));
      entries << QVariantMap{{kRoute, item.value(kRoute).toString()},
                             {QStringLiteral("item"), entry}};
    }
  }
  return entries;
}

int navigationItemIndex(const QString& location, const QVariantList& entries) {
  // Only the path counts, so the query is cut off. For the route "menu", "/menu?x=1" and
  // "/menu/sub" both match, while "/menus" does not, because the prefix test includes the slash.
  QString path = location.section(QLatin1Char('?'), 0, 0);
  int index = 0;
  for (const QVariant& v : entries) {
    const QVariantMap entry = v.toMap();
    // An entry without an "item" is skipped without raising the index. The result therefore counts
    // the entries with an item and can differ from the position in `entries`.
    if (!entry.contains(QStringLiteral("item"))) continue;
    const QString route = entry.value(kRoute).toString();
    // Home matches "/" and "/home" exactly; a deeper path such as "/home/x" does not belong to it.
    if (route == QLatin1String("home")) {
      if (path == QLatin1String("/") || path == QLatin1String("/home")) return index;
    } else {
      const QString own = QLatin1Char('/') + route;
      if (path == own || path.startsWith(own + QLatin1Char('/'))) return index;
    }
    ++index;
  }
  return -1;
}

// The setting is a list separated by bars and compared in upper case: "de|fr" hides the row for
// "DE" and "fr", and "all" hides it for everyone. An unset setting splits into one empty string,
// so without the emptiness test below it would match an empty country.
bool countryRowHidden(const QString& chosenCountry) {
  const QStringList hidden = service<RemoteConfig>()
                                 .value(QStringLiteral("country_setting_hidden"), QString())
                                 .toUpper()
                                 .split(QLatin1Char('|'));
  return hidden.contains(QStringLiteral("ALL")) ||
         (!chosenCountry.isEmpty() && hidden.contains(chosenCountry.toUpper()));
}

void changeLanguage(const QString& code, const std::function<void(const QString&)>& onChanged) {
  LocaleModel& model = service<LocaleModel>();
  // Returns before any step, so neither the preference nor `onChanged` is touched for these codes.
  if (code == model.language() || !LocaleModel::kSupportedLanguages.contains(code)) return;
  // Held by shared pointer and copied into the tasks below, which can still be running after this
  // function has returned.
  const auto steps = registeredOrDefault<LanguageChangeSteps>();
  steps->beforeAppContextChange();
  model.setLanguage(code);
  service<RemoteConfig>().language = model.language();
  if (auto prefs = ServiceLocator::instance().find<PreferenceStore>())
    prefs->set(pref::kLangCode, code);
  steps->afterAppContextChange();
  // A failure to set the window title must not stop the rest of the switch, as the language has
  // already been changed and stored.
  try {
    service<WindowManager>().setTitle(model.appName());
  } catch (...) {
  }
  service<TrayMenu>().refresh();
  // The callback already sees the new language, but runs before the remote copy is applied and the
  // listeners are told.
  if (onChanged) onChanged(code);
  // The copy kept for this language is applied before the listeners are notified, so that views
  // which read again then find its values without waiting for the download.
  const auto copy = service<RemoteConfig>().perLanguageConfig.constFind(code);
  if (copy != service<RemoteConfig>().perLanguageConfig.constEnd())
    BackendRemoteConfig::setKeyMap(*copy, code);
  model.notifyListeners();
  service<ShellPages>().bump();
  // The downloads run side by side; none is waited for.
  runGuarded([steps, code] { return steps->refreshTranslations(code); });
  // Notifies a second time after the refresh, because the views have by then already read the
  // earlier values. If the refresh throws, this second notification is left out.
  runGuarded([]() -> QCoro::Task<> {
    RefreshOptions options;
    options.maxAge = Milliseconds(60000);
    options.reapplyCached = true;
    co_await BackendRemoteConfig::refresh(options);
    service<LocaleModel>().notifyListeners();
    service<ShellPages>().bump();
  });
  runGuarded([steps] { return steps->loadRegions(); });
}

void switchLanguage(const QString& code, const std::function<void(const QString&)>& onChanged) {
  changeLanguage(code, onChanged);
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("lang_code_switch"), Json{{"type", code.toStdString()}});
}

// --- ShellPages -------------------------------------------------------------------------------

ShellPages::ShellPages() {
  // Both services are fetched here, so the locator must be able to supply them when ShellPages is
  // first asked for.
  connect(&service<AppMenus>(), &AppMenus::changed, this, &ShellPages::bump);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &ShellPages::bump);
}

ShellPages* ShellPages::create(QQmlEngine*, QJSEngine*) {
  ShellPages* pages = &service<ShellPages>();
  // The locator keeps the object. Without this call the QML engine would take ownership of what
  // create() returns and delete it together with the engine.
  QQmlEngine::setObjectOwnership(pages, QQmlEngine::CppOwnership);
  return pages;
}

// The number itself means nothing; it only has to differ so that bindings are evaluated again.
void ShellPages::bump() {
  ++revision_;
  Q_EMIT changed();
}

QVariantList ShellPages::accountRows() const {
  return accountMenuRows(userModel().currentUser(),
                         isRemoteFlagOn(QStringLiteral("acc_deletion_status")));
}

void ShellPages::refreshAccountDevicesIfDue() {
  UserModel& users = userModel();
  if (!users.isSignedIn()) return;
  auto api =
      std::dynamic_pointer_cast<BackendApiClient>(ServiceLocator::instance().find<ApiClient>());
  // needsRefresh() is called on the backend client's own type. With no client registered, or one
  // of another type, nothing is fetched.
  if (!api) return;
  FreshnessOptions due;
  // The suffix asks for the age of the status with its device list apart from that of the plain
  // "user_status".
  due.keySuffix = QStringLiteral("_device");
  due.maxAge = Milliseconds(60000);
  due.useServerStamp = false;
  if (!api->needsRefresh(QStringLiteral("user_status"), due)) return;
  runGuarded([]() -> QCoro::Task<> {
    StatusRefreshOptions options;
    options.devices = true;
    try {
      co_await userModel().refreshStatus(std::move(options));
    } catch (...) {
      // The user model has reported it.
    }
  });
}

// Without a user record the kind is "free".
QString ShellPages::accountUserKind() const {
  const UserRecord* user = userModel().currentUser();
  return user ? user->type : QStringLiteral("free");
}

// "visitor" stands in whenever the name is empty, which covers a signed-in user whose record has
// no name.
QString ShellPages::accountGreeting() const {
  const QString name = accountUserName(userModel().currentUser());
  return text(
      QStringLiteral("user_greeting"),
      {{QStringLiteral("username"), name.isEmpty() ? text(QStringLiteral("visitor")) : name}});
}

QVariantList ShellPages::contactItems() const {
  QVariantList out;
  for (const QVariant& v : service<AppMenus>().contactMenus()) {
    QVariantMap item = v.toMap();
    item.insert(QStringLiteral("label"), menuItemLabel(item.value(kTitle).toString()));
    item.insert(QStringLiteral("tappable"), validRoute(item));
    item.insert(QStringLiteral("key"), QStringLiteral("contact_") + item.value(kRoute).toString());
    out << item;
  }
  return out;
}

bool ShellPages::signedIn() const { return userModel().isSignedIn(); }

QString ShellPages::actionRoute() const {
  return signedIn() ? QStringLiteral("logout") : QStringLiteral("login");
}

QVariantList ShellPages::settingsRows() const {
  const LocaleModel& locale = service<LocaleModel>();
  HomeConnection& connection = homeConnection();
  const QString modeKey = connection.routingModeTextKey();
  LocaleModel::Lookup modeLookup;
  // The text of the plain mode key serves as the fallback: for a key "abc", "abc_mode" is looked
  // up first and the text of "abc" is shown if that has no translation.
  modeLookup.defaultText = locale.translate(modeKey);
  const bool global = connection.isGlobalMode();
  const AppTheme& theme = AppTheme::current();
  // The comparison swaps the two colours between theme families. In the family tested, global mode
  // gets the main colour and other modes the action colour; in other themes global mode gets the
  // action colour and the rest the main one.
  const QColor modeColour =
      theme.isTivaraFamily() == global ? theme.mainColour() : theme.actionColour();
  QVariantList rows;
  rows << QVariantMap{
      {QStringLiteral("key"), QStringLiteral("settingRoutingMode")},
      {QStringLiteral("label"), locale.translate(QStringLiteral("setting_routing_mode"))},
      {QStringLiteral("value"), locale.translate(modeKey + QStringLiteral("_mode"), modeLookup)},
      {QStringLiteral("valueColor"), modeColour},
      {kRoute, QStringLiteral("routingMode")}};
  rows << QVariantMap{
      {QStringLiteral("key"), QStringLiteral("settingLanguage")},
      {QStringLiteral("label"), locale.translateFirst({QStringLiteral("setting_language"),
                                                       QStringLiteral("menu_language")})},
      {QStringLiteral("value"), locale.translate(locale.language())},
      {kRoute, QStringLiteral("languages")}};
  // The same object as `locale`, taken without const for the call to manualCountry().
  LocaleModel& mutableLocale = service<LocaleModel>();
  const QString country = mutableLocale.manualCountry();
  if (!countryRowHidden(country)) {
    rows << QVariantMap{
        {QStringLiteral("key"), QStringLiteral("settingCountry")},
        {QStringLiteral("label"), locale.translateFirst({QStringLiteral("setting_country"),
                                                         QStringLiteral("menu_country")})},
        {QStringLiteral("value"), countryDisplayName()},
        {kRoute, QStringLiteral("country")}};
  }
  return rows;
}

void ShellPages::openFromRoot(const QString& route) {
  navigate(route, service<AppRouter>().rootContext());
}

// Follows two sources, and a change that both report raises the revision twice, which costs only
// another evaluation. With `this` as the context object, Qt ends the connections when the page
// state is destroyed.
void SettingsPageState::componentComplete() {
  // The connection's changes rebuild the page; the connection is gone with the page.
  connect(&homeConnection(), &HomeConnection::changed, this, [this] {
    ++revision_;
    Q_EMIT changed();
  });
  // The service is looked up and not required: if none is registered, the page follows the home
  // connection alone.
  if (auto service = ServiceLocator::instance().find<ConnectionService>())
    connect(service.get(), &ConnectionService::changed, this, [this] {
      ++revision_;
      Q_EMIT changed();
    });
}

QVariantList ShellPages::languageRows() const {
  const LocaleModel& locale = service<LocaleModel>();
  QVariantList rows;
  for (const QString& code : LocaleModel::kSupportedLanguages) {
    LocaleModel::Lookup lookup;
    // A language without a translated name is listed under its code.
    lookup.defaultText = code;
    rows << QVariantMap{{QStringLiteral("code"), code},
                        {QStringLiteral("label"), locale.translate(code, lookup)},
                        {QStringLiteral("current"), code == locale.language()}};
  }
  return rows;
}

void ShellPages::chooseLanguage(const QString& code) {
  // The callback runs only after a real change, so choosing the current language shows no message.
  // Its texts are looked up after the switch, hence in the new language.
  switchLanguage(code, [this](const QString& changed) {
    LocaleModel::Lookup lookup;
    lookup.defaultText = changed;
    showSnack(text(QStringLiteral("language_set"),
                   {{QStringLiteral("lang"), service<LocaleModel>().translate(changed, lookup)}}));
  });
}

bool ShellPages::showUpdateButton() const { return !service<RemoteConfig>().appReviewSwitch; }
bool ShellPages::isAdmin() const { return userModel().hasRole(QStringLiteral("admin")); }
// An admin passes as a tester too, so views need to ask only this one.
bool ShellPages::isTester() const {
  return isAdmin() || userModel().hasRole(QStringLiteral("tester"));
}

QString ShellPages::versionText() const {
  return text(QStringLiteral("version_current"),
              {{QStringLiteral("version"), service<RemoteConfig>().version()}});
}

void ShellPages::checkUpdateNow() {
  runGuarded([]() -> QCoro::Task<> {
    // A check asked for by the user: it refreshes the configuration first and leaves the channel
    // setting out of account.
    UpdateCheckOptions options;
    options.useChannelSetting = false;
    options.refreshConfig = true;
    options.manual = true;
    co_await checkForUpdate(options);
  });
  // Logged as soon as the check has been started, whatever its outcome.
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("check_update"));
}

void ShellPages::showSnack(const QString& message) {
  snack_ = message;
  // Each message gets its own number, so that an older timer cannot clear a newer text. With one
  // message at 0 s and another at 3 s, the first timer fires at 4 s, finds 2 where it captured 1
  // and returns; the second message stays until 7 s.
  const quint64 generation = ++snackGeneration_;
  Q_EMIT snackChanged();
  singleShot(Milliseconds(4000), this, [this, generation] {
    if (generation != snackGeneration_) return;
    snack_.clear();
    Q_EMIT snackChanged();
  });
}

void ShellPages::startTour(const QString& page) { requestFeatureTour(page); }

}  // namespace app
