#pragma once
// Apple model identifiers and their marketing names.

#include <QHash>
#include <QString>

namespace app {

// The marketing name of a model identifier, else the identifier itself.
QString deviceModelName(const QString& identifier);
// The whole table (348 rows).
const QHash<QString, QString>& deviceModelTable();

}  // namespace app
