/*
 * Parses catalogue entries into plans and gives plans their equality and sort order. Parsing reads
 * the identifying fields first, then decodes the price text, then fills amounts and flags from
 * that map and the entry; a private exception cuts the reading short at a bad price. Each parse
 * also draws a number from a shared atomic counter, which equality falls back on.
 */
#include "plan.h"

#include "record_text.h"

#include <atomic>
#include <stdexcept>

namespace app {

namespace {

// Starts at 1 so that 0 is left for plans that did not come from fromJson.
std::atomic<quint64> nextSerial{1};

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  const QString text = textForm(value).toLower();
  return text == QLatin1String("true") || text == QLatin1String("1") ||
         text == QLatin1String("on") || text == QLatin1String("yes");
}

qint64 wholeNumber(const Json& map, const char* key) {
  return truncatedNumberFrom(memberOf(map, key)).value_or(0);
}

// Where the reading of an entry stops.
struct StopReading {};

Json decodedPrice(const Json& entry) {
  const Json& value = memberOf(entry, "price");
  // A missing price gives an empty map, whereas the text "null" gives no map; toJson writes the
  // first as {} and the second as null.
  if (value.is_null()) return Json::object();
  // The price travels as the JSON text of a map; anything else is not a price.
  if (!value.is_string()) throw StopReading{};
  // The false argument makes bad JSON come back as a discarded value instead of a parse exception,
  // which fromJson does not catch.
  const Json parsed = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
  if (parsed.is_discarded()) throw StopReading{};
  if (parsed.is_null()) return Json();  // "null": no price
  if (!parsed.is_object()) throw StopReading{};
  return parsed;
}

}  // namespace

Plan Plan::fromJson(const Json& entry) {
  Plan p;
  p.serial_ = nextSerial++;
  if (!entry.is_object()) return p;
  try {
    p.id = optionalText(entry, "id");
    if (!p.id) p.id = optionalText(entry, "ID");
    p.pid = optionalText(entry, "pid");
    p.type = optionalText(entry, "type").value_or(QString());
    p.method = optionalText(entry, "method").value_or(QString());
    p.weight = realFrom(memberOf(entry, "weight")).value_or(100);
    const Json price = decodedPrice(entry);
    if (price.is_object()) p.price = price;
    // The conditional yields a temporary copy, kept alive by the const reference until the try
    // block ends.
    const Json& map = p.price ? *p.price : Json::object();
    p.rmb = wholeNumber(map, "rmb");
    p.rmbDisplay = wholeNumber(map, "rmb_display");
    p.time = wholeNumber(entry, "time");
    p.timeDisplay = wholeNumber(map, "time_display");
    p.showDiscountRate = truthy(memberOf(map, "show_discount_rate"));
    p.showUnitPrice = truthy(memberOf(map, "show_unit_price"));
    p.popular = truthy(memberOf(map, "popular"));
    p.recommended = truthy(memberOf(map, "recommended"));
    // With 44640 minutes in all and 43200 displayed, the bonus is 1440; both must be read before
    // this.
    p.bonusTime = p.time - p.timeDisplay;
    p.flow = wholeNumber(entry, "flow");
    p.link = wholeNumber(entry, "link");
    p.name = localizedField(memberOf(entry, "name"));
    p.desc = optionalText(entry, "desc");
  } catch (const StopReading&) {
  }
  return p;
}

// The price is written as a map, while fromJson accepts it only as JSON text.
Json Plan::toJson() const {
  return Json{{"id", textJson(id)},
              {"pid", textJson(pid)},
              {"name", name},
              {"weight", weight},
              {"price", price ? *price : Json()},
              {"method", toStd(method)},
              {"rmb", rmb},
              {"rmb_display", rmbDisplay},
              {"time_display", timeDisplay},
              {"show_discount_rate", showDiscountRate},
              {"show_unit_price", showUnitPrice},
              {"popular", popular},
              {"recommended", recommended},
              {"time", time},
              {"bonusTime", bonusTime},
              {"flow", flow},
              {"link", link},
              {"desc", textJson(desc)}};
}

QString Plan::toString() const {
  return QStringLiteral("Plan ") + QString::fromStdString(toJson().dump());
}

QString Plan::localizedName(const QString& language) const {
  return localizedValue(name, language);
}

qint64 Plan::pidNumber() const {
  if (!pid) return 0;
  bool ok = false;
  const qint64 n = pid->trimmed().toLongLong(&ok);
  return ok ? n : 0;
}

bool Plan::operator==(const Plan& other) const {
  if (id && other.id) return *id == *other.id;
  if (pid && other.pid) return *pid == *other.pid;
  // Copies keep their number and so stay equal; 0 is excluded so that default-built plans do not
  // match one another.
  return serial_ != 0 && serial_ == other.serial_;
}

// At equal weight, 3000 comes before 1000; a missing or non-numeric pid counts as 0 in the last
// step.
bool comparePlans(const Plan& a, const Plan& b) {
  if (a.weight != b.weight) return a.weight < b.weight;
  if (a.rmb != b.rmb) return a.rmb > b.rmb;
  return a.pidNumber() > b.pidNumber();
}

}  // namespace app
