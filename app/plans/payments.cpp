/*
 * Creates orders at the backend and handles the web addresses that come with paying. orderParams()
 * builds the parameters, and requestPaymentLegacy() either reshapes them for the older path or
 * forwards them to requestPayment(), depending on the API mode. On both paths a refusal becomes a
 * UserCallError that holds a text for the user beside the raw reason. Addresses pass
 * isPaymentLink() before they are opened, and are shortened by loggedUrlForm() before they are
 * logged.
 */
#include "payments.h"

#include "plan_answers.h"
#include "plans_logging.h"

#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/host_state.h"
#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/shell/shell_services.h"

#include <QUrl>

namespace app {

namespace {

const QString kPayPath = QStringLiteral("/api/v3/pay");
const QString kLegacyPayPath = QStringLiteral("/light/spy/pay/v2");

// Reasons are compared as exact, case-sensitive text; a different spelling counts as unknown.
bool isGatewayReason(const QString& reason) {
  return reason == QLatin1String("not found payment") || reason == QLatin1String("invalid bill") ||
         reason == QLatin1String("invalid input") || reason == QLatin1String("not connect redis");
}

// The reasons both paths map the same way.
std::optional<QString> sharedKey(const QString& reason) {
  if (isGatewayReason(reason)) return QStringLiteral("payment_gateway_error");
  if (reason == QLatin1String("invalid amount")) return QStringLiteral("payment_invalid_amount");
  if (reason == QLatin1String("system busy")) return QStringLiteral("payment_gateway_busy");
  if (reason == QLatin1String("not found pid")) return QStringLiteral("plan_not_found");
  if (reason == QLatin1String("too many payments"))
    return QStringLiteral("payment_exceed_limit_msg");
  return std::nullopt;
}

QString translated(const QString& key) { return service<LocaleModel>().translate(key); }

}  // namespace

QString extraDevicesParam(const Plan& plan, qint64 devices) {
  // The order carries the devices beyond those the plan includes: 5 wanted with 3 included gives
  // "2". Wanting 3 or fewer gives "0", so the number is never negative.
  return devices > plan.link ? QString::number(devices - plan.link) : QStringLiteral("0");
}

Json orderParams(const Plan& plan, qint64 devices, const QStringList& codes) {
  Json params = Json::object();
  params["pid"] = toStd(plan.pid.value_or(QString()));
  // Sent as a JSON null here; requestPaymentLegacy() turns it into an empty text.
  params["currency"] = nullptr;
  params["link"] = toStd(extraDevicesParam(plan, devices));
  // Starting from an array makes an order without codes send an empty list rather than null.
  Json list = Json::array();
  for (const QString& code : codes) list.push_back(toStd(code));
  params["coupons"] = list;
  return params;
}

QString currentPathRefusalKey(const QString& reason) {
  // Handled first, since an empty reason would otherwise come back as an empty translation key.
  if (reason.isEmpty()) return QStringLiteral("error_500");
  if (auto key = sharedKey(reason)) return *key;
  if (reason == QLatin1String("not found coupon")) return QStringLiteral("coupon_not_found");
  if (reason == QLatin1String("found duplicate coupon")) return QStringLiteral("duplicate_coupon");
  if (reason == QLatin1String("invalid coupon")) return QStringLiteral("invalid_coupon_code");
  // An unknown reason is returned as its own key and still goes through translate(), whereas the
  // legacy path skips translation for it.
  return reason;
}

std::optional<QString> legacyPathRefusalKey(const QString& reason) { return sharedKey(reason); }

QCoro::Task<Json> requestPayment(QString token, QString method, Json params) {
  Json body = Json::object();
  body["token"] = toStd(token);
  body["method"] = toStd(method);
  // Parameters are copied after the token and the method, so one of the same name would replace
  // them. Additional members, such as "upgrading_from_oid", pass through unchanged.
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) body[it.key()] = it.value();
  RequestOptions options;
  options.params = std::move(body);
  options.transport = QStringLiteral("post");
  const ApiResult result = co_await backendApi()->request(kPayPath, options);
  co_return okData(result, [](const QString& reason) {
    return std::make_exception_ptr(
        UserCallError(translated(currentPathRefusalKey(reason)), reason));
  });
}

QCoro::Task<Json> requestPaymentLegacy(QString token, QString method, Json params) {
  // Callers can use this function in either mode: outside mode "1" the parameters go on as they
  // are.
  if (service<HostState>().apiMode() != QLatin1String("1"))
    co_return co_await requestPayment(std::move(token), std::move(method), std::move(params));
  // Absent and null members are treated alike, and other values are sent as text. Capturing by
  // reference works because the parameters live in the coroutine's frame.
  auto text = [&](const char* key, const QString& fallback) {
    const Json& v = memberOf(params, key);
    return v.is_null() ? fallback : textForm(v);
  };
  Json body = Json::object();
  body["pid"] = toStd(text("pid", QString()));
  body["currency"] = toStd(text("currency", QString()));
  body["method"] = toStd(method);
  body["link"] = toStd(text("link", QStringLiteral("0")));
  body["token"] = toStd(token);
  QStringList codes;
  if (const Json& list = memberOf(params, "coupons"); list.is_array())
    for (const Json& code : list) codes << textForm(code);
  // This path takes the codes as one text, so A and B become "A,B" and no codes give an empty
  // text.
  body["coupons"] = toStd(codes.join(QLatin1Char(',')));
  // Added just for an upgrade; a plain order omits the field instead of sending it empty.
  if (const Json& from = memberOf(params, "upgrading_from_oid"); !from.is_null())
    body["upgrading_from_oid"] = toStd(textForm(from));
  RequestOptions options;
  options.params = std::move(body);
  const ApiResult result = co_await backendApi()->request(kLegacyPayPath, options);
  co_return okData(result, [](const QString& reason) {
    // Only the gateway and amount reasons have texts; the others are shown as sent.
    const auto key = legacyPathRefusalKey(reason);
    return std::make_exception_ptr(UserCallError(key ? translated(*key) : reason, reason));
  });
}

QString loggedUrlForm(const QString& url) {
  const QUrl parsed(url.trimmed(), QUrl::StrictMode);
  // Text that does not parse as a full address is cut to ten characters, which limits what reaches
  // the log.
  if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty())
    return url.left(10);
  QString form = parsed.scheme() + QStringLiteral("://") + parsed.host();
  const int port = parsed.port(0);
  // Port 8443 is kept as ":8443"; 80, 443 and an absent port, read as 0, are left out.
  if (port != 443 && port != 80 && port != 0) form += QLatin1Char(':') + QString::number(port);
  return form;
}

bool isPaymentLink(const QString& url) {
  const QUrl parsed(url.trimmed(), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  // Limiting the scheme to web addresses keeps openPaymentLink() from launching other programs
  // through their own schemes.
  return parsed.isValid() && !parsed.host().isEmpty() &&
         (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool openPaymentLink(const QString& url, const QString& eventType) {
  if (!isPaymentLink(url)) return false;
  // The event is logged after a successful opening, so a failed one leaves no trace in the
  // analytics.
  if (!openUrlOnDesktop(QUrl(url.trimmed(), QUrl::StrictMode))) return false;
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(eventType, Json{{"url", toStd(loggedUrlForm(url))}});
  return true;
}

}  // namespace app
