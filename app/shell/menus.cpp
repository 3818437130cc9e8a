/*
 * Turns raw menu entries, from the remote configuration or from built-in route names, into the
 * item maps of the menu lists. A load reads one remote text, decodes it, normalises each entry,
 * checks its link where one is needed, drops what is excluded, and then replaces the list and
 * signals the change. An unset or malformed value falls back as a whole: to the built-in list, or
 * to an empty one for the home toolbar. The built-in lists go through the same normalisation and
 * are then kept, so they reflect the user and flags of their first use. Normalising has to precede
 * the link check, which reads the final route and icon it leaves behind.
 */
#include "menus.h"

#include "backend_view.h"
#include "icons.h"
#include "route_args.h"
#include "router.h"
#include "shell_services.h"
#include "state_providers.h"
#include "theme.h"

#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/json.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QColor>
#include <QQmlEngine>

#include <stdexcept>
#include <vector>

namespace app {

namespace {

const QString kRoute = QStringLiteral("route");
const QString kIcon = QStringLiteral("icon");
const QString kTitle = QStringLiteral("title");
const QString kExternal = QStringLiteral("external");
const QString kExcluded = QStringLiteral("is_excluded");
const QString kValidRoute = QStringLiteral("valid_route");
constexpr char32_t kLinkIcon = 0xF85A;

QString textOr(const QVariantMap& item, const QString& key, const QString& fallback) {
  return argText(item, key).value_or(fallback);
}

// Reads decimal, or hexadecimal after "0x". The hexadecimal branch parses unsigned and then casts,
// so a value that uses the top bit is still accepted. A bare "0x" or any trailing character gives
// nothing rather than 0.
std::optional<qint64> parseInteger(const QString& text) {
  bool ok = false;
  qint64 v = 0;
  const QString t = text.trimmed();
  if (t.startsWith(QStringLiteral("0x")) || t.startsWith(QStringLiteral("0X")))
    v = static_cast<qint64>(t.mid(2).toULongLong(&ok, 16));
  else
    v = t.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

// A single value becomes a list of one, so "exclude": "guest" works the same as "exclude":
// ["guest"].
QVariantList asList(const QVariant& value) {
  if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList)
    return value.toList();
  return QVariantList{value};
}

// Compares the exact type, so the invalid variant that iconValue makes for an unknown icon does
// not count as one; finishMenuItem relies on this to decide about the link check.
bool isIcon(const QVariant& v) { return v.metaType() == QMetaType::fromType<MenuIcon>(); }

QVariant iconValue(const std::optional<MenuIcon>& icon) {
  return icon ? QVariant::fromValue(*icon) : QVariant();
}

bool tivara() { return AppTheme::current().isTivaraFamily(); }

QVariantMap routeItem(const char* route) {
  return QVariantMap{{kRoute, QString::fromLatin1(route)}};
}

// Builds items from bare route names. Excluded entries are kept and no link is checked, so these
// items have no "valid_route".
QVariantList group(std::initializer_list<const char*> routes) {
  QVariantList out;
  for (const char* r : routes) out << normalizedMenuItem(routeItem(r));
  return out;
}

// Derives from std::runtime_error so that the loaders' catch of std::exception turns a wrong shape
// into their fallback.
class MenuShapeError : public std::runtime_error {
 public:
  MenuShapeError() : std::runtime_error("menu value has the wrong shape") {}
};

// One entry that is not an object throws, which rejects the whole configured value and not just
// that entry.
QVariantMap asItem(const QVariant& v) {
  if (v.typeId() != QMetaType::QVariantMap) throw MenuShapeError();
  return v.toMap();
}

// Text that does not parse and JSON that is not an array, such as "{}", both throw. An empty array
// is a valid value and gives an empty list.
QVariantList decodeList(const QString& text) {
  const Json j = parseJson(text.toUtf8());
  if (j.is_discarded() || !j.is_array()) throw MenuShapeError();
  return jsonToVariant(j).toList();
}

// Normalises and link-checks every item, all at once, keeping their order.
QCoro::Task<QVariantList> finishAll(QVariantList items) {
  std::vector<QCoro::Task<QVariantMap>> tasks;
  tasks.reserve(items.size());
  for (const QVariant& v : items) {
    QVariantMap item = asItem(v);
    normalizeMenuItem(item);
    // A QCoro task starts running when it is created, so the link checks overlap here; awaiting
    // the tasks in sequence below only collects the results in the order of the entries.
    tasks.push_back(finishMenuItem(item));
  }
  QVariantList out;
  for (auto& t : tasks) {
    QVariantMap done = co_await std::move(t);
    out << done;
  }
  co_return out;
}

// Only an explicit false in "valid_route" drops an entry. An internal route with a known icon
// never gets that key from the link check and must stay, so a missing value is not read as false.
QVariantList flatFilter(const QVariantList& items) {
  QVariantList out;
  for (const QVariant& v : items) {
    const QVariantMap m = v.toMap();
    const QVariant valid = m.value(kValidRoute);
    if (valid.typeId() == QMetaType::Bool && !valid.toBool()) continue;
    if (m.value(kExcluded).toBool()) continue;
    out << m;
  }
  return out;
}

// The kept contact list has had no link check, so it is run through finishAll here; entries whose
// link cannot be opened then fall out in the filter.
QCoro::Task<QVariantList> checkedContactDefault() {
  const auto menus = AppMenus::defaultContactMenus();
  QVariantList checked = co_await finishAll(menus);
  co_return flatFilter(checked);
}

}  // namespace

// The live chat is recognised in three spellings, so it also matches before normalisation. The
// other names match only in their canonical form: "telegram-group" gives nothing until
// normalizeRouteName has made it "telegramGroup".
std::optional<QString> externalLinkKey(const QString& route) {
  if (route == QLatin1String("liveChat") || route == QLatin1String("livechat") ||
      route == QLatin1String("live-chat"))
    return QStringLiteral("live_chat_link");
  if (route == QLatin1String("telegram")) return QStringLiteral("contact_telegram");
  if (route == QLatin1String("telegramGroup")) return QStringLiteral("contact_telegram_group");
  if (route == QLatin1String("website")) return QStringLiteral("contact_website");
  if (route == QLatin1String("featureRequest")) return QStringLiteral("feature_request_link");
  if (route == QLatin1String("bugReport")) return QStringLiteral("bug_report_link");
  return std::nullopt;
}

// Works in a fixed order: the icon and title are derived from the canonical route before an
// external entry's route is overwritten with its link, after which the name could no longer be
// looked up. The exclusion is decided last, on the finished title and route.
QVariantMap& normalizeMenuItem(QVariantMap& item, const UserModel* user) {
  QString route = normalizeRouteName(textOr(item, kRoute, QString()));
  item.insert(kRoute, route);

  const auto iconText = argText(item, kIcon);
  // A configured icon is tried first and the route's own icon stands in when that text is unknown.
  // When neither is known an invalid value is stored, which later makes finishMenuItem check the
  // route as a link.
  auto icon = menuIconFor(iconText.value_or(route), tivara());
  if (iconText && !icon) icon = menuIconFor(route, tivara());
  item.insert(kIcon, iconValue(icon));

  item.insert(
      QStringLiteral("trailing_icon"),
      iconValue(menuIconFor(textOr(item, QStringLiteral("trailing_icon"), QString()), tivara())));

  // Titles are shown: the login token never goes into one.
  const QString title = textOr(item, kTitle, menuTitleKey(route));
  item.insert(kTitle, fillPlaceholders(title, Placeholders{{QStringLiteral("token"), QString()}}));

  if (const auto key = externalLinkKey(route)) {
    // A blank setting is no link: the entry keeps its name (the live chat then is the in-app
    // chat).
    const auto link = backendView().remoteValue(*key);
    if (link && !link->trimmed().isEmpty()) item.insert(kRoute, *link);
    // Set even when the link is blank, so that finishMenuItem still tests the entry: a "telegram"
    // without a setting is checked under its bare name.
    item.insert(kExternal, true);
  }

  // The low 32 bits are taken as alpha, red, green, blue. "0xFF336699" is therefore opaque, while
  // "0x336699" has alpha 0 and is fully transparent. Text that is no number removes the key.
  if (item.contains(QStringLiteral("color"))) {
    const auto value = parseInteger(argText(item, QStringLiteral("color")).value_or(QString()));
    if (value)
      item.insert(QStringLiteral("color"),
                  QColor::fromRgba(static_cast<QRgb>(static_cast<quint64>(*value) & 0xFFFFFFFFu)));
    else
      item.remove(QStringLiteral("color"));
  }
  // Stored as a number once it parses; unreadable text removes the key, so a reader finds either a
  // double or nothing.
  if (item.contains(QStringLiteral("font_size"))) {
    bool ok = false;
    const double size =
        argText(item, QStringLiteral("font_size")).value_or(QString()).trimmed().toDouble(&ok);
    if (ok)
      item.insert(QStringLiteral("font_size"), size);
    else
      item.remove(QStringLiteral("font_size"));
  }

  // Clears a mark that came with the configuration or from an earlier pass, so the decision below
  // starts afresh each time.
  item.remove(kExcluded);
  // An entry with neither route nor title ends here with an empty title, because menuTitleKey
  // returns an unknown route, even an empty one, as it is.
  bool excluded = item.value(kTitle).toString().isEmpty() ||
                  item.value(kRoute).toString() == QLatin1String("menu");
  // One matching "exclude" token is enough to hide the entry, and a matching "include" does not
  // bring it back.
  if (item.contains(QStringLiteral("exclude"))) {
    const QVariantList tokens = asList(item.value(QStringLiteral("exclude")));
    item.insert(QStringLiteral("exclude"), tokens);
    if (audienceMatches(tokens, user)) excluded = true;
  }
  // Once "include" is present, some token has to match. An empty list matches nobody and so hides
  // the entry from everyone.
  if (item.contains(QStringLiteral("include"))) {
    const QVariantList tokens = asList(item.value(QStringLiteral("include")));
    item.insert(QStringLiteral("include"), tokens);
    if (!audienceMatches(tokens, user)) excluded = true;
  }
  if (isOutsideVersionRange(argText(item, QStringLiteral("max_version")),
                            argText(item, QStringLiteral("min_version"))))
    excluded = true;
  // The key exists only on excluded entries; the filters read its absence as false.
  if (excluded) item.insert(kExcluded, true);
  return item;
}

QVariantMap normalizedMenuItem(QVariantMap item, const UserModel* user) {
  normalizeMenuItem(item, user);
  return item;
}

QString menuTitleKey(const QString& rawRoute) {
  // Built at the first call and shared afterwards. It holds fixed keys only; the one title that
  // depends on the translations is decided at each call below.
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> t;
    auto key = [&](std::initializer_list<const char*> routes, const char* k) {
      for (const char* r : routes) t.insert(QString::fromLatin1(r), QString::fromLatin1(k));
    };
    key({"nodes", "nodesRegular", "nodesVip"}, "menu_nodes");
    key({"menu"}, "menu_menu");
    key({"account", "accountMenu"}, "menu_account");
    key({"home"}, "menu_home");
    key({"helpMenu"}, "menu_help");
    key({"deleteAccount"}, "menu_delete_account");
    key({"accountManage"}, "menu_account_manage");
    key({"planUpgrade"}, "menu_plan_upgrade");
    key({"myPlans"}, "menu_my_plans");
    key({"store", "storeVip"}, "menu_plan");
    key({"couponCenter"}, "menu_coupon_center");
    key({"redeem"}, "menu_redeem");
    key({"share"}, "menu_share");
    key({"shareHistory"}, "menu_history");
    key({"sharePoster"}, "menu_share_poster");
    key({"giftCode"}, "menu_gift_code");
    key({"agentPage"}, "menu_agent");
    key({"luckySpin"}, "menu_lucky_spin");
    key({"contact"}, "menu_contact");
    key({"faq"}, "menu_faq");
    key({"checkIp"}, "menu_check_ip");
    key({"topSites"}, "menu_top_sites");
    key({"setting"}, "menu_settings");
    key({"routingMode"}, "menu_routing_mode");
    key({"languages"}, "menu_language");
    key({"country"}, "menu_country");
    key({"unbind"}, "menu_device_unbind");
    key({"about"}, "menu_about");
    key({"notice"}, "notice_contact_title");
    key({"toursReset"}, "tours_reset");
    key({"repairNetwork"}, "repair_network");
    key({"liveChat", "liveChatInApp"}, "online_support");
    key({"telegram"}, "contact_telegram");
    key({"telegramGroup"}, "contact_telegram_group");
    key({"website"}, "contact_website");
    key({"backupDomain"}, "backup_domain");
    key({"featureRequest"}, "menu_feature_request");
    key({"bugReport"}, "menu_bug_report");
    return t;
  }();
  // Aliases are resolved before the lookup: "top-sites" becomes "topSites" and then
  // "menu_top_sites".
  const QString route = normalizeRouteName(rawRoute);
  if (route == QLatin1String("refer")) {
    // Asks for the translation with an empty default and picks the other key when the result is
    // empty. This cannot go into the table, since the answer may change with the language.
    TranslationLookup lookup;
    lookup.defaultText = QString();
    return service<LocaleModel>().translate(QStringLiteral("refer_app_title"), lookup).isEmpty()
               ? QStringLiteral("computer_refer_mobile")
               : QStringLiteral("refer_app_title");
  }
  // A route without an entry is its own title key, so "login" gives "login".
  return table.value(route, route);
}

// Takes the item by value, so the coroutine holds its own copy while it is suspended in a link
// check.
QCoro::Task<QVariantMap> finishMenuItem(QVariantMap item) {
  const QString route = item.value(kRoute).toString();
  // Only a real boolean false counts as not external; a configured text "false" still leads to the
  // link check.
  if (item.contains(kExternal) &&
      !(item.value(kExternal).typeId() == QMetaType::Bool && !item.value(kExternal).toBool())) {
    // The live chat without a link of its own is the in-app chat, which navigate opens: the
    // entry stays usable (a link check of the bare name would disable it, or drop it from a
    // flat list).
    bool valid = route == QLatin1String("liveChat");
    if (!valid) valid = co_await linkService().canOpenLink(route);
    item.insert(kValidRoute, valid);
  }
  // Without a known icon the route may itself be a link. A result already stored by the external
  // branch is reused, so an entry is checked at most once, and only one that can be opened gets
  // the link icon.
  if (!isIcon(item.value(kIcon))) {
    item.insert(kIcon, QVariant());
    if (!item.contains(kValidRoute)) {
      const bool valid = co_await linkService().canOpenLink(route);
      item.insert(kValidRoute, valid);
    }
    if (item.value(kValidRoute).toBool()) item.insert(kIcon, iconValue(iconFor(kLinkIcon)));
  }
  co_return item;
}

// "logged-out", "Logged_Out" and "LOGGED OUT" all become "loggedout". Digits vanish too, so "vip2"
// and "vip" are the same token.
QString audienceToken(const QVariant& value) {
  const QString text = argumentText(value).value_or(QString()).toLower();
  QString out;
  for (QChar c : text)
    if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) out += c;
  return out;
}

bool audienceMatches(const QVariantList& tokens, const UserModel* user) {
  AppConfigService& config = service<AppConfigService>();
  const QString channel = config.channel();
  const QString bundle = service<RemoteConfig>().bundleId();
  const bool appReview = backendView().isRemoteFlagOn(QStringLiteral("app_review_switch"));
  // The root's user state is touched only when a root context exists. Without a user the kind
  // stays empty and the loop skips the user tests.
  const UserModel* who =
      user ? user : (service<AppRouter>().rootContext() ? &userModel() : nullptr);
  const QString kind = who ? audienceToken(who->userType()) : QString();
  for (const QVariant& token : tokens) {
    const QString text = argumentText(token).value_or(QString());
    // These tests use the token's raw text, so case and punctuation count here, unlike in the user
    // and "appreview" tests below. The text "macos" matches without any further condition.
    if (text == QLatin1String("macos") || text == channel || wildcardMatches(text, channel) ||
        text == bundle)
      return true;
    const QString letters = audienceToken(token);
    if (appReview && letters == QLatin1String("appreview")) return true;
    if (!who) continue;
    // Guest and anonymous users count as logged out and any other kind as logged in. For a guest,
    // both "guest" and "logged-out" match.
    const bool loggedOut = kind == QLatin1String("guest") || kind == QLatin1String("anonymous");
    if (letters == kind || (letters == QLatin1String("loggedout") && loggedOut) ||
        (letters == QLatin1String("loggedin") && !loggedOut))
      return true;
  }
  return false;
}

// Missing or unreadable parts count as 0 and parts after the third are ignored: "2.5" gives 2, 5,
// 0 and "1.4.2-beta" gives 1, 4, 0.
Version parseVersion(const QString& text) {
  const QStringList parts = text.trimmed().split(QLatin1Char('.'));
  auto part = [&](int i) -> qint64 {
    if (i >= parts.size()) return 0;
    bool ok = false;
    const qint64 v = parts[i].toLongLong(&ok);
    return ok ? v : 0;
  };
  return {part(0), part(1), part(2)};
}

// Compares part by part as numbers, so "1.10.0" is newer than "1.9.9", which a text comparison
// would get wrong. Equal versions are not newer.
bool isVersionNewer(const QString& a, const QString& b) {
  const Version x = parseVersion(a), y = parseVersion(b);
  if (x.major != y.major) return x.major > y.major;
  if (x.minor != y.minor) return x.minor > y.minor;
  return x.revision > y.revision;
}

// Both limits are inclusive. A maximum of "2.0" reads as 2.0.0, so version 2.0.0 is inside the
// range and 2.0.1 is outside.
bool isOutsideVersionRange(const std::optional<QString>& maxVersion,
                           const std::optional<QString>& minVersion) {
  const QString version = service<RemoteConfig>().version();
  if (minVersion && !minVersion->isEmpty() && isVersionNewer(*minVersion, version)) return true;
  if (!maxVersion || maxVersion->isEmpty()) return false;
  return isVersionNewer(version, *maxVersion);
}

qint64 stringBucket(const QString& text, qint64 n) {
  // Checked before the empty text is, so a zero or negative n throws for any text.
  if (n <= 0) throw std::invalid_argument("stringBucket needs n > 0");
  if (text.isEmpty()) return 0;
  quint64 hash = 14695981039346656037ull;
  for (const char byte : text.toUtf8()) {
    // Without the cast to unsigned, a byte above 0x7F could be sign-extended where char is signed
    // and flip the upper bits, giving non-ASCII texts another bucket.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;
  }
  // The remainder is taken unsigned, before the cast, so it cannot come out negative.
  return static_cast<qint64>(hash % static_cast<quint64>(n));
}

// ---- AppMenus ----

namespace {

// Defaults are built once, at their first use, with the state of that moment.
struct Defaults {
  // An unset member means not built yet; a list that was built empty still counts as built.
  std::optional<QVariantList> regions, bottom, account, help, contact;
};
Defaults& defaults() { return service<Defaults>(); }

}  // namespace

QVariantList AppMenus::defaultMenuRegions() {
  auto& d = defaults().regions;
  if (!d) {
    QVariantList plans = group({"store"});
    // Appending one QVariantList to another adds its elements, so the coupon entry joins the
    // store's group instead of forming a nested one.
    if (!backendView().isRemoteFlagOn(QStringLiteral("app_review_switch")))
      plans << group({"couponCenter"});
    d = QVariantList{group({"account"}), plans, group({"share", "refer"}),
                     group({"contact", "topSites", "setting", "about"})};
  }
  return *d;
}

QVariantList AppMenus::defaultBottomNavMenus() {
  auto& d = defaults().bottom;
  if (!d) d = QVariantList{group({"topSites", "store", "home", "helpMenu", "accountMenu"})};
  return *d;
}

QVariantList AppMenus::defaultAccountMenus() {
  auto& d = defaults().account;
  if (!d) {
    const QVariantList loggedOut{QStringLiteral("logged-out")};
    QVariantList first;
    // Decides the audience while the list is being built and drops what is excluded. For a guest
    // the entries with "exclude" fall away and "login" stays; for a signed-in user it is the other
    // way round.
    auto add = [&](QVariantMap raw) {
      const QVariantMap item = normalizedMenuItem(std::move(raw));
      if (!item.value(kExcluded).toBool()) first << item;
    };
    add({{kRoute, QStringLiteral("accountManage")}, {QStringLiteral("exclude"), loggedOut}});
    add({{kRoute, QStringLiteral("myPlans")}, {QStringLiteral("exclude"), loggedOut}});
    add({{kRoute, QStringLiteral("share")},
         {kTitle, QStringLiteral("my_point")},
         {kIcon, QStringLiteral("0xe5f9")},
         {QStringLiteral("exclude"), loggedOut}});
    add({{kRoute, QStringLiteral("unbind")}, {QStringLiteral("exclude"), loggedOut}});
    add({{kRoute, QStringLiteral("deleteAccount")}, {QStringLiteral("exclude"), loggedOut}});
    add({{kRoute, QStringLiteral("login")}, {QStringLiteral("include"), loggedOut}});
    add({{kRoute, QStringLiteral("logout")}, {QStringLiteral("exclude"), loggedOut}});
    d = QVariantList{first, group({"setting", "share", "refer"}), group({"couponCenter", "about"})};
  }
  return *d;
}

QVariantList AppMenus::defaultHelpMenus() {
  auto& d = defaults().help;
  if (!d)
    d = QVariantList{group({"notice", "faq", "checkIp", "repairNetwork"}),
                     group({"liveChat", "telegram", "telegramGroup"}),
                     group({"website", "backupDomain"}), group({"featureRequest", "bugReport"}),
                     group({"toursReset"})};
  return *d;
}

QVariantList AppMenus::defaultContactMenus() {
  auto& d = defaults().contact;
  if (!d)
    d = group({"notice", "toursReset", "repairNetwork", "faq", "checkIp", "liveChat", "telegram",
               "telegramGroup", "website", "backupDomain", "featureRequest", "bugReport"});
  return *d;
}

// Starts from the built-in lists, so there are menus before the first load finishes; the home
// toolbar has no default and starts empty. Making this object also builds and fixes all five
// defaults.
AppMenus::AppMenus()
    : menuRegions_(defaultMenuRegions()),
      bottomNavItems_(defaultBottomNavMenus()),
      accountMenus_(defaultAccountMenus()),
      helpMenus_(defaultHelpMenus()),
      contactMenus_(defaultContactMenus()) {}

AppMenus* AppMenus::create(QQmlEngine*, QJSEngine*) {
  AppMenus* m = &service<AppMenus>();
  // The service locator owns the object. Without this the QML engine would take ownership of the
  // singleton and delete it along with itself.
  QQmlEngine::setObjectOwnership(m, QQmlEngine::CppOwnership);
  return m;
}

// All six properties share one signal, so replacing a single list makes bindings to the other five
// evaluate again too.
void AppMenus::assign(QVariantList& list, QVariantList value) {
  list = std::move(value);
  Q_EMIT changed();
}

void AppMenus::loadFromConfig() { runGuarded(load()); }

QCoro::Task<> AppMenus::load() {
  // Tried at each load until a root context exists, and then done once: a second connection would
  // start two loads for one change of the user kind.
  if (!userHooked_ && service<AppRouter>().rootContext()) {
    // A change of the user kind decides the audiences anew (the user state is read from the
    // root's context, so it exists once that does).
    userHooked_ = true;
    connect(&userModel(), &UserModel::userTypeChanged, this, &AppMenus::loadFromConfig);
  }
  // The six loads start as they are created and overlap. The awaits below only hold back the
  // completion; each list is replaced as soon as its own load ends.
  auto toolbar = loadFlat(QStringLiteral("home_appbar_action_menus"), false);
  auto regions = loadGrouped(QStringLiteral("menu_regions"), &AppMenus::menuRegions_,
                             &AppMenus::defaultMenuRegions);
  auto bottom = loadGrouped(QStringLiteral("bottom_navbar_menus"), &AppMenus::bottomNavItems_,
                            &AppMenus::defaultBottomNavMenus);
  auto account = loadGrouped(QStringLiteral("account_menus"), &AppMenus::accountMenus_,
                             &AppMenus::defaultAccountMenus);
  auto help =
      loadGrouped(QStringLiteral("help_menus"), &AppMenus::helpMenus_, &AppMenus::defaultHelpMenus);
  auto contact = loadFlat(QStringLiteral("contact_menus"), true);
  co_await std::move(toolbar);
  co_await std::move(regions);
  co_await std::move(bottom);
  co_await std::move(account);
  co_await std::move(help);
  co_await std::move(contact);
}

QCoro::Task<> AppMenus::loadFlat(QString key, bool contact) {
  // The object may be destroyed while a link check is pending, so the pointer is tested before the
  // list reference, which points into this object, is written.
  QPointer<AppMenus> self(this);
  QVariantList& target = contact ? contactMenus_ : homeActions_;
  const auto value = backendView().remoteValue(key);
  std::optional<QVariantList> loaded;
  if (value) {
    try {
      QVariantList raw = decodeList(*value);
      QVariantList checked = co_await finishAll(raw);
      loaded = flatFilter(checked);
    } catch (const std::exception&) {
      loaded.reset();
    }
  }
  // The fallback sits after the catch block because co_await is not allowed inside a handler. An
  // empty configured array is a loaded value and does not get here.
  if (!loaded) {
    if (contact) {
      QVariantList fallback = co_await checkedContactDefault();
      loaded = fallback;
    } else {
      loaded = QVariantList{};
    }
  }
  if (self) assign(target, *loaded);
}

// Loads a list of groups into the given member. Unlike flatFilter it drops only excluded entries:
// one whose link cannot be opened stays, with "valid_route" false.
QCoro::Task<> AppMenus::loadGrouped(QString key, QVariantList AppMenus::*list,
                                    QVariantList (*fallback)()) {
  QPointer<AppMenus> self(this);
  const auto value = backendView().remoteValue(key);
  std::optional<QVariantList> loaded;
  if (value) {
    try {
      QVariantList groups = decodeList(*value);
      // A flat array of items is accepted as one group, judged by its first element. The inner
      // QVariant makes the array a single element of the new list.
      if (!groups.isEmpty() && groups.first().typeId() != QMetaType::QVariantList)
        groups = QVariantList{QVariant(groups)};
      std::vector<QCoro::Task<QVariantList>> tasks;
      for (const QVariant& g : groups) {
        // An element that is no list, after a first one that is, becomes an empty group and is
        // dropped below.
        QVariantList items = g.typeId() == QMetaType::QVariantList ? g.toList() : QVariantList();
        tasks.push_back(finishAll(std::move(items)));
      }
      QVariantList out;
      for (auto& t : tasks) {
        QVariantList items = co_await std::move(t);
        QVariantList kept;
        for (const QVariant& i : items)
          if (!i.toMap().value(kExcluded).toBool()) kept << i;
        // A group whose entries are all excluded disappears. The QVariant keeps the group nested;
        // without it, its items would be appended straight to the outer list.
        if (!kept.isEmpty()) out << QVariant(kept);
      }
      loaded = out;
    } catch (const std::exception&) {
      loaded.reset();
    }
  }
  // These defaults are used as they are, without a link check. A configured value whose groups all
  // vanished counts as loaded and leaves the list empty.
  if (!loaded) loaded = fallback();
  if (self) assign(this->*list, *loaded);
}

QString menuItemLabel(const QString& title) {
  const LocaleModel& locale = service<LocaleModel>();
  const auto table = locale.tables().constFind(locale.language());
  QString label = title;
  if (table != locale.tables().constEnd()) {
    // A configured title can be a translation key or finished text; text with no entry in the
    // table is shown as it stands.
    const auto entry = table->constFind(title);
    if (entry != table->constEnd()) label = *entry;
  }
  return fillPlaceholders(label);
}

}  // namespace app
