#pragma once
// The settings of the shell's UI services (configuration file, platform/config), each with its
// type, built-in value and whether it is sensitive. Nothing else spells these keys.

#include "app/core/json.h"

#include "platform/config/settings.h"

#include <QString>
#include <QStringList>

namespace app::settings {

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

}  // namespace app::settings
