#pragma once
// The preferences (app/core/pref.h) of the screens, each with its type, the value it reads as
// while unset and whether it is sensitive. Nothing else spells these keys.

#include "app/core/pref.h"

#include <QStringList>

namespace app::pref {

// The first start of the application (ISO time).
inline const Pref<QString> kAppInstallTime{QStringLiteral("appInstallTime")};
// The popular-sites panel opens after a connect.
inline const Pref<bool> kShowSitesOnConnect{QStringLiteral("showSitesOnConnect"), true};
// Preferences that the start-up's clean-up keeps although nothing here reads them yet.
inline const QStringList kKeptForLaterFeatures{
    QStringLiteral("batteryOptimisationShown"),   QStringLiteral("sitesStayOpen"),
    QStringLiteral("autoStartEnabled"),           QStringLiteral("bookmarks"),
    QStringLiteral("deletedDefaultBookmarkKeys"), QStringLiteral("migratedBookmarksV3130"),
    QStringLiteral("share_poster_msg"),           QStringLiteral("store_credit_poster_msg"),
    QStringLiteral("poster_sender_name")};

}  // namespace app::pref
