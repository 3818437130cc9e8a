/*
 * Carries QR sign-in in two layers over one POST helper. The request functions build parameters,
 * turn a refusal into a thrown AccountRefusal and read the answer into plain values; the functions
 * taking a UserModel add the current login token and pass failures to that model. A code is
 * created, then polled by the device showing it, while a scanning device extracts the token from
 * the text, inspects it or requests a login, and an approval is sent as a confirm. The operations
 * share no state of their own: the token is read afresh from the user model at each call, and the
 * model is watched through a QPointer because it may be gone when an answer arrives.
 */
#include "qr_sign_in.h"

#include "account_operations.h"
#include "request_support.h"
#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"

#include <QPointer>
#include <QUrl>
#include <QUrlQuery>

namespace app {

namespace {

using account_wire::addTagDigests;
using account_wire::dataOrThrow;
using account_wire::isOk;
using account_wire::textOf;

// Compared with the "reason" of a refused status request as exact text, so a refusal worded in
// another way is thrown as an ordinary failure.
const QString kBoundElsewhere = QStringLiteral("qr token bound to another device");

void addDeviceFacts(Json& params) {
  const DeviceFacts& device = deviceFacts();
  params["device_name"] = toStd(device.name);
  params["device_model"] = toStd(device.model);
  params["device_os_version"] = toStd(device.osVersion);
}

// Does not return, so callers can go on after `if (!isOk(data))` knowing the answer was accepted.
// The raw reason travels beside the display text, which lets a catcher test the reason without
// depending on the wording shown.
[[noreturn]] void throwRefusal(const Json& data) {
  const std::optional<QString> reason = textOf(data, "reason");
  throw AccountRefusal(qrLoginErrorText(reason), reason);
}

// `path` is turned into a QString held by this coroutine, so the text stays alive while the
// request is suspended. dataOrThrow deals with the transport level alone: a refusal comes back as
// ordinary data, and each caller has to test it with isOk.
QCoro::Task<Json> postQr(BackendApiClient& api, const char* path, Json params) {
  RequestOptions options;
  options.params = std::move(params);
  const QString target = QString::fromLatin1(path);
  const ApiResult result = co_await api.request(target, std::move(options));
  Json data = dataOrThrow(result);
  co_return data;
}

// Signed out gives an empty token rather than an error; requestQrStatus leaves an empty token out
// of its parameters.
QString loginTokenOf(const UserModel& state) {
  const UserRecord* user = state.currentUser();
  return user ? user->token : QString();
}

// Accepts a lifetime as an integer, a fraction or numeric text: 120, 120.9 and "120" all give 120,
// since the fraction is cut off. Text such as "2m", a boolean, null or a missing key gives none.
std::optional<int> secondsOf(const Json& data, const char* key) {
  if (!data.is_object() || !data.contains(key)) return std::nullopt;
  const Json& v = data[key];
  if (v.is_number_integer()) return int(v.get<qint64>());
  if (v.is_number()) return int(v.get<double>());
  if (v.is_string()) {
    bool ok = false;
    const int n = toQString(v).toInt(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

}  // namespace

QCoro::Task<std::optional<QrCode>> requestQrToken(BackendApiClient& api,
                                                  std::optional<QString> loginToken) {
  // An empty token counts as no token, so the request falls back to device mode instead of asking
  // for an account code without an account.
  const bool accountMode = loginToken && !loginToken->isEmpty();
  Json params = Json::object();
  params["mode"] = accountMode ? "account" : "device";
  if (accountMode) params["token"] = toStd(*loginToken);
  addDeviceFacts(params);
  const Json data = co_await postQr(api, "/api/v3/user/qr/generate", std::move(params));
  if (!isOk(data)) throwRefusal(data);
  const std::optional<QString> token = textOf(data, "qr_token");
  // An accepted answer without a usable token is no exception: the caller gets none and has to
  // handle it apart from a thrown failure.
  if (!token || token->isEmpty()) co_return std::nullopt;
  co_return QrCode{*token, secondsOf(data, "expires_in")};
}

QCoro::Task<QrStatus> requestQrStatus(BackendApiClient& api, QString qrToken,
                                      std::optional<QString> role, QString loginToken) {
  Json params = Json::object();
  params["qr_token"] = toStd(qrToken);
  if (role) params["role"] = toStd(*role);
  if (!loginToken.isEmpty()) params["token"] = toStd(loginToken);
  addTagDigests(params);
  const Json data = co_await postQr(api, "/api/v3/user/qr/status", std::move(params));
  // Starts as pending, and the branches below change it just for a status they recognise. An
  // unknown or missing "qr_status" therefore leaves a poller waiting instead of ending the
  // sign-in.
  QrStatus status;
  if (!isOk(data)) {
    // Another device has taken this code, which ends the attempt for this one. Reporting it as
    // declined lets the caller treat it as a normal outcome, with no error raised.
    if (textOf(data, "reason") == kBoundElsewhere) {
      status.kind = QrStatus::Kind::declined;
      co_return status;
    }
    throwRefusal(data);
  }
  const QString kind = textOf(data, "qr_status").value_or(QString());
  if (kind == QLatin1String("scanned")) {
    // Without a device map the report names nobody to approve: it changes nothing.
    if (data.contains("qr_device") && data["qr_device"].is_object()) {
      status.kind = QrStatus::Kind::scanned;
      status.device = data["qr_device"];
    }
  } else if (kind == QLatin1String("confirmed")) {
    status.kind = QrStatus::Kind::confirmed;
    // Needs a real boolean true: a missing key, 1 or "true" all leave the flag false. The type
    // test must come before get<bool>(), which throws on another type.
    status.linkRequired = data.contains("link_required") && data["link_required"].is_boolean() &&
                          data["link_required"].get<bool>();
    if (data.contains("tokens") && data["tokens"].is_array()) status.tokens = data["tokens"];
  } else if (kind == QLatin1String("expired")) {
    status.kind = QrStatus::Kind::expired;
  } else if (kind == QLatin1String("declined")) {
    status.kind = QrStatus::Kind::declined;
  }
  co_return status;
}

QCoro::Task<> requestQrLogin(BackendApiClient& api, QString qrToken) {
  Json params = Json::object();
  params["qr_token"] = toStd(qrToken);
  addDeviceFacts(params);
  const Json data = co_await postQr(api, "/api/v3/user/qr/login-request", std::move(params));
  if (!isOk(data)) throwRefusal(data);
}

QCoro::Task<Json> requestQrConfirm(BackendApiClient& api, QString qrToken, QString loginToken,
                                   std::optional<QString> action) {
  Json params = Json::object();
  params["qr_token"] = toStd(qrToken);
  params["token"] = toStd(loginToken);
  if (action) params["action"] = toStd(*action);
  const Json data = co_await postQr(api, "/api/v3/user/qr/confirm", std::move(params));
  if (!isOk(data)) throwRefusal(data);
  // The confirmation has already succeeded here, so a missing device map yields an empty object
  // and not a failure.
  if (data.contains("qr_device") && data["qr_device"].is_object()) co_return data["qr_device"];
  co_return Json::object();
}

QCoro::Task<std::optional<QrCode>> createQrToken(UserModel& state, bool accountMode) {
  QPointer<UserModel> model(&state);
  std::optional<QString> token;
  // Asking for an account code while signed out leaves the token unset, and requestQrToken then
  // creates a device code. The mode is thus decided by the token, not by `accountMode` alone.
  if (accountMode && state.currentUser()) token = loginTokenOf(state);
  try {
    // `api` is held by this coroutine across the await because requestQrToken takes the client by
    // reference.
    auto api = backendApi();
    std::optional<QrCode> code = co_await requestQrToken(*api, std::move(token));
    co_return code;
  } catch (...) {
    // The model may have been destroyed during the await. The failure is then dropped and the
    // caller still gets none.
    if (model) model->handleApiError(std::current_exception());
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QrStatus>> pollQrStatus(UserModel& state, QString qrToken,
                                                  bool asIssuer) {
  QPointer<UserModel> model(&state);
  std::optional<QString> role;
  QString token;
  // The role and token are set together for the issuer. The device waiting to be signed in sends
  // neither, and is recognised by the QR token and the request tags.
  if (asIssuer) {
    role = QStringLiteral("issuer");
    token = loginTokenOf(state);
  }
  try {
    auto api = backendApi();
    QrStatus status = co_await requestQrStatus(*api, std::move(qrToken), role, token);
    co_return status;
  } catch (...) {
    ApiErrorOptions options;
    // A status is asked for repeatedly, so one lost answer must not raise a notice each time; the
    // caller sees none and can ask again.
    options.notify = false;
    if (model) model->handleApiError(std::current_exception(), options);
  }
  co_return std::nullopt;
}

QCoro::Task<QrStatus> inspectScannedQr(UserModel& state, QString qrToken) {
  QPointer<UserModel> model(&state);
  const QString token = loginTokenOf(state);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    // No role is sent, unlike the issuer's poll; the login token alone tells the backend which
    // account scanned the code.
    QrStatus status = co_await requestQrStatus(*api, std::move(qrToken), std::nullopt, token);
    co_return status;
  } catch (...) {
    // The exception is kept and handed on after the handler, so it reaches both the user model and
    // the caller. Unlike pollQrStatus, a failure here cannot be mistaken for an empty result.
    failure = std::current_exception();
  }
  rethrowReported(model, failure);
}

QCoro::Task<> sendQrLoginRequest(UserModel& state, QString qrToken) {
  QPointer<UserModel> model(&state);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    co_await requestQrLogin(*api, std::move(qrToken));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowReported(model, failure);
}

QCoro::Task<Json> confirmQrLogin(UserModel& state, QString qrToken, std::optional<QString> action) {
  QPointer<UserModel> model(&state);
  // Read before the first suspension, so the approval goes out under the account that was current
  // when the user decided, even if the user state changes meanwhile.
  const QString token = loginTokenOf(state);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    Json device = co_await requestQrConfirm(*api, std::move(qrToken), token, std::move(action));
    co_return device;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowReported(model, failure);
}

namespace {
// Rejects control characters such as a line break and invisible format characters such as a
// right-to-left override. The limit counts UTF-16 units: 512 pass, 513 do not.
bool readableText(const QString& text) {
  if (text.isEmpty() || text.size() > kMaxScannedText) return false;
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
  return true;
}
}  // namespace

bool isQrLoginEnabled() {
  const std::optional<QString> value =
      service<RemoteConfig>().value(QStringLiteral("qr_login_status"));
  // A missing setting means enabled, so the feature goes off just when the remote value is present
  // and reads as false.
  return !value || isTruthy(value);
}

std::optional<QString> scannedQrToken(const QString& raw) {
  if (!readableText(raw)) return std::nullopt;
  const QUrl url(raw, QUrl::StrictMode);
  if (url.isValid() && url.hasQuery()) {
    const QUrlQuery query(url);
    // The order sets the priority: "x?token=a&qr_token=b" gives "b". An empty "qr_token" is
    // skipped and "token" is tried next; if neither has a value, the whole text is the token.
    for (const QString& key : {QStringLiteral("qr_token"), QStringLiteral("token")}) {
      if (!query.hasQueryItem(key)) continue;
      // Percent escapes are resolved here, so "%0A" becomes a line break that the check on the raw
      // text could not see. That is why the value is checked a second time.
      const QString value = query.queryItemValue(key, QUrl::FullyDecoded);
      if (value.isEmpty()) continue;
      // A parameter that decodes to control characters is as unreadable as such a text.
      if (!readableText(value)) return std::nullopt;
      return value;
    }
  }
  return raw;
}

QCoro::Task<bool> askQrApproval(Json device) {
  const LocaleModel& locale = service<LocaleModel>();
  QString name = describeQrDevice(device);
  if (name.isEmpty()) name = locale.translate(QStringLiteral("unknown_device"));
  LocaleModel::Lookup lookup;
  lookup.params.insert(QStringLiteral("device"), name);
  ConfirmListOptions options;
  options.title = locale.translate(QStringLiteral("qr_allow_title"));
  ConfirmTextItem message;
  // The name is the other device's own text: it is shown, never read as markup.
  message.text = locale.translate(QStringLiteral("qr_allow_message"), lookup).toHtmlEscaped();
  message.rich = true;
  message.centred = true;
  options.items = {message};
  options.confirmLabel = locale.translate(QStringLiteral("confirm"));
  options.confirmColour = AppTheme::current().mainColour();
  options.cancelLabel = locale.translate(QStringLiteral("cancel"));
  options.showCancel = true;
  const QUrl url = kConfirmListDialogUrl;
  QVariant answer =
      co_await service<AppRouter>().showDialogAndWait(url, options.toProperties(), false);
  // An invalid answer does not equal true, so a dialog that ends without a choice counts as a
  // refusal.
  co_return answer == QVariant(true);
}

// Both parts are trimmed before the tests, so one made of blanks counts as missing: "X1" with "tv"
// gives "X1 (tv)", and "X1" with "  " gives "X1".
QString describeQrDevice(const Json& device) {
  const QString model = textOf(device, "device_model").value_or(QString()).trimmed();
  const QString platform = textOf(device, "platform").value_or(QString()).trimmed();
  if (platform.isEmpty()) return model;
  if (model.isEmpty()) return platform;
  return model + QStringLiteral(" (") + platform + QLatin1Char(')');
}

}  // namespace app
