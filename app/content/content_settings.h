#pragma once
// The settings (configuration file, platform/config) and the stored keys (app/core/pref.h) of
// the content folder, each with its type, built-in value and whether it is sensitive. Nothing
// else spells these keys. (The "tours" preference and the pop-up counters are the shell's: its
// tours-reset action removes them.)

#include "app/core/pref.h"

#include "platform/config/settings.h"

#include <QString>
#include <QStringList>

namespace app {
namespace settings {

using platform::Setting;

// The network image cache: its folder ("" is "images" in the cache location), the largest size
// on disk and in memory, the largest image it downloads, and how long a download may take.
inline const Setting<QString> kImageCacheDir{"content.image_cache_dir", {}};
inline const Setting<qint64> kImageCacheDiskBytes{"content.image_cache_disk_bytes",
                                                  qint64(200) * 1024 * 1024};
inline const Setting<qint64> kImageCacheMemoryBytes{"content.image_cache_memory_bytes",
                                                    qint64(64) * 1024 * 1024};
inline const Setting<qint64> kImageMaxBytes{"content.image_max_bytes", qint64(16) * 1024 * 1024};
inline const Setting<qint64> kImageTimeoutMs{"content.image_timeout_ms", 30000};
// Where a typed text that is no address is searched: the text, encoded, follows.
inline const Setting<QString> kWebSearchAddress{"content.web_search_address",
                                                "https://www.bing.com/search?q="};

// The official web site's host, for the backup address when "backup_domain" and
// "official_web_domain" are not configured.
inline const Setting<QString> kOfficialWebHost{"content.official_web_host", "www.plenvik.com"};

}  // namespace settings

namespace pref {

// Secure value: the text of the home notice last shown ("" after the remote text was empty).
inline const Pref<QString> kHomeNotice{QStringLiteral("homeNotice")};

// The bookmarks, one JSON object text each, in list order.
inline const Pref<QStringList> kBookmarks{QStringLiteral("bookmarks")};
// The keys of the default bookmarks the user removed: they are not added again.
inline const Pref<QStringList> kDeletedDefaultBookmarkKeys{
    QStringLiteral("deletedDefaultBookmarkKeys")};
// Set once the user's bookmarks were matched to the configured defaults by link.
inline const Pref<bool> kMigratedBookmarksV3130{QStringLiteral("migratedBookmarksV3130"), false};
// The popular-sites panel opens after a connect.
inline const Pref<bool> kShowSitesOnConnect{QStringLiteral("showSitesOnConnect"), true};
// The panel opened after a connect stays open (no countdown).
inline const Pref<bool> kSitesStayOpen{QStringLiteral("sitesStayOpen"), false};
// The posters' texts typed on this device: the share poster's message, the message of a gift
// poster whose credit has no texts on the server yet, and the signature both share.
inline const Pref<QString> kSharePosterMessage{QStringLiteral("share_poster_msg")};
inline const Pref<QString> kStoreCreditPosterMessage{QStringLiteral("store_credit_poster_msg")};
inline const Pref<QString> kPosterSenderName{QStringLiteral("poster_sender_name")};

}  // namespace pref
}  // namespace app
