#pragma once
// The translation download: the backend's table of a language, fetched when stale ("translation"
// freshness of the API client) and laid over the shipped table by the LocaleModel. One download
// runs per language at a time; a download of one language never holds back another (a language
// change during a download fetches the new language at once).

#include "app/core/clock.h"
#include "app/core/locale_model.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The backend's table of a language; throws ApiException.
QCoro::Task<TranslationTable> fetchTranslations(QString language,
                                                std::optional<Milliseconds> timeout);

// Downloads and lays over the table of `language` (default the current one) when stale; never
// fails. The first call of the process completes the model's firstDownloadDone.
QCoro::Task<> refreshTranslations(std::optional<QString> language = std::nullopt,
                                  std::optional<Milliseconds> timeout = std::nullopt);

// Whether a download of that language is running.
bool translationDownloadInFlight(const QString& language);

// The common error handler of the model's backend calls.
void handleLocaleApiError(std::exception_ptr error,
                          std::function<void(std::exception_ptr)> onError = {});

// "invalid token" or "invalid user", exactly.
bool isInvalidSessionError(std::exception_ptr error);
// The error's message as text, none without a readable one.
std::optional<QString> errorMessageOf(std::exception_ptr error);

}  // namespace app
