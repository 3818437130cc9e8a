/*
 * Turns icon codes and menu route names into text that the icon font can draw. Callers ask by a
 * "named" code, which `iconTable` translates into the font's own glyph code; `iconGlyph`,
 * `iconText` and `iconFor` build on one another to give the glyph, its string and a `MenuIcon`.
 * `menuIconFor` stands on top: it finds the named code by route name, or reads the text as a
 * number, and passes it down the same path. The tables are built on first use and not changed
 * afterwards. The text draws properly only with the icon font present, which
 * `ensureIconFontLoaded` sees to.
 */
#include "icons.h"

#include "shell_settings.h"

#include "router.h"

#include <QFontDatabase>
#include <QHash>
#include <QQmlEngine>

#include <unordered_map>

namespace app {

// Read from the settings on each call, but `ensureIconFontLoaded` uses it at most once, so a later
// change does not swap a loaded font.
QString iconFontFile() { return read(settings::kIconFontFile); }

// In each row the first code is the one callers use and the second the one drawn: 0xE318 for home
// is drawn as 0xE88A. Several named codes may share a glyph, as both sign-out icons do. A few rows
// hold the same code twice; they are still needed, because a code without a row gives no icon. The
// table is a function static, so references to it stay valid while the program runs.
const std::vector<IconMapping>& iconTable() {
  static const std::vector<IconMapping> table = {
      {0xE60C, 0xEA12, "store front", "storefront"},
      {0xE3AC, 0xE80B, "node list and country", "public"},
      {0xE3DC, 0xE9B0, "menu (Quorvane)", "grid_view"},
      {0xE669, 0xE5D2, "menu (Tivara family)", "menu"},
      {0xE043, 0xE853, "account (Quorvane)", "account_circle"},
      {0xE042, 0xE7FD, "account (Tivara family)", "person"},
      {0xE318, 0xE88A, "home", "home"},
      {0xF085E, 0xF02E, "account management", "manage_accounts"},
      {0xE694, 0xF0FB, "plan upgrade", "upgrade"},
      {0xE0A5, 0xEF6E, "my plans", "receipt_long"},
      {0xE59C, 0xE8CC, "store (Quorvane)", "shopping_cart"},
      {0xF37D, 0xF1CC, "store (Tivara family)", "shopping_bag"},
      {0xE13E, 0xE8F6, "coupons, redeem and gift codes", "card_giftcard"},
      {0xE593, 0xE80D, "share (Quorvane) and share poster", "share"},
      {0xE45C, 0xE6B8, "share (Tivara family)", "ios_share"},
      {0xEF7A, 0xE889, "share history", "history"},
      {0xE11C, 0xEB3F, "reseller page", "business_center"},
      {0xE143, 0xEB40, "lucky spin", "casino"},
      {0xE4A3, 0xE7FE, "refer (Quorvane)", "person_add"},
      {0xE5C6, 0xE7F0, "refer (Tivara family)", "group_add"},
      {0xE621, 0xE311, "contact and live chat (Quorvane)", "headset_mic"},
      {0xE4A9, 0xF0E2, "contact and live chat (Tivara family)", "support_agent"},
      {0xF00CF, 0xE887, "FAQ (Quorvane)", "help"},
      {0xF0B0, 0xF04C, "FAQ (Tivara family)", "quiz"},
      {0xE67C, 0xE640, "check IP", "network_check"},
      {0xE08F, 0xE838, "popular sites", "star"},
      {0xE57F, 0xE8B8, "settings (Quorvane)", "settings"},
      {0xE581, 0xE429, "settings (Tivara family)", "tune"},
      {0xE080, 0xF184, "routing mode", "alt_route"},
      {0xE366, 0xE8E2, "languages", "translate"},
      {0xF6A8, 0xE0DB, "device unbind", "phonelink_erase"},
      {0xE33C, 0xE88E, "about (Quorvane) and the notice icon", "info"},
      {0xE33D, 0xE88F, "about (Tivara family)", "info_outline"},
      {0xEAAC, 0xE9BA, "sign out (Quorvane)", "logout"},
      {0xF88B, 0xE9BA, "sign out (Tivara family)", "logout"},
      {0xEAAB, 0xEA77, "sign in (Quorvane)", "login"},
      {0xF88A, 0xEA77, "sign in (Tivara family)", "login"},
      {0xE2F2, 0xE869, "network repair", "build"},
      {0xE450, 0xE7F4, "notices", "notifications"},
      {0xE670, 0xF053, "feature tours reset", "restart_alt"},
      {0xF0586, 0xEA6B, "Telegram", "telegram"},
      {0xE6DD, 0xE894, "website", "language"},
      {0xE172, 0xE875, "backup domain (Quorvane)", "dns"},
      {0xF6DF, 0xE864, "backup domain (Tivara family)", "backup"},
      {0xE37B, 0xE0F0, "feature request", "lightbulb"},
      {0xE115, 0xE868, "bug report", "bug_report"},
      {0xE620, 0xF1C0, "help menu", "help_center"},
      {0xE1B9, 0xE92B, "account deletion", "delete_forever"},
      {0xE3E0, 0xE0C9, "in-app messages", "message"},
      {0xE5F9, 0xE8E0, "my points", "toll"},
      {0xF85A, 0xE157, "link", "link"},
      {0xE4F0, 0xE1BD, "icon tile default", "widgets"},
      {0xEF5A, 0xE5CD, "dialog close", "close"},
      {0xE159, 0xE86C, "success", "check_circle"},
      {0xE325, 0xE88B, "agent application in review", "hourglass_empty"},
      {0xE16A, 0xE5CD, "error badge cross", "close"},
      {0xE238, 0xE000, "start-up error", "error"},
      {0xE5B5, 0xE629, "host check warning", "sync_problem"},
      {0xE55A, 0xEA4B, "hub test sign", "science"},
      {0xF0063, 0xE83A, "free badge", "star_border"},
      {0xF27D, 0xEF76, "regular badge", "verified"},
      {0xF006E, 0xE7AF, "VIP badge", "workspace_premium"},
      {0xE092, 0xE5C4, "back control", "arrow_back"},
      {0xE4E3, 0xE8AC, "connect control fallback", "power_settings_new"},
      {0xE496, 0xE7FF, "login without a record", "person_outline"},
      {0xE491, 0xE7FD, "login with a record", "person"},
      {0xE425, 0xE425, "plan time left", "timer"},
      {0xE1B1, 0xE1AF, "data left", "data_usage"},
      {0xE09F, 0xE5E1, "region selector forward", "arrow_forward_ios"},
      {0xE567, 0xE8B6, "country search", "search"},
      {0xF020B, 0xE62A, "update prompt and channel reset", "system_update"},
      {0xE15F, 0xE5CC, "menu tile and settings chevron", "chevron_right"},
      {0xEE3F, 0xE148, "bookmark add tile", "add_circle_outline"},
      {0xE516, 0xE15B, "bookmark removal badge", "remove"},
      {0xE050, 0xE867, "site row bookmark off", "bookmark_border"},
      {0xE156, 0xE5CA, "site tile bookmarked badge", "check"},
      {0xE047, 0xE145, "site tile bookmark badge", "add"},
      {0xE596, 0xE897, "parental lock", "lock"},
      {0xE514, 0xE5D5, "web page reload", "refresh"},
      {0xE09B, 0xE5C8, "web page forward", "arrow_forward"},
      {0xE5CF, 0xE5CF, "FAQ question closed", "expand_more"},
      {0xE5CE, 0xE5CE, "FAQ question open", "expand_less"},
      {0xE14D, 0xE14D, "copy (diagnostics and check IP)", "content_copy"},
      {0xE5D5, 0xE5D5, "refresh (check IP)", "refresh"},
      {0xE8F4, 0xE8F4, "reveal an address", "visibility"},
      {0xE8F5, 0xE8F5, "hide an address", "visibility_off"},
      {0xE55F, 0xE55F, "place pin (check IP)", "place"},
      {0xE0C7, 0xE0C7, "no location (check IP)", "location_off"},
      {0xE5C9, 0xE5C9, "failed probe", "cancel"},
      {0xE037, 0xE037, "host test (diagnostics)", "play_arrow"},
      {0xE8BE, 0xE8BE, "local port check", "settings_ethernet"},
      {0xE80B, 0xE80B, "connectivity card", "public"},
      {0xE62F, 0xE62F, "tunnel status chip", "vpn_lock"},
      {0xE640, 0xE640, "IP address row", "network_check"},
      {0xE0AF, 0xE0AF, "ISP row", "business"},
      {0xE335, 0xE335, "ASN row", "device_hub"},
      {0xE88E, 0xE88E, "routing modes: read more", "info"},
      {0xE145, 0xE145, "add a routing rule, a popular set or a device", "add"},
      {0xE15D, 0xE15D, "routing rules: remove a set", "remove_circle_outline"},
      {0xE001, 0xE001, "routing rules: input error", "error_outline"},
      {0xE897, 0xE897, "parental lock prompt", "lock"},
      {0xE8A1, 0xE8A1, "payment method without its picture", "payment"},
      {0xE15B, 0xE15B, "one fewer device", "remove"},
      {0xE571, 0xE163, "chat send", "send"},
      {0xE0D4, 0xE226, "chat attach", "attach_file"},
      {0xE4A4, 0xE410, "chat gallery pick", "photo"},
      {0xE6A6, 0xE04B, "chat video pick and pending video", "videocam"},
      {0xE1E3, 0xE873, "chat document pick", "description"},
      {0xE4AE, 0xE415, "chat PDF document", "picture_as_pdf"},
      {0xF04A, 0xEF42, "chat text document", "article"},
      {0xE60F, 0xE265, "chat spreadsheet", "table_chart"},
      {0xE5B2, 0xE41B, "chat slide show", "slideshow"},
      {0xE0AD, 0xEB2C, "chat archive", "folder_zip"},
      {0xE161, 0xE161, "save a copy (share dialog)", "save"},
      {0xE2C8, 0xE2C8, "open the copy's folder (share dialog)", "folder_open"},
      {0xE0BE, 0xE0BE, "e-mail of a poster's code", "email"},
      {0xE3C9, 0xE3C9, "poster personalisation", "edit"},
      {0xE33E, 0xE24D, "chat generic file", "insert_drive_file"},
      {0xE0F3, 0xE3AD, "chat broken image", "broken_image"},
      {0xE4CB, 0xE037, "chat video play", "play_arrow"},
      {0xE4CC, 0xE038, "chat video attachment", "play_circle_filled"},
      {0xE47C, 0xE034, "chat video pause", "pause"},
      {0xE237, 0xE000, "chat error toast and retry", "error"},
      {0xE239, 0xE001, "chat error view and failed video", "error_outline"},
      {0xE66E, 0xE8DC, "chat helpful (chosen)", "thumb_up"},
      {0xF227, 0xE9F3, "chat helpful", "thumb_up_off_alt"},
      {0xE66B, 0xE8DB, "chat not helpful (chosen)", "thumb_down"},
      {0xF225, 0xE9F2, "chat not helpful", "thumb_down_off_alt"},
      {0xE62B, 0xF0E2, "chat start prompt", "support_agent"},
      {0xE2A3, 0xE0BF, "chat header after the session", "forum"},
      {0xE098, 0xE5DB, "chat jump to latest", "arrow_downward"},
      {0xE935, 0xE935, "check-in card before a check-in", "calendar_today"},
      {0xE614, 0xE614, "check-in card after a check-in", "event_available"},
      {0xE878, 0xE878, "summary card: plan end (Quorvane)", "event"},
      {0xE916, 0xE916, "summary card: plan end (Tivara family)", "date_range"},
      {0xE1DB, 0xE1DB, "summary card: data left (Tivara family)", "storage"},
  };
  return table;
}

// Looks up named codes, not glyph codes. 0xE16A gives 0xE5CD, but asking for 0xE5CD itself finds
// nothing, so a result must not be passed in again.
std::optional<char32_t> iconGlyph(char32_t named) {
  static const std::unordered_map<char32_t, char32_t> byNamed = [] {
    std::unordered_map<char32_t, char32_t> m;
    // emplace keeps the first entry, so if a named code were listed twice, the earlier row would
    // win.
    for (const IconMapping& e : iconTable()) m.emplace(e.named, e.glyph);
    return m;
  }();
  auto it = byNamed.find(named);
  if (it == byNamed.end()) return std::nullopt;
  return it->second;
}

// An unknown code gives an empty string, which `iconFor` takes as its sign that there is no icon.
QString iconText(char32_t named) {
  const auto glyph = iconGlyph(named);
  if (!glyph) return {};
  // The length of 1 is needed because a single code has no terminating zero, and without a length
  // Qt would read on until it found one.
  return QString::fromUcs4(&*glyph, 1);
}

std::optional<MenuIcon> iconFor(char32_t named, bool mirrored) {
  const QString text = iconText(named);
  if (text.isEmpty()) return std::nullopt;
  // The icon carries the named code beside the text, not the glyph code. The cast fits, as Unicode
  // codes end at 0x10FFFF.
  return MenuIcon{text, static_cast<int>(named), mirrored};
}

namespace {

// The icon codes of one route for the two looks, with the mirroring kept apart: `mirroredTivara`
// counts only when the Tivara code is chosen, `mirroredBoth` in either case.
struct RouteIcon {
  char32_t quorvane;
  char32_t tivara;
  bool mirroredTivara = false;
  bool mirroredBoth = false;
};

// Keys must be written as `normalizeRouteName` returns them, since `menuIconFor` normalises its
// text before the lookup. Each code used here also needs a row in `iconTable`; without one the
// route is found but has no icon.
const QHash<QString, RouteIcon>& routeIcons() {
  static const QHash<QString, RouteIcon> table = [] {
    QHash<QString, RouteIcon> m;
    // Gives a list of routes the same code in both looks. Assigning through the index replaces an
    // entry, so a name listed twice would keep its last icon, unlike the code index above, which
    // keeps the first.
    auto both = [&](std::initializer_list<const char*> names, char32_t cp, bool mirrored = false) {
      for (const char* n : names) m[QString::fromLatin1(n)] = RouteIcon{cp, cp, false, mirrored};
    };
    // Gives a list of routes a separate code for each look; here the mirroring can be asked for
    // the Tivara icon alone.
    auto split = [&](std::initializer_list<const char*> names, char32_t q, char32_t t,
                     bool mirroredT = false) {
      for (const char* n : names) m[QString::fromLatin1(n)] = RouteIcon{q, t, mirroredT, false};
    };
    both({"storeFront"}, 0xE60C);
    both({"country", "nodes", "nodesRegular", "nodesVip"}, 0xE3AC);
    // The mirror flag belongs to the second code: 0xE669 is mirrored in the Tivara look, while
    // 0xE3DC stays as drawn.
    split({"menu"}, 0xE3DC, 0xE669, true);
    split({"account", "accountMenu"}, 0xE043, 0xE042);
    both({"home"}, 0xE318);
    both({"accountManage"}, 0xF085E);
    both({"planUpgrade"}, 0xE694);
    // The flag of `both` works in either look, so this icon is mirrored whatever the caller passes
    // for `tivaraFamily`.
    both({"myPlans"}, 0xE0A5, true);
    split({"store", "storeVip"}, 0xE59C, 0xF37D);
    both({"couponCenter", "redeem", "giftCode"}, 0xE13E);
    split({"share"}, 0xE593, 0xE45C, true);
    both({"shareHistory"}, 0xEF7A);
    both({"sharePoster"}, 0xE593);
    both({"agentPage"}, 0xE11C);
    both({"luckySpin"}, 0xE143);
    split({"refer"}, 0xE4A3, 0xE5C6);
    split({"contact", "liveChat", "liveChatInApp"}, 0xE621, 0xE4A9);
    split({"faq"}, 0xF00CF, 0xF0B0);
    both({"checkIp"}, 0xE67C);
    both({"topSites"}, 0xE08F);
    split({"setting"}, 0xE57F, 0xE581);
    both({"routingMode"}, 0xE080);
    both({"languages"}, 0xE366);
    both({"unbind"}, 0xF6A8);
    split({"about"}, 0xE33C, 0xE33D);
    split({"logout"}, 0xEAAC, 0xF88B);
    split({"login"}, 0xEAAB, 0xF88A);
    both({"repairNetwork"}, 0xE2F2);
    both({"notice"}, 0xE450);
    both({"toursReset"}, 0xE670);
    both({"telegram", "telegramGroup"}, 0xF0586);
    both({"website"}, 0xE6DD);
    split({"backupDomain"}, 0xE172, 0xF6DF);
    both({"featureRequest"}, 0xE37B);
    both({"bugReport"}, 0xE115);
    both({"helpMenu"}, 0xE620);
    both({"deleteAccount"}, 0xE1B9);
    both({"inAppMessage"}, 0xE3E0);
    return m;
  }();
  return table;
}

// Accepts hexadecimal with a 0x prefix, otherwise decimal: "0xE318" and "58136" give the same
// code. "E318" without the prefix is refused, and so is a bare "0x", as nothing is left to
// convert. The sign and range are not tested here but by the caller.
std::optional<qint64> parseCodePoint(const QString& text) {
  bool ok = false;
  // Wider than a code point, so that a number too large reaches the caller's range test whole.
  qint64 v = 0;
  if (text.startsWith(QStringLiteral("0x")) || text.startsWith(QStringLiteral("0X")))
    v = text.mid(2).toLongLong(&ok, 16);
  else
    v = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace

// A route name wins over a number, and text that is neither gives no icon. With `tivaraFamily`
// set, "home" gives 0xE318 as in the other look, while "store" gives 0xF37D instead of 0xE59C.
std::optional<MenuIcon> menuIconFor(const QString& text, bool tivaraFamily) {
  const QString name = normalizeRouteName(text);
  const auto& table = routeIcons();
  auto it = table.constFind(name);
  if (it != table.constEnd()) {
    const RouteIcon& r = it.value();
    const char32_t cp = tivaraFamily ? r.tivara : r.quorvane;
    // For "menu" this is true in the Tivara look and false in the other; for "myPlans" it is true
    // in both.
    return iconFor(cp, r.mirroredBoth || (tivaraFamily && r.mirroredTivara));
  }
  const auto cp = parseCodePoint(name);
  // Tested before the cast, which would cut off the upper bits: 0x10000E318 would otherwise become
  // 0xE318 and show the home icon.
  if (!cp || *cp < 0 || *cp > 0x10FFFF) return std::nullopt;
  // The number is a named code as well, so it must have a row in `iconTable`; a valid code point
  // without one gives no icon. Icons chosen by number are not mirrored.
  return iconFor(static_cast<char32_t>(*cp));
}

// Hands the same object to each engine that asks, so views of different engines share one state.
IconsState* IconsState::create(QQmlEngine*, QJSEngine*) {
  static IconsState* state = new IconsState();
  // Without this the engine could take ownership of the returned object and delete it on shutdown,
  // leaving the static pointer dangling for the next caller.
  QQmlEngine::setObjectOwnership(state, QQmlEngine::CppOwnership);
  return state;
}

// Has to run after the QGuiApplication exists, as the font database depends on it. Repeated calls
// return at once.
void ensureIconFontLoaded() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so the font is tried once per process whatever the outcome.
  done = true;
  // If the system or an earlier load already provides the family, the file is not added a second
  // time.
  if (!QFontDatabase::families().contains(kIconFontFamily))
    QFontDatabase::addApplicationFont(iconFontFile());
}

}  // namespace app
