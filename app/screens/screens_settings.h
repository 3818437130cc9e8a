#pragma once
// The preferences (app/core/pref.h) of the screens, each with its type, the value it reads as
// while unset and whether it is sensitive. Nothing else spells these keys.

#include "app/core/pref.h"

#include <QStringList>

namespace app::pref {

// The first start of the application (ISO time).
inline const Pref<QString> kAppInstallTime{QStringLiteral("appInstallTime")};
// Preferences that the start-up's clean-up keeps although nothing here reads them yet.
inline const QStringList kKeptForLaterFeatures{
    QStringLiteral("batteryOptimisationShown"), QStringLiteral("autoStartEnabled"),
    QStringLiteral("share_poster_msg"), QStringLiteral("store_credit_poster_msg"),
    QStringLiteral("poster_sender_name")};

}  // namespace app::pref
