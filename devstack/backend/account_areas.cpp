/*
 * Gives the account areas their common parts: loading their settings from the configuration,
 * registering their routes behind the refusal control, and a few checks on parameters. A request
 * to a route added by addAreaRoute first asks takeRefusal for an armed refusal and reaches its
 * handler only when there is none. loadAccountAreas overwrites settings and empties collected
 * state, so it serves for a reset as well as a first load.
 */
#include "account_areas.h"

#include "state.h"

#include <QDateTime>
#include <QRegularExpression>

namespace devstack {

// With `times` at 2, the first call leaves 1, the second erases the entry, and a third finds
// nothing. Values of zero or less are not counted down. The reason is copied first because erasing
// ends the iterator.
std::optional<ApiReply> AccountAreas::takeRefusal(const QString& path) {
  auto it = refusals.find(path);
  if (it == refusals.end()) return std::nullopt;
  const QString reason = it->reason;
  if (it->times > 0 && --it->times == 0) refusals.erase(it);
  return ApiReply::refusal(reason);
}

// Any check result other than Expired is reported as an invalid code.
ApiReply codeRefusal(CodeStore::Check check) {
  return ApiReply::refusal(check == CodeStore::Check::Expired ? QStringLiteral("expired code")
                                                              : QStringLiteral("invalid code"));
}

// Whether `name` is an account of its kind: an e-mail address, a phone number in international
// digits, or a user name of 6 to 32 letters, digits, "_", "." and "-" that is not all digits.
bool fitsKind(const QString& name, const QString& kind) {
  static const QRegularExpression email(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
  static const QRegularExpression phone(QStringLiteral("^[0-9]{8,15}$"));
  static const QRegularExpression user(QStringLiteral("^[\\w.-]{6,32}$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
  if (kind == QLatin1String("email")) return email.match(name).hasMatch();
  if (kind == QLatin1String("phone")) return phone.match(name).hasMatch();
  return user.match(name).hasMatch() && !phone.match(name).hasMatch();
}

bool flagParam(const Json& params, const char* key) {
  const QString text = textOf(params, key).toLower();
  return text == QLatin1String("true") || text == QLatin1String("1");
}

void addAreaRoute(Router& router, BackendState& state, const char* current, const char* legacy,
                  AreaHandler handler) {
  const QString path = QLatin1String(current);
  if (!state.accountAreas.armablePaths.contains(path)) state.accountAreas.armablePaths << path;
  // Both routes share this handler and look up refusals by the current path, so requests on either
  // one use up the same count. `state` is held by reference and must outlive the router.
  const Router::Handler h = [&state, path, handler](const ApiRequest& request) {
    if (auto refused = state.accountAreas.takeRefusal(path)) return *refused;
    return handler(state, request);
  };
  router.add(path, h);
  if (legacy) router.add(QLatin1String(legacy), h);
}

void loadAccountAreas(BackendState& state, const Json& config) {
  AccountAreas& a = state.accountAreas;
  const Json signup = config.value("signup", Json::object());
  const Json limit = signup.value("send_limit", Json::object());
  a.codes.clear();
  a.codes.settings = CodeStore::Settings{};
  // The configuration counts in seconds and the store in milliseconds: the default 600 becomes
  // 600000.
  a.codes.settings.ttlMs = signup.value("code_ttl_s", qint64(600)) * 1000;
  a.codes.settings.sends = limit.value("sends", 5);
  a.codes.settings.windowMs = limit.value("window_s", qint64(3600)) * 1000;
  a.codes.settings.tries = signup.value("code_tries", 5);
  a.invitationCodes.clear();
  for (const Json& c : signup.value("invitation_codes", Json::array()))
    if (c.is_string()) a.invitationCodes << qs(c.get<std::string>());
  a.signupDeviceLimit = signup.value("device_limit", 10);
  a.suggestionCount = signup.value("suggestions", 3);
  a.accountsByDevice.clear();
  a.signupsByDevice.clear();

  const Json qr = config.value("qr", Json::object());
  a.qr.clear();
  a.qr.lifetimeMs = qr.value("expires_in", qint64(120)) * 1000;

  const Json contacts = config.value("contacts", Json::object());
  a.maskedNames.clear();
  for (const Json& n : contacts.value("masked", Json::array()))
    if (n.is_string()) a.maskedNames << qs(n.get<std::string>());
  const Json rate = contacts.value("rate_limit", Json::object());
  a.contactRateRequests = rate.value("requests", 5);
  a.contactRateWindowMs = rate.value("window_s", qint64(60)) * 1000;
  a.contactRequestsByDevice.clear();

  a.refusals.clear();
  // Set only when empty, so a clock put in by a test survives a reload.
  if (!a.now) a.now = [] { return QDateTime::currentMSecsSinceEpoch(); };

  state.webLogos.sites = Json::object();
  state.webLogos.made.clear();
  const Json logos = config.value("web_logos", Json::object());
  for (auto it = logos.begin(); it != logos.end(); ++it) {
    WebLogoArea::check(qs(it.key()), it.value());
    state.webLogos.sites[it.key()] = it.value();
  }
  state.inAppMessages.configure(config.value("in_app_messages", Json::object()));
}

}  // namespace devstack
