#include "access.h"

#include "record_text.h"

namespace app {

namespace {
std::optional<QDateTime> timeFrom(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return parseDateTime(textForm(v));
}
Json utcIso(const std::optional<QDateTime>& t) { return t ? Json(toStd(isoDateTimeText(t->toUTC()))) : Json(); }
}  // namespace

Access Access::fromJson(const Json& map) {
  Access a;
  if (!map.is_object()) return a;
  a.app = memberOf(map, "app");
  a.oid = memberOf(map, "oid");
  a.pid = memberOf(map, "pid");
  a.name = localizedField(memberOf(map, "name"));
  a.type = optionalText(map, "type").value_or(QString());
  a.state = optionalText(map, "state").value_or(QString()).toLower();
  a.payno = memberOf(map, "payno");
  a.paytime = timeFrom(memberOf(map, "paytime"));
  if (Json amounts = memberOf(map, "payamount"); amounts.is_string()) {
    Json parsed = parseJson(toQString(amounts).toUtf8());
    if (parsed.is_object()) a.payamount = parsed;
  } else if (amounts.is_object()) {
    a.payamount = amounts;
  }
  a.rmb = integerFrom(memberOf(map, "rmb")).value_or(0);
  a.time = integerFrom(memberOf(map, "time")).value_or(0);
  a.end = timeFrom(memberOf(map, "end"));
  a.flow = integerFrom(memberOf(map, "flow")).value_or(0);
  a.link = integerFrom(memberOf(map, "link")).value_or(0);
  return a;
}

Json Access::toJson() const {
  return Json{
      {"app", app},
      {"oid", oid},
      {"pid", pid},
      {"name", name},
      {"type", toStd(type)},
      {"state", toStd(state)},
      {"payno", payno},
      {"paytime", utcIso(paytime)},
      {"payamount", payamount ? Json(payamount->dump()) : Json()},
      {"rmb", rmb},
      {"time", time},
      {"end", utcIso(end)},
      {"flow", flow},
      {"link", link},
  };
}

QString Access::displayName(const QString& language) const { return localizedValue(name, language); }

QString Access::toString() const { return QStringLiteral("Order ") + printedForm(toJson()); }

}  // namespace app
