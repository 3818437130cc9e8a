#pragma once
// What every account request shares in reading an answer and filling its parameters.

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/signing.h"
#include "app/core/json.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace app::account_wire {

inline QString tr(const QString& key) { return service<LocaleModel>().translate(key); }
inline QString trFirst(const QStringList& keys) {
  return service<LocaleModel>().translateFirst(keys);
}

// A member's text; none when absent or null.
inline std::optional<QString> textOf(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return toQString(*it);
}

inline void addTagDigests(Json& params) {
  const Json tags = buildTagDigests();
  if (tags.is_object())
    for (auto it = tags.begin(); it != tags.end(); ++it) params[it.key()] = it.value();
}

// The answer's "data", or ApiException for a transport "error".
inline const Json& dataOrThrow(const ApiResult& result) {
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  return result.data();
}

inline bool isOk(const Json& data) { return textOf(data, "status") == QStringLiteral("ok"); }

}  // namespace app::account_wire
