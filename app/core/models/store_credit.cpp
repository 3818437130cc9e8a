/*
 * Reads a store credit from a JSON map and writes it back. Missing texts become empty, except the
 * sender name and the message, which stay none and are then left out by toJson, as are missing
 * times.
 */
#include "store_credit.h"

#include "record_text.h"

namespace app {

namespace {
QString text(const Json& map, const char* key) {
  return optionalText(map, key).value_or(QString());
}
std::optional<QDateTime> timeOf(const Json& map, const char* key) {
  const Json& v = memberOf(map, key);
  if (v.is_null()) return std::nullopt;
  // A time with "Z" is held in UTC and one without a zone as local, and isoDateTimeText writes
  // both back that way.
  return parseDateTime(textForm(v));
}
}  // namespace

StoreCredit StoreCredit::fromJson(const Json& map) {
  StoreCredit c;
  if (!map.is_object()) return c;
  c.number = text(map, "number");
  const Json plan = localizedField(memberOf(map, "plan_name"));
  // A missing plan name becomes the empty text, the same as the field's default, so toJson does
  // not write null for it.
  c.planName = plan.is_null() ? Json("") : plan;
  c.state = text(map, "state");
  c.issuer = text(map, "issuer");
  c.redeemer = text(map, "redeemer");
  c.senderName = optionalText(map, "sender_name");
  c.message = optionalText(map, "message");
  c.time = timeOf(map, "time");
  c.redeemTime = timeOf(map, "redeem_time");
  c.expirationDate = timeOf(map, "expiration_date");
  return c;
}

Json StoreCredit::toJson() const {
  Json j = Json{{"number", toStd(number)},
                {"plan_name", planName},
                {"state", toStd(state)},
                {"issuer", toStd(issuer)},
                {"redeemer", toStd(redeemer)}};
  if (senderName) j["sender_name"] = toStd(*senderName);
  if (message) j["message"] = toStd(*message);
  if (time) j["time"] = toStd(isoDateTimeText(*time));
  if (redeemTime) j["redeem_time"] = toStd(isoDateTimeText(*redeemTime));
  if (expirationDate) j["expiration_date"] = toStd(isoDateTimeText(*expirationDate));
  return j;
}

}  // namespace app
