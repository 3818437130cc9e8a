#pragma once
// What the loaders of web contents (ads, tours, FAQ, popular sites) share in reading a server
// record: its texts, whether it is meant for this brand and channel, its extra configuration,
// and the "|" lists of its fields.

#include "app/core/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// The field as text ("" when absent; a value that is not text as its JSON text).
QString recordText(const Json& record, const char* key);
// None when absent or null.
std::optional<QString> recordOptionalText(const Json& record, const char* key);

// "field_apps": the lower-cased "|" words (empty ones dropped) are none, or hold the brand.
bool meantForThisBrand(const QString& apps);
// "field_exclude_channels": a lower-cased "|" part equals the channel or matches it as a
// wildcard pattern (the empty part counts: it excludes an empty channel).
bool excludedForThisChannel(const QString& excludes);
// Both, and the version range of "field_min_version" and "field_max_version".
bool meantForThisApplication(const Json& record);

// "field_extra_config": the server text read as plain text, then as JSON; anything but an
// object is the empty object.
Json recordExtraConfig(const Json& record);

// The "|" parts of a text, in order and each once; with `dropEmpty` without the empty part.
QStringList distinctParts(const QString& text, bool dropEmpty);
Json jsonList(const QStringList& parts);

}  // namespace app
