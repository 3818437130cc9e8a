#include "user_record.h"

#include "record_text.h"

#include <stdexcept>

namespace app {

namespace {
std::optional<QDateTime> localTime(const Json& v) {
  if (v.is_null()) return std::nullopt;
  auto t = parseDateTime(textForm(v));
  if (!t) return std::nullopt;
  return t->toLocalTime();
}
Json timeJson(const std::optional<QDateTime>& t) { return t ? Json(toStd(utcDateTimeText(*t))) : Json(); }
}  // namespace

UserRecord UserRecord::fromJson(const Json& stored) {
  UserRecord r;
  if (!stored.is_object()) return r;
  Json map = stored;
  try {
    const Json data = memberOf(map, "data");
    if (!data.is_null() && !data.is_object()) throw std::invalid_argument("data");
    r.data = data.is_null() ? Json::object() : data;
    const Json token = memberOf(map, "token");
    if (!token.is_null() && !token.is_string()) throw std::invalid_argument("token");
    r.token = token.is_null() ? QString() : toQString(token);
    r.app = optionalText(map, "app");
    r.uid = optionalText(map, "uid");
    r.oid = optionalText(map, "oid");
    r.name = optionalText(map, "name");
    r.email = optionalText(map, "email");
    r.phone = optionalText(map, "phone");
    r.type = optionalText(map, "type").value_or(QStringLiteral("free"));
    r.point = integerFrom(memberOf(map, "point")).value_or(0);
    r.endTime = localTime(memberOf(map, "endTime"));
    const Json flow = memberOf(map, "flow");
    bool isNumber = false;
    const double f = flow.is_null() ? 0.0 : textForm(flow).toDouble(&isNumber);
    r.flow = isNumber ? std::optional<double>(f) : std::nullopt;
    r.init = localTime(memberOf(map, "init"));
    // One comma-separated text of roles becomes the list it stands for.
    if (const Json roles = memberOf(map, "roles"); roles.is_string()) {
      Json list = Json::array();
      for (const QString& part : toQString(roles).toLower().split(QLatin1Char(','))) list.push_back(toStd(part.trimmed()));
      map["roles"] = list;
    }
    const Json tokens = memberOf(map, "tokens");
    if (!tokens.is_null()) {
      if (!tokens.is_array()) throw std::invalid_argument("tokens");
      for (const Json& t : tokens)
        if (!t.is_object()) throw std::invalid_argument("tokens");
      r.tokens = tokens;
    }
    r.deviceCount = integerFrom(memberOf(map, "deviceCount"));
    const Json roles = memberOf(map, "roles");
    if (!roles.is_null()) {
      if (!roles.is_array()) throw std::invalid_argument("roles");
      for (const Json& role : roles)
        if (!r.roles.contains(textForm(role))) r.roles << textForm(role);
    }
  } catch (const std::exception&) {
    // The fields read so far stay; the rest keep their defaults.
  }
  return r;
}

Json UserRecord::toJson() const {
  Json rolesJson = Json::array();
  for (const QString& role : roles) rolesJson.push_back(toStd(role));
  return Json{
      {"data", data},
      {"token", toStd(token)},
      {"tokens", tokens},
      {"app", textJson(app)},
      {"uid", textJson(uid)},
      {"oid", textJson(oid)},
      {"name", textJson(name)},
      {"email", textJson(email)},
      {"phone", textJson(phone)},
      {"type", toStd(type)},
      {"roles", rolesJson},
      {"point", point},
      {"endTime", timeJson(endTime)},
      {"flow", flow ? Json(*flow) : Json()},
      {"init", timeJson(init)},
      {"deviceCount", deviceCount ? Json(*deviceCount) : Json()},
      {"checkedInCount", checkedInCount},
      {"checkInLimit", checkInLimit},
  };
}

QString UserRecord::toString() const { return QStringLiteral("User { data: ") + printedForm(data) + QLatin1Char('}'); }

}  // namespace app
