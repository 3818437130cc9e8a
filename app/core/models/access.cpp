#include "access.h"

#include "record_text.h"

namespace app {

namespace {
std::optional<QDateTime> timeFrom(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // A server time without a zone is UTC; the stored form always carries one.
  return parseServerDateTime(textForm(v));
}
Json utcIso(const std::optional<QDateTime>& t) {
  return t ? Json(toStd(isoDateTimeText(t->toUTC()))) : Json();
}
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
  // The paid amount is the "rmb" entry of the amounts map; a map without it (or a form
  // without the map) falls back to the "rmb" of the stored form.
  const std::optional<qint64> paid =
      a.payamount ? truncatedNumberFrom(memberOf(*a.payamount, "rmb")) : std::nullopt;
  a.rmb = paid ? *paid : truncatedNumberFrom(memberOf(map, "rmb")).value_or(0);
  a.time = truncatedNumberFrom(memberOf(map, "time")).value_or(0);
  a.end = timeFrom(memberOf(map, "end"));
  a.flow = truncatedNumberFrom(memberOf(map, "flow")).value_or(0);
  a.link = truncatedNumberFrom(memberOf(map, "link")).value_or(0);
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

QString Access::displayName(const QString& language) const {
  return localizedValue(name, language);
}

QString Access::oidText() const { return oid.is_null() ? QString() : textForm(oid); }

qint64 Access::remainingSeconds(const QDateTime& now) const {
  if (!end) return 0;
  const qint64 left = now.secsTo(*end);
  return left > 0 ? left : 0;
}

QString Access::toString() const { return QStringLiteral("Order ") + printedForm(toJson()); }

}  // namespace app
