// The plan catalogue's entries: read from the configuration (or the plans control) and written
// as the catalogue call sends them. The price travels as the text of a JSON object, a name by
// language as the text of its map; plan times are minutes, money hundredths, points tenths.

#include "accounts.h"

#include <stdexcept>

namespace devstack {

namespace {

[[noreturn]] void refuse(const QString& text) { throw std::invalid_argument(text.toStdString()); }

// A missing or null setting gives the fallback. The test is on the JSON type, so 12.0 is refused
// although its value is whole.
qint64 wholeSetting(const Json& spec, const char* key, qint64 fallback) {
  if (!spec.contains(key) || spec[key].is_null()) return fallback;
  if (!spec[key].is_number_integer())
    refuse(QStringLiteral("%1 must be a whole number").arg(QLatin1String(key)));
  return spec[key].get<qint64>();
}

// Missing or null means false; 1 or "true" is refused, not converted.
bool flagSetting(const Json& spec, const char* key) {
  if (!spec.contains(key) || spec[key].is_null()) return false;
  if (!spec[key].is_boolean()) refuse(QStringLiteral("%1 must be true or false").arg(key));
  return spec[key].get<bool>();
}

}  // namespace

// Throws std::invalid_argument at the first bad setting, so a caller gets a fully checked plan or
// none.
CataloguePlan CataloguePlan::fromSetting(const Json& spec) {
  if (!spec.is_object()) refuse(QStringLiteral("a plan is an object"));
  CataloguePlan p;
  p.pid = textSetting(spec, "pid");
  if (p.pid.isEmpty()) refuse(QStringLiteral("every plan needs a pid"));
  // Needs the pid read above as its default, just as time_display further down needs time.
  p.id = textSetting(spec, "id", p.pid);
  // Kept as JSON, because it is either one string or a map by language; entry() tells the two
  // apart.
  p.name = spec.value("name", Json(ss(p.pid)));
  p.type = textSetting(spec, "type", QStringLiteral("regular"));
  p.method = textSetting(spec, "method");
  if (!p.method.isEmpty() && !p.isPointsPlan())
    refuse(QStringLiteral("a plan's method is \"point\" or none"));
  // Tested first, since value() would throw the JSON library's own type error. A null weight is
  // refused too, unlike null in the whole-number settings.
  if (spec.contains("weight") && !spec["weight"].is_number())
    refuse(QStringLiteral("weight must be a number"));
  p.weight = spec.value("weight", 100.0);
  p.rmb = wholeSetting(spec, "rmb", 0);
  p.rmbDisplay = wholeSetting(spec, "rmb_display", 0);
  p.points = wholeSetting(spec, "points", 0);
  p.time = wholeSetting(spec, "time", 0);
  p.timeDisplay = wholeSetting(spec, "time_display", p.time);
  p.flow = wholeSetting(spec, "flow", -1);
  p.link = int(wholeSetting(spec, "link", 1));
  // flow is left out on purpose of the test: its own default is -1.
  if (p.rmb < 0 || p.rmbDisplay < 0 || p.points < 0 || p.time < 0 || p.timeDisplay < 0 ||
      p.link < 0)
    refuse(QStringLiteral("prices, times and devices of a plan are not negative"));
  if (p.isPointsPlan() && p.points <= 0) refuse(QStringLiteral("a points plan needs points"));
  p.showDiscountRate = flagSetting(spec, "show_discount_rate");
  p.showUnitPrice = flagSetting(spec, "show_unit_price");
  p.popular = flagSetting(spec, "popular");
  p.recommended = flagSetting(spec, "recommended");
  p.desc = textSetting(spec, "desc");
  return p;
}

// Builds the price as an object and sends its text, so a client has to parse "price" a second
// time. rmb_display appears only above 0 and points only for a points plan.
Json CataloguePlan::entry() const {
  Json price = {{"rmb", rmb}};
  if (rmbDisplay > 0) price["rmb_display"] = rmbDisplay;
  price["time_display"] = timeDisplay;
  if (isPointsPlan()) price["points"] = points;
  price["show_discount_rate"] = showDiscountRate;
  price["show_unit_price"] = showUnitPrice;
  price["popular"] = popular;
  price["recommended"] = recommended;
  // A plain name goes out as it is, because dump() would put quotes inside the string; only a map
  // is turned into text. An empty method in the setting is sent as "buy".
  return Json{{"id", ss(id)},
              {"pid", ss(pid)},
              {"type", ss(type)},
              {"method", isPointsPlan() ? "point" : "buy"},
              {"name", name.is_string() ? name : Json(name.dump())},
              {"weight", weight},
              {"price", price.dump()},
              {"time", time},
              {"flow", flow},
              {"link", link},
              {"desc", ss(desc)}};
}

}  // namespace devstack
