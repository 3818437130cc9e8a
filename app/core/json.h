#pragma once
// The JSON type of every wire and stored value. It keeps key order, which signatures,
// envelopes and list orders depend on. Convert to QVariant only at the QML boundary.

#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace app {

inline QString toQString(const Json& j) {
  if (j.is_string()) return QString::fromStdString(j.get_ref<const std::string&>());
  if (j.is_null()) return {};
  return QString::fromStdString(j.dump());
}

inline std::string toStd(const QString& s) { return s.toStdString(); }

// Parses without throwing; a text that is not JSON gives a discarded value.
inline Json parseJson(const QByteArray& bytes) {
  return Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

QVariant jsonToVariant(const Json& j);
Json variantToJson(const QVariant& v);

}  // namespace app
