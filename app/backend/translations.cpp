/*
 * Keeps the downloaded texts current and sorts out the errors of that work. refreshTranslations
 * asks the API client whether a language is stale, awaits fetchTranslations and hands the table to
 * overlay, which passes it to the model and renews the window title and the tray. The state shared
 * between calls lives in the API client: the freshness record and one in-flight mark per language.
 * Failures are caught there and go to handleLocaleApiError, which picks its course by the text
 * errorMessageOf finds.
 */
#include "translations.h"
#include "backend_logging.h"

#include "api_client.h"
#include "api_errors.h"
#include "backend_steps.h"

#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/service_locator.h"
#include "app/core/toolkit.h"

#include <QPointer>
#include <QSet>

namespace app {

namespace {

const QString kTranslationKey = QStringLiteral("translation");
// The in-flight mark of one language's download.
QString inFlightKey(const QString& language) {
  // "en" gives "translation:en", so the marks of two languages never collide; freshness uses the
  // bare key and passes the language separately.
  return kTranslationKey + QLatin1Char(':') + language;
}

void overlay(LocaleModel& model, const QString& language, const TranslationTable& table) {
  model.applyDownloadedTable(language, table);
  // A failure around the window is swallowed: the tray below must still be refreshed, and an
  // exception leaving here would be handled by refreshTranslations as if the download had failed.
  try {
    if (QQuickWindow* window = service<Toolkit>().window()) window->setTitle(model.appName());
  } catch (...) {
  }
  if (auto tray = ServiceLocator::instance().find<TrayTexts>()) tray->refreshTray();
}

// Runs after every refresh that still has its model, even one that failed or found nothing stale,
// so waiters on the event are released offline too. The event is set before the screen check:
// without a screen the posters are skipped, and later calls already return at the first line.
void afterFirstRefresh(LocaleModel& model) {
  if (model.firstDownloadDone().isSet()) return;
  model.firstDownloadDone().set();
  if (!shellSteps()->hasScreen()) return;
  const auto content = contentSteps();
  for (const char* key : {"gift_poster_bg_url", "store_credit_poster_bg_url", "share_poster_bg_url",
                          "poster_bg_url"}) {
    const QString url = service<RemoteConfig>().value(QLatin1String(key), QString());
    if (!url.isEmpty()) content->preloadImage(url);
  }
}

}  // namespace

QCoro::Task<TranslationTable> fetchTranslations(QString language,
                                                std::optional<Milliseconds> timeout) {
  const QString path =
      pickApiPath(QStringLiteral("/api/v3/translations"), QStringLiteral("/api/all/translation"));
  RequestOptions options;
  options.language = language;
  options.timeout = timeout;
  const ApiResult result = co_await backendApi()->request(path, options);
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  if (!data.is_object()) throw AppError("the translations are not a map");
  TranslationTable table;
  // Values that are not strings are kept as their JSON text: 12 becomes "12" and true becomes
  // "true".
  for (auto it = data.begin(); it != data.end(); ++it)
    table.insert(QString::fromStdString(it.key()),
                 it.value().is_string() ? QString::fromStdString(it.value().get<std::string>())
                                        : QString::fromStdString(it.value().dump()));
  co_return table;
}

bool translationDownloadInFlight(const QString& language) {
  return backendApi()->isInFlight(inFlightKey(language));
}

QCoro::Task<> refreshTranslations(std::optional<QString> language,
                                  std::optional<Milliseconds> timeout) {
  // The model may go while the download runs (a test's reset), so it is held weakly across
  // the wait and looked at again after it.
  QPointer<LocaleModel> model = &service<LocaleModel>();
  const QString lang = language.value_or(model->language());
  auto api = backendApi();
  FreshnessOptions freshness;
  freshness.language = lang;
  // Nothing suspends between this check and setting the mark, so a second call on the same thread
  // finds the mark and skips the download.
  if (!api->isInFlight(inFlightKey(lang)) && api->needsRefresh(kTranslationKey, freshness)) {
    api->setInFlight(inFlightKey(lang), true);
    std::exception_ptr failure;
    try {
      const TranslationTable table = co_await fetchTranslations(lang, timeout);
      api->markFetched(kTranslationKey, lang);
      // Cleared before the model is looked at: the early return below would otherwise leave the
      // language marked, and later refreshes of it would be skipped.
      api->setInFlight(inFlightKey(lang), false);
      if (!model) co_return;
      overlay(*model, lang, table);
      model->notifyListeners();
    } catch (...) {
      failure = std::current_exception();
    }
    // The mark may still be set here, as when the fetch threw; without clearing it the language
    // could not be downloaded again.
    if (failure) {
      api->setInFlight(inFlightKey(lang), false);
      handleLocaleApiError(failure);
    }
  }
  if (model) afterFirstRefresh(*model);
}

std::optional<QString> errorMessageOf(std::exception_ptr error) {
  if (!error) return std::nullopt;
  // Rethrowing is the way to reach the type behind an exception_ptr. ApiException comes first so
  // that its own message() is used rather than what(); something not derived from std::exception
  // falls through to none.
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e.message();
  } catch (const AppError& e) {
    return QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

bool isInvalidSessionError(std::exception_ptr error) {
  const std::optional<QString> message = errorMessageOf(error);
  return message &&
         (*message == QLatin1String("invalid token") || *message == QLatin1String("invalid user"));
}

void handleLocaleApiError(std::exception_ptr error,
                          std::function<void(std::exception_ptr)> onError) {
  std::optional<QString> message = errorMessageOf(error);
  // Both the error and the message are replaced, so onError receives an error that has a text to
  // show.
  if (!message || message->isEmpty()) {
    const QString text = service<LocaleModel>().translate(QStringLiteral("unexpected_error"));
    error = std::make_exception_ptr(AppError(text));
    message = text;
  }
  qCDebug(lcBackend).noquote() << QStringLiteral("translations: ") + *message;
  if (*message == QLatin1String("invalid token") || *message == QLatin1String("invalid user")) {
    auto handler = ServiceLocator::instance().find<SessionRejectionHandler>();
    if (handler && shellSteps()->hasScreen()) {
      // onError is handed over with the error, and the return keeps it from also being called
      // below. Without a handler or a screen, a rejected session is treated like other errors.
      handler->handleSessionRejected(error, onError);
      return;
    }
  }
  if (onError) onError(error);
}

}  // namespace app
