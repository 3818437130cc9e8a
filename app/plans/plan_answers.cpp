/*
 * Unwraps a backend answer: hands back its data when the status is "ok" and otherwise throws.
 */
#include "plan_answers.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_errors.h"
#include "app/core/models/record_text.h"

namespace app {

Json okData(const ApiResult& result,
            const std::function<std::exception_ptr(const QString& reason)>& refusal) {
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  // Data that is no object becomes an empty one, so it ends below as a refusal, not as a JSON type
  // error.
  const Json data = result.data().is_object() ? result.data() : Json::object();
  const Json& status = memberOf(data, "status");
  if (status.is_string() && status.get<std::string>() == "ok") return data;
  const Json& reason = memberOf(data, "reason");
  const QString text = reason.is_null() ? QString() : textForm(reason);
  if (refusal) std::rethrow_exception(refusal(text));
  throw UserCallError(text);
}

}  // namespace app
