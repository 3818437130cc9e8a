#pragma once
// The values the plans pages take from their routes: a text that is absent when empty, and a
// device count that is absent unless it reads as a whole number.

#include <QString>
#include <QVariant>

#include <optional>

namespace app {

inline std::optional<QString> routeText(const QString& value) {
  return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

inline std::optional<qint64> routeCount(const QVariant& value) {
  bool ok = false;
  const qint64 n = value.toLongLong(&ok);
  return value.isValid() && ok ? std::optional<qint64>(n) : std::nullopt;
}

inline QVariant routeCountValue(const std::optional<qint64>& count) {
  return count ? QVariant(*count) : QVariant();
}

}  // namespace app
