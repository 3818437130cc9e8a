#pragma once
// How the folder's requests read an answer: its "data" when "data"."status" is "ok".

#include "app/backend/api_result.h"
#include "app/core/json.h"

#include <QString>

#include <exception>
#include <functional>

namespace app {

// The answer's "data" when its status is "ok". An answer with "error" throws ApiException; a
// refusal throws what `refusal` makes of its reason (empty when it has none), by default a
// UserCallError with the reason as sent.
Json okData(const ApiResult& result,
            const std::function<std::exception_ptr(const QString& reason)>& refusal = {});

}  // namespace app
