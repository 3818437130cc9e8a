#pragma once
// The settings (configuration file, platform/config) and preferences (app/core/pref.h) of the
// shell's UI services, each with its type, built-in value and whether it is sensitive. Nothing
// else spells these keys.

#include "app/core/json.h"
#include "app/core/pref.h"

#include "platform/config/settings.h"

#include <QString>
#include <QStringList>

namespace app {
namespace settings {

using platform::Setting;

// The icon font's file (Material Icons).
inline const Setting<QString> kIconFontFile{
    "theme.icon_font_file",
    QStringLiteral(
        "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf")};
// Family to its substitutes (a text or a list), registered with Qt for a family not installed.
inline const Setting<Json> kFontSubstitutes{"theme.font_substitutes",
                                            Json{{"Century Gothic", Json::array({"URW Gothic"})}}};
// More hosts that count as the service's own for links.
inline const Setting<QStringList> kServiceHosts{"links.service_hosts", {}};

}  // namespace settings

namespace pref {

// The scheduled local notifications, as JSON text.
inline const Pref<QString> kStoredNotifications{QStringLiteral("storedNotifications")};
// The last start of the application (ISO time).
inline const Pref<QString> kAppLaunchTime{QStringLiteral("appLaunchTime")};
// An interstitial advertisement was opened and the home screen has not seen its return yet.
inline const Pref<bool> kLastInterstitialAdOpened{QStringLiteral("lastInterstitialAdOpened"),
                                                  false};
// The feature tours already seen, as the JSON text of an object: page name to the list of
// its tours' node ids (the content folder reads and writes it). A reset removes it with the
// pop-up counters.
inline const Pref<QString> kTours{QStringLiteral("tours")};
// The tips of the routing and DNS modes were dismissed for good.
inline const Pref<bool> kHideRouteModeTip{QStringLiteral("hideRouteModeTip"), false};
inline const Pref<bool> kHideDnsModeTip{QStringLiteral("hideDNSModeTip"), false};
// When a background run of the kind ("background", "foreground", "fcm") last ran (ISO time).
inline Pref<QString> lastRun(const QString& kind) {
  return {kind.trimmed().toLower() + QStringLiteral("LastRun")};
}

}  // namespace pref
}  // namespace app
