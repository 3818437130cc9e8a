#pragma once
// The host's own texts (its "string table"): looked up by key; a missing key gives the key.

#include <QString>

namespace host {

QString localizedString(const QString& key);

}  // namespace host
