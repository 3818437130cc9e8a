#pragma once
// The JSON type of every wire and stored value. It keeps key order, which signatures,
// envelopes and list orders depend on. Convert to QVariant only at the QML boundary.

#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

#include "platform/json/json_depth.h"

#include <string_view>

using Json = nlohmann::ordered_json;

namespace app {

inline QString toQString(const Json& j) {
  if (j.is_string()) return QString::fromStdString(j.get_ref<const std::string&>());
  if (j.is_null()) return {};
  return QString::fromStdString(j.dump());
}

inline std::string toStd(const QString& s) { return s.toStdString(); }

// How deep a JSON value from outside may nest. A deeper one is refused before it is parsed:
// copying or printing a value is recursive, and a few hundred thousand levels would end the
// process on its stack.
inline constexpr std::size_t kMaxJsonNesting = 128;

// Parses without throwing; a text that is not JSON, or nests deeper than kMaxJsonNesting,
// gives a discarded value. Keys keep their order (a repeated key keeps its first place and its
// last value), numbers their kind: a whole number without a sign is unsigned, one with a minus
// signed, one outside 64 bits and every number with a fraction or an exponent a double.
Json parseJson(std::string_view text);
inline Json parseJson(const QByteArray& bytes) {
  return parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}
inline Json parseJson(const char* text) { return parseJson(std::string_view(text)); }

QVariant jsonToVariant(const Json& j);
Json variantToJson(const QVariant& v);

}  // namespace app
