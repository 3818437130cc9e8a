/*
 * Obtains a guest record from the backend and makes it the current user. requestGuestSession posts
 * the device facts with the tunnel core's two values and parses an "ok" answer into a UserRecord;
 * startGuestSession hands that record to the user model, stores it and notifies. Failures leave
 * both as exceptions. The caller then reports the outcome through one of the two bookkeeping
 * functions, and guestRefusalFor picks the text of a refusal.
 */
#include "guest_session.h"

#include "account_settings.h"

#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/analytics.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/shell/state_providers.h"

#include <stdexcept>

namespace app {

namespace {

// The member of a map; throws when the level is not a map (the guard of the parse).
const Json& level(const Json& map, const char* key) {
  // The static null gives the returned reference something lasting to point at. A missing key
  // therefore reads as null here, and throws once it is itself used as a map.
  static const Json none;
  if (!map.is_object()) throw std::invalid_argument(key);
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

std::optional<QString> textOrNone(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return textForm(v);
}

QCoro::Task<> setGuestPreference() {
  if (auto prefs = ServiceLocator::instance().find<PreferenceStore>()) {
    co_await prefs->set(pref::kGuest, true);
  }
}

void logGuestMode(const Json& parameters) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(QStringLiteral("guest_mode"), parameters);
}

}  // namespace

void fillFromGuestData(UserRecord& r, const Json& data) {
  // Kept before the parse, so the raw answer is in the record even when a level is broken.
  r.data = data;
  try {
    const Json& guest = level(data, "guest");
    const Json& token = level(guest, "token");
    r.token = textOrNone(level(token, "token")).value_or(QString());
    r.app = textOrNone(level(token, "app"));
    r.uid = textOrNone(level(token, "uid"));
    // Without an "access" map the next read throws, and the fields from here on, creation time and
    // roles included, keep their earlier values.
    const Json& access = level(guest, "access");
    r.oid = textOrNone(level(access, "oid"));
    r.type = textOrNone(level(access, "type")).value_or(QStringLiteral("free"));
    r.endTime = parseServerTime(textOrNone(level(access, "end")));
    bool isNumber = false;
    const Json& flow = level(access, "flow");
    // Going through text lets a numeric string count as well: "1024" gives 1024, while null or
    // "abc" gives 0.
    const double f = flow.is_null() ? 0.0 : textForm(flow).toDouble(&isNumber);
    r.flow = isNumber ? f : 0.0;
    r.init = parseServerTime(textOrNone(level(token, "created")));
    QStringList roles;
    if (const std::optional<QString> text = textOrNone(level(token, "roles")))
      for (const QString& part : text->toLower().split(QLatin1Char(','))) {
        // "Admin, user,admin" becomes "admin" and "user": lower case, trimmed, first occurrence
        // kept.
        const QString role = part.trimmed();
        if (!roles.contains(role)) roles << role;
      }
    r.roles = roles;
  } catch (const std::exception&) {
    // The fields read so far stay.
  }
}

UserRecord userRecordFromGuestData(const Json& data) {
  UserRecord record;
  fillFromGuestData(record, data);
  return record;
}

QCoro::Task<UserRecord> requestGuestSession(BackendApiClient& api) {
  std::shared_ptr<ConnectionService> connection = api.connection.lock();
  if (!connection) connection = ServiceLocator::instance().find<ConnectionService>();
  // One empty value is enough to ask for a load. Without a connection service the request still
  // goes out, with empty texts.
  if (connection && (connection->securityVersion().isEmpty() || connection->signature().isEmpty()))
    co_await connection->loadTunnelProperties();
  const DeviceFacts& device = deviceFacts();
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.sign = false;
  options.params = Json{
      {"security_version", toStd(connection ? connection->securityVersion() : QString())},
      {"device_name", toStd(device.name.toLower())},
      {"device_brand", "apple"},
      {"device_model", toStd(device.model.toLower())},
      {"device_os_version", toStd(device.osVersion.toLower())},
      {"sign", toStd(connection ? connection->signature() : QString())},
  };
  const QString path = pickApiPath(QStringLiteral("/api/v3/guest/get"), std::nullopt);
  const ApiResult result = co_await api.request(path, options);
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  if (data.is_object() && data.value("status", Json()) == "ok")
    co_return userRecordFromGuestData(data);
  const std::optional<QString> reason =
      data.is_object() ? textOrNone(memberOf(data, "reason")) : std::nullopt;
  // The optional is passed beside the text so that an absent reason can be told from an empty one.
  throw AccountRefusal(reason.value_or(QString()), reason);
}

QCoro::Task<UserRecord> startGuestSession(UserModel& state) {
  std::exception_ptr failure;
  try {
    std::shared_ptr<BackendApiClient> api = backendApi();
    // A refused or failed request throws here, before the user model is touched.
    UserRecord record = co_await requestGuestSession(*api);
    state.setUser(record);
    co_await state.storeUser();
    state.notifyListeners();
    co_return record;
  } catch (...) {
    failure = std::current_exception();
  }
  ApiErrorOptions options;
  options.notify = false;
  // What handleApiError returns is thrown, so callers see its result and not the first failure.
  std::rethrow_exception(state.handleApiError(failure, options));
}

GuestRefusal guestRefusalFor(const QString& raw) {
  const LocaleModel& locale = service<LocaleModel>();
  static const QStringList off = {QStringLiteral("not connect redis"),
                                  QStringLiteral("not found pid"),
                                  QStringLiteral("record not found")};
  static const QStringList limit = {QStringLiteral("invalid client ip"),
                                    QStringLiteral("invalid request")};
  if (off.contains(raw)) return {locale.translate(QStringLiteral("guest_mode_off_msg")), false};
  if (limit.contains(raw))
    return {locale.translate(QStringLiteral("guest_mode_limit_reached")), false};
  // Same text as the refusals above, but this one also marks the device limit.
  if (raw == QLatin1String("over limit guest"))
    return {locale.translate(QStringLiteral("guest_mode_limit_reached")), true};
  // An unknown message is shown as it came, untranslated.
  return {raw, false};
}

QCoro::Task<> recordGuestSessionStarted() {
  co_await setGuestPreference();
  logGuestMode(Json{{"value", 1}});
}

QCoro::Task<QString> recordGuestSessionRefused(QString rawMessage) {
  const GuestRefusal refusal = guestRefusalFor(rawMessage);
  if (refusal.deviceLimitReached) co_await setGuestPreference();
  // The event carries the raw server message, not the translated text the caller gets back.
  logGuestMode(Json{{"value", 0}, {"type", toStd(rawMessage)}});
  co_return refusal.message;
}

}  // namespace app
