#pragma once
// The settings (configuration file, platform/config) and the stored keys (app/core/pref.h) of
// the content folder, each with its type, built-in value and whether it is sensitive. Nothing
// else spells these keys. (The "tours" preference and the pop-up counters are the shell's: its
// tours-reset action removes them.)

#include "app/core/pref.h"

#include "platform/config/settings.h"

#include <QString>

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

}  // namespace settings

namespace pref {

// Secure value: the text of the home notice last shown ("" after the remote text was empty).
inline const Pref<QString> kHomeNotice{QStringLiteral("homeNotice")};

}  // namespace pref
}  // namespace app
