#pragma once
// The order request of a checkout. "/api/v3/pay" always takes a JSON POST; the legacy
// "/light/spy/pay/v2" is used in API mode "1" for every method but "usdt". The answer's "data"
// is the order: "oid", "method", "amount" (hundredths; a "usdt" order's millionths of a USDT),
// "expire" (minutes), "payurl" (a web page, a QR-code text or a USDT address) and "mode"
// ("qrcode": the address is shown as a QR code). The backend computes every amount: the client
// sends the plan, the extra devices and the coupons, never a price.

#include "app/core/json.h"
#include "app/core/models/plan.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace app {

// The "link" parameter: the devices above the plan's included ones, "0" when not more.
QString extraDevicesParam(const Plan& plan, qint64 devices);
// The parameters of an order (and of its coupons' validation), in this order: "pid", "currency"
// (null), "link" and "coupons" (the codes).
Json orderParams(const Plan& plan, qint64 devices, const QStringList& codes);

// The translation key of a refusal of the current path; of the legacy path (none: the reason
// itself is the message).
QString currentPathRefusalKey(const QString& reason);
std::optional<QString> legacyPathRefusalKey(const QString& reason);

// The requests; each returns the order or fails: a UserCallError whose message is the
// refusal's text (translated), ApiException for an answer with "error".
QCoro::Task<Json> requestPayment(QString token, QString method, Json params);
QCoro::Task<Json> requestPaymentLegacy(QString token, QString method, Json params);

// The form of a pay address that may be logged or reported: scheme, "://" and host, and ":"
// and the port unless it is 443, 80 or none (no path, no query: the gateway's key stays out);
// the first 10 characters of a text that is no URL.
QString loggedUrlForm(const QString& url);

// An http or https URL with a host: the only links the payment pages open.
bool isPaymentLink(const QString& url);

// Opens a pay address or an inquiry link in the external browser, only as an http or https
// URL (a text that is no such URL does nothing: it never becomes a route), and records the
// event with the logged form as "url". True when the desktop opened it.
bool openPaymentLink(const QString& url, const QString& eventType);

}  // namespace app
