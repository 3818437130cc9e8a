#pragma once
// The development backend's JSON type: an ordered object keeps the key order of what a client
// sent and of what the backend answers.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace devstack {

using Json = nlohmann::ordered_json;

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }
inline QByteArray compact(const Json& value) {
  return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}
// A text member of an object, or the fallback.
inline QString textOf(const Json& object, const char* key, const QString& fallback = {}) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_string()) return qs(it->get<std::string>());
  if (it->is_number() || it->is_boolean()) return qs(it->dump());
  return fallback;
}

}  // namespace devstack
