/*
 * Builds a user record from a server answer or from its stored form, and writes the stored form.
 * Both builders fill the fields in a fixed order inside one try block: a value of the wrong kind
 * throws, what was set before stays, and later fields keep their defaults. Moving a read therefore
 * changes what survives bad input. Times are held local and stored in UTC, and the accessors at
 * the end read straight from the raw `data` map.
 */
#include "user_record.h"

#include "record_text.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace app {

namespace {
std::optional<QDateTime> localTime(const Json& v) {
  if (v.is_null()) return std::nullopt;
  auto t = parseDateTime(textForm(v));
  if (!t) return std::nullopt;
  // The stored text ends in "Z", so the parsed time is in UTC until this converts it.
  return t->toLocalTime();
}
Json timeJson(const std::optional<QDateTime>& t) {
  return t ? Json(toStd(utcDateTimeText(*t))) : Json();
}
Json countJson(const std::optional<qint64>& n) { return n ? Json(*n) : Json(); }

// A nested member: none when a level is missing or null; a level that is present but not a
// map is a value of the wrong kind.
Json nested(const Json& map, std::initializer_list<const char*> path) {
  Json at = map;
  // The kind is checked before each step down, not after the last, so the result may be of any
  // kind. With {"access": "x"} the path access, type throws on "type".
  for (const char* key : path) {
    if (at.is_null()) return Json();
    if (!at.is_object()) throw std::invalid_argument(key);
    at = memberOf(at, key);
  }
  return at;
}

}  // namespace

QStringList rolesFromText(const QString& text) {
  QStringList out;
  for (const QString& part : text.toLower().split(QLatin1Char(','))) {
    const QString role = part.trimmed();
    // "Admin, vip,,ADMIN" gives admin, vip: blank parts and repeats are dropped, and the first
    // place is kept.
    if (!role.isEmpty() && !out.contains(role)) out << role;
  }
  return out;
}

UserRecord UserRecord::fromServerData(const Json& given) {
  UserRecord r;
  // An answer that is no map leaves an empty map here, not the default record with status "fail".
  r.data = given.is_object() ? given : Json::object();
  try {
    // The references below point into r.data, so it must stay unchanged until the filling ends.
    const Json& data = r.data;
    const Json token = nested(data, {"token", "token"});
    r.token = token.is_null() ? QString() : textForm(token);
    const Json& user = memberOf(data, "user");
    // A missing user is accepted: the lookups then find nothing and the fields become none or
    // their defaults. A user of another kind ends the filling.
    if (!user.is_null() && !user.is_object()) throw std::invalid_argument("user");
    r.app = optionalText(user, "app");
    r.uid = optionalText(user, "uid");
    r.oid = optionalText(user, "oid");
    r.name = optionalText(user, "name");
    r.email = optionalText(user, "email");
    r.phone = optionalText(user, "phone");
    const Json type = nested(user, {"access", "type"});
    r.type = type.is_null() ? QStringLiteral("free") : textForm(type);
    const Json& roles = memberOf(user, "roles");
    r.roles = roles.is_null() ? QStringList() : rolesFromText(textForm(roles));
    // The score is kept in tenths of a point.
    r.point =
        static_cast<qint64>(std::trunc(realFrom(memberOf(user, "score")).value_or(0.0) / 10.0));
    const Json& endtime = memberOf(user, "endtime");
    r.endTime = endtime.is_null() ? std::nullopt : parseServerDateTime(textForm(endtime));
    // The boolean true and the text "true" both count, since textForm gives the same text for
    // them; the allowance is then none. Otherwise a missing or unreadable "allflow" becomes 0.
    const Json& infinite = memberOf(user, "flow_infinite");
    if (!infinite.is_null() && textForm(infinite) == QLatin1String("true"))
      r.flow = std::nullopt;
    else
      r.flow = realFrom(memberOf(user, "allflow")).value_or(0.0);
    const Json& initime = memberOf(user, "initime");
    r.init = initime.is_null() ? std::nullopt : parseServerDateTime(textForm(initime));
    const Json& tokens = memberOf(data, "tokens");
    if (!tokens.is_null()) {
      if (!tokens.is_array()) throw std::invalid_argument("tokens");
      // The entries are checked before the list is taken, so one bad entry leaves r.tokens empty
      // instead of partly filled.
      for (const Json& t : tokens)
        if (!t.is_object()) throw std::invalid_argument("tokens");
      r.tokens = tokens;
    }
    // An empty list leaves the count unknown, not 0.
    if (!r.tokens.empty()) r.deviceCount = static_cast<qint64>(r.tokens.size());
  } catch (const std::exception&) {
    // The fields set so far stay; the rest keep their defaults.
  }
  return r;
}

UserRecord UserRecord::fromJson(const Json& stored) {
  UserRecord r;
  if (!stored.is_object()) return r;
  // A copy, because an older roles text is replaced in it by a list below and then looked up
  // again.
  Json map = stored;
  try {
    const Json& data = memberOf(map, "data");
    if (!data.is_null() && !data.is_object()) throw std::invalid_argument("data");
    r.data = data.is_null() ? Json::object() : data;
    const Json& token = memberOf(map, "token");
    // Stricter than fromServerData: a stored token that is not a text stops the reading here, with
    // just `data` set.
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
    r.init = localTime(memberOf(map, "init"));
    const Json& flow = memberOf(map, "flow");
    bool isNumber = false;
    // toJson writes null for an unlimited flow; null skips the conversion, isNumber stays false
    // and the flow becomes none again. A number, or a text such as "1.5", sets a limit.
    const double f = flow.is_null() ? 0.0 : textForm(flow).toDouble(&isNumber);
    r.flow = isNumber ? std::optional<double>(f) : std::nullopt;
    // One comma-separated text of roles (the older stored form) becomes the list it stands for.
    if (const Json& roles = memberOf(map, "roles"); roles.is_string()) {
      Json list = Json::array();
      for (const QString& part : toQString(roles).toLower().split(QLatin1Char(',')))
        list.push_back(toStd(part.trimmed()));
      map["roles"] = list;
    }
    const Json& roles = memberOf(map, "roles");
    if (!roles.is_null()) {
      if (!roles.is_array()) throw std::invalid_argument("roles");
      for (const Json& role : roles)
        if (!r.roles.contains(textForm(role))) r.roles << textForm(role);
    }
    const Json& tokens = memberOf(map, "tokens");
    if (!tokens.is_null()) {
      if (!tokens.is_array()) throw std::invalid_argument("tokens");
      for (const Json& t : tokens)
        if (!t.is_object()) throw std::invalid_argument("tokens");
      r.tokens = tokens;
    }
    r.deviceCount = integerFrom(memberOf(map, "deviceCount"));
  } catch (const std::exception&) {
    // The fields read so far stay; the rest keep their defaults.
  }
  return r;
}

Json UserRecord::toJson() const {
  Json rolesJson = Json::array();
  for (const QString& role : roles) rolesJson.push_back(toStd(role));
  // None is written as null, which optionalText, localTime and integerFrom read back as none.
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
      {"checkedInCount", countJson(checkedInCount)},
      {"checkInLimit", countJson(checkInLimit)},
  };
}

QString UserRecord::toString() const {
  return QStringLiteral("User { data: ") + printedForm(data) + QLatin1Char('}');
}

}  // namespace app

namespace app {

QString UserRecord::dataStatus() const {
  const Json& v = memberOf(data, "status");
  return v.is_string() ? toQString(v) : QString();
}

QString UserRecord::dataReason() const {
  const Json& v = memberOf(data, "reason");
  return v.is_string() ? toQString(v) : QString();
}

QString UserRecord::tokenId() const {
  const Json& token = memberOf(data, "token");
  // memberOf gives null when `token` is missing or no map, so this ends in an empty text where
  // nested would throw for a token that is a text. An id of 7 becomes "7".
  const Json& id = memberOf(token, "id");
  return id.is_null() ? QString() : textForm(id);
}

}  // namespace app
