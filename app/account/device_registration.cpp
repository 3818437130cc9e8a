/*
 * Reports this installation to the backend and remembers the version it last reported.
 * registerDevice reads the stored version, has registrationType turn it into a type, posts that
 * with the bundle identifier and the tag digests, and stores the current version after an answer
 * without an error. A device id in the answer goes to adoptServerDeviceId, where
 * serverDeviceIdAllowed keeps the configured id in place.
 */
#include "device_registration.h"

#include "account_settings.h"

#include "app/backend/api_client.h"
#include "app/backend/signing.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/clock.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/user_state.h"
#include "app/shell/menus.h"

#include <QRegularExpression>

namespace app {

std::optional<QString> registrationType(const std::optional<QString>& stored,
                                        const QString& version, const QString& build) {
  if (!stored) return QStringLiteral("new");
  // A stored "1.4.0+52" splits into version "1.4.0" and build "52"; without a plus sign the whole
  // text is the version and the build check is skipped.
  const qsizetype plus = stored->indexOf(QLatin1Char('+'));
  const QString storedVersion = plus < 0 ? *stored : stored->left(plus);
  const QString storedBuild = plus < 0 ? QString() : stored->mid(plus + 1);
  if (isVersionNewer(version, storedVersion)) return QStringLiteral("update");
  if (!storedBuild.isEmpty()) {
    // Builds are compared as numbers, so 9 counts as older than 10; if either text is not a
    // number, no type results.
    bool okStored = false, okCurrent = false;
    const qint64 s = storedBuild.toLongLong(&okStored);
    const qint64 c = build.toLongLong(&okCurrent);
    if (okStored && okCurrent && s < c) return QStringLiteral("update");
  }
  return std::nullopt;
}

QCoro::Task<> registerDevice(BackendApiClient& api) {
  try {
    auto prefs = ServiceLocator::instance().find<PreferenceStore>();
    const std::shared_ptr<RemoteConfig> remote = heldService<RemoteConfig>();
    const std::optional<QString> stored = prefs ? prefs->find(pref::kVersion) : std::nullopt;
    const std::optional<QString> type =
        registrationType(stored, remote->version(), remote->build());

    Json params = Json::object();
    params["bundleId"] = toStd(remote->bundleId());
    const Json tags = buildTagDigests();
    if (tags.is_object())
      for (auto it = tags.begin(); it != tags.end(); ++it) params[it.key()] = it.value();
    // Written after the tags, so a tag named "type" cannot replace it.
    if (type) params["type"] = toStd(*type);
    RequestOptions options;
    options.params = std::move(params);
    options.transport = QStringLiteral("post");
    const QString path = pickApiPath(QStringLiteral("/api/v3/device/register"),
                                     QStringLiteral("/api/v2/device/register"));
    const ApiResult result = co_await api.request(path, std::move(options));
    if (result.isError())
      co_return;  // nothing stored: the next start tries again with the same type

    const QString current = remote->version() + QLatin1Char('+') + remote->build();
    // With nothing stored the values differ as well, so a first start is written and logged too;
    // an unchanged version does neither.
    if (prefs && stored != current) {
      co_await prefs->set(pref::kVersion, current);
      if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
        analytics->logEvent(QStringLiteral("first_open_hub_connected_") +
                            type.value_or(QStringLiteral("null")));
    }
    const Json& data = result.data();
    QString device;
    // A missing or null id stays empty, which isAdoptableDeviceId refuses.
    if (data.is_object() && data.contains("device") && !data["device"].is_null())
      device = toQString(data["device"]);
    adoptServerDeviceId(device);
  } catch (...) {
    // Registration never fails its caller.
  }
}

bool serverDeviceIdAllowed() { return false; }

bool isAdoptableDeviceId(const QString& id) {
  static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z._-]+$"));
  if (id.isEmpty() || id == service<AppConfigService>().deviceId || id.size() > 64) return false;
  return allowed.match(id).hasMatch();
}

void adoptServerDeviceId(const QString& id) {
  if (!isAdoptableDeviceId(id)) return;
  const UserRecord* user = userState().currentUser();
  // A signed-in user's token would keep the id unchanged even with the gate open.
  const bool holdsToken = user && !user->token.isEmpty();
  if (serverDeviceIdAllowed() && !holdsToken) service<AppConfigService>().deviceId = id;
}

}  // namespace app
