#pragma once
// The settings (configuration file, platform/config) and preferences (preference_store.h) of
// the start-up and core services, each with its type, built-in value and whether it is
// sensitive. Nothing else spells these keys; upper folders use the shared preferences here.

#include "json.h"
#include "models/enums.h"
#include "pref.h"

#include "platform/config/settings.h"

#include <QString>

namespace app {

// The built-in values too long for a line, assembled where they are defined.
QString builtInAppKey();
Json builtInAnalyticsPlatformOptions();
Json builtInStoreBuilds();

namespace settings {

using platform::Setting;

// The application key (Base64 of 32 bytes): secure-store values and needle payloads.
inline const Setting<QString> kAppKey{"app.aes_key", builtInAppKey(), true};
// Bundle identifier to the store flavour word of that build.
inline const Setting<Json> kStoreBuilds{"app.store_builds", builtInStoreBuilds()};
// The analytics events file; empty: analytics.jsonl in the application-support folder.
inline const Setting<QString> kAnalyticsFile{"analytics.file", {}};
// The analytics platform's options per package identifier (it is attached for a listed one).
inline const Setting<Json> kAnalyticsPlatformOptions{"analytics.platform_options",
                                                     builtInAnalyticsPlatformOptions(), true};
inline const Setting<QString> kFontFamily{"theme.font_family", QStringLiteral("Century Gothic")};
// The helper runs as this user rather than root (a development arrangement): proxy mode only.
inline const Setting<bool> kHelperUserMode{"helper.user_mode", false};
inline const Setting<QString> kChatBaseUrl{"chat.base_url",
                                           QStringLiteral("https://chat.plenvik.invalid")};
inline const Setting<QString> kChatTestBaseUrl{"chat.test_base_url",
                                               QStringLiteral("https://chat-test.plenvik.invalid")};
inline const Setting<QString> kMachineIdFile{"device.machine_id_file",
                                             QStringLiteral("/etc/machine-id")};
inline const Setting<QString> kModelFile{"device.model_file",
                                         QStringLiteral("/sys/class/dmi/id/product_name")};

}  // namespace settings

namespace pref {

// The chosen backend host (base URL).
inline const Pref<QString> kHost{QStringLiteral("host")};
// The brand, channel and source of this installation; a channel reset rewrites the last two.
inline const Pref<QString> kBrand{QStringLiteral("app"), QStringLiteral("plenvik")};
inline const Pref<QString> kResetChannel{QStringLiteral("resetChannel"), QStringLiteral("plenvik")};
inline const Pref<QString> kResetSource{QStringLiteral("resetSource"), QStringLiteral("plenvik")};
inline const Pref<bool> kPrivacyPolicyAgreed{QStringLiteral("privacyPolicyAgreed"), false};
inline const Pref<QString> kLangCode{QStringLiteral("langCode")};
// The chosen country, "_auto" in automatic mode.
inline const Pref<QString> kCountryCode{QStringLiteral("countryCode")};
inline const Pref<bool> kParentalLockEnabled{QStringLiteral("parentalLockEnabled"), false};
// The split filter ("" is global mode), none when never set.
inline const Pref<QString> kSplitModeFilter{QStringLiteral("splitModeFilter")};
// Address to its IP facts, as JSON text.
inline const Pref<QString> kIpMetaCache{QStringLiteral("ip_meta_cache")};
// How often a pop-up of the kind was shown ("<kind>PopupCount").
inline Pref<qint64> popupCount(PopupId id) { return {popupCountKey(id), 0}; }

}  // namespace pref
}  // namespace app
