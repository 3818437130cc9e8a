#pragma once
// Route arguments: the values a navigation carries (the extra), how pages read them leniently,
// the phone-number value, and the codec that turns typed records into plain "__type" maps and
// back so that the router can keep the extra in its route information.

#include "app/core/models/access.h"
#include "app/core/models/store_credit.h"

#include <QJSValue>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace app {

// A phone number as the phone input reports it: the number, the dial code ("+86") and the ISO
// country code ("CN"), each possibly absent.
struct PhoneNumber {
  Q_GADGET
  Q_PROPERTY(QVariant phoneNumber READ phoneNumberValue)
  Q_PROPERTY(QVariant dialCode READ dialCodeValue)
  Q_PROPERTY(QVariant isoCode READ isoCodeValue)
 public:
  std::optional<QString> number, dialCode, isoCode;
  QVariant phoneNumberValue() const { return number ? QVariant(*number) : QVariant(); }
  QVariant dialCodeValue() const { return dialCode ? QVariant(*dialCode) : QVariant(); }
  QVariant isoCodeValue() const { return isoCode ? QVariant(*isoCode) : QVariant(); }
  bool operator==(const PhoneNumber&) const = default;
};

// The ISO code of the country whose dial code is `dialCode` ("+1", "+86"), as the phone
// number library names the main country of a calling code; none for no such code.
std::optional<QString> countryForDialCode(const QString& dialCode);

// A callback handed to a page through the extra (C++ callers; QML passes functions).
struct RouteCallback {
  std::function<QVariant(const QVariantList&)> call;
};

// True for a callback value: a RouteCallback or a callable QJSValue.
bool isCallback(const QVariant& value);
// Calls a callback value; none when the value is no callback.
QVariant invokeCallback(const QVariant& callback, const QVariantList& arguments);

// ---- Lenient reading of route arguments ----

// The value's text: texts as they are, numbers and truth values in their text form, maps and
// lists as JSON; none for an absent or null value.
std::optional<QString> argumentText(const QVariant& value);
std::optional<QString> argText(const QVariantMap& args, const QString& key);
// The value's text parsed as an integer; none when absent or no number.
std::optional<qint64> argInteger(const QVariantMap& args, const QString& key);
// True when the value's text, lower-cased, is "true", "1", "on" or "yes".
bool argTruth(const QVariantMap& args, const QString& key);
// The same, none when the key is absent.
std::optional<bool> argTruthIfPresent(const QVariantMap& args, const QString& key);

// Puts a value read into a page's properties; nothing for none.
template <typename T>
void putArgument(QVariantMap& props, const QString& key, const std::optional<T>& value) {
  if (value) props.insert(key, QVariant::fromValue(*value));
}

// The phone argument of the code and register routes: the value of "phone" when it is a
// phone-number value, else one built from the texts "phone", "dialCode" and "isoCode".
std::optional<PhoneNumber> phoneArgument(const QVariantMap& args);

// ---- The route-argument codec ----

// Encode: callbacks give none (and are left out of maps); maps and lists are encoded element
// by element; StoreCredit, Access and PhoneNumber become their "__type" maps.
QVariant encodeRouteExtra(const QVariant& value);
// Decode: the reverse; other values are returned unchanged.
QVariant decodeRouteExtra(const QVariant& value);

}  // namespace app

Q_DECLARE_METATYPE(app::PhoneNumber)
Q_DECLARE_METATYPE(app::RouteCallback)
Q_DECLARE_METATYPE(app::StoreCredit)
Q_DECLARE_METATYPE(app::Access)
