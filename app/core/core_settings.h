#pragma once
// The settings of the start-up and core services (configuration file, platform/config), each
// with its type, built-in value and whether it is sensitive. Nothing else spells these keys.

#include "json.h"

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
}  // namespace app
