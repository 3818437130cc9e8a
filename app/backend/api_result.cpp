/*
 * Builds and reads the result map of a backend call. The factories put their payload under "data"
 * or "error"; the failure object travels beside the map in raw, and error() joins the two again.
 * The readers look a member up first and give null or none when it is absent.
 */
#include "api_result.h"

#include "app/core/json_member_text.h"

namespace app {

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [n, v] : headers)
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

std::optional<QString> ErrorMap::text(const char* key) const {
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return std::nullopt;
  return toQString(*it);
}

ApiResult ApiResult::success(Json data) { return ApiResult(Json{{"data", std::move(data)}}); }

ApiResult ApiResult::failure(ErrorMap error) {
  ApiResult r(Json{{"error", std::move(error.fields)}});
  r.raw = error.raw;
  return r;
}

const Json& ApiResult::data() const {
  // Static because the function returns a reference, which must outlive the call.
  static const Json none;
  if (!value_.is_object()) return none;
  auto it = value_.find("data");
  return it == value_.end() ? none : *it;
}

Json ApiResult::takeData() {
  if (!value_.is_object()) return Json();
  auto it = value_.find("data");
  if (it == value_.end()) return Json();
  // The key stays with a null value, so a second call gives null.
  Json out = std::move(*it);
  *it = Json();
  return out;
}

std::optional<std::string_view> ApiResult::dataMemberText(std::string_view key) const {
  if (answerText.isEmpty()) return std::nullopt;
  const std::string_view text(answerText.constData(), std::size_t(answerText.size()));
  // Key "hosts" is searched as hosts here, as data.hosts below.
  if (dataIsWholeAnswer) return jsonMemberText(text, {key});
  return jsonMemberText(text, {"data", key});
}

ErrorMap ApiResult::error() const {
  ErrorMap e;
  if (value_.is_object()) {
    auto it = value_.find("error");
    if (it != value_.end()) e.fields = *it;
  }
  e.raw = raw;
  return e;
}

}  // namespace app
