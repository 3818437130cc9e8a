/*
 * Converts the loosely typed values of a navigation into what pages need, and into a plain form
 * that can be stored. The text, integer and truth readers all build on argumentText, so a value
 * reads alike whether it came from a query, C++ or QML. encodeRouteExtra and decodeRouteExtra
 * mirror each other through a "__type" key and walk maps and lists recursively; callbacks do not
 * survive the trip.
 */
#include "route_args.h"

#include "app/core/app_config.h"
#include "app/core/json.h"

#include <QJsonDocument>

#include <phonenumbers/phonenumberutil.h>

namespace app {

std::optional<QString> countryForDialCode(const QString& dialCode) {
  QString digits = dialCode;
  if (digits.startsWith(QLatin1Char('+'))) digits = digits.mid(1);
  // Calling codes have one to three digits and do not start with zero, so other input is turned
  // away before the library is asked.
  if (digits.isEmpty() || digits.size() > 3) return std::nullopt;
  bool ok = false;
  const int code = digits.toInt(&ok);
  if (!ok || code <= 0 || digits.startsWith(QLatin1Char('0'))) return std::nullopt;
  std::string region;
  i18n::phonenumbers::PhoneNumberUtil::GetInstance()->GetRegionCodeForCountryCode(code, &region);
  // "ZZ" is the library's name for an unknown region.
  if (region.empty() || region == "ZZ") return std::nullopt;
  return QString::fromStdString(region);
}

bool isCallback(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<RouteCallback>())
    return static_cast<bool>(value.value<RouteCallback>().call);
  if (value.metaType() == QMetaType::fromType<QJSValue>())
    return value.value<QJSValue>().isCallable();
  return false;
}

QVariant invokeCallback(const QVariant& callback, const QVariantList& arguments) {
  if (callback.metaType() == QMetaType::fromType<RouteCallback>()) {
    const RouteCallback cb = callback.value<RouteCallback>();
    return cb.call ? cb.call(arguments) : QVariant();
  }
  if (callback.metaType() == QMetaType::fromType<QJSValue>()) {
    QJSValue fn = callback.value<QJSValue>();
    if (!fn.isCallable()) return {};
    QJSValueList args;
    for (const QVariant& a : arguments) {
      // Strings and truth values are tested before the number case because they convert to double
      // too: the text "12" would otherwise arrive as the number 12. Whatever fits none of the
      // cases, such as a map or a list, reaches the function as null.
      if (a.typeId() == QMetaType::QString)
        args << QJSValue(a.toString());
      else if (a.typeId() == QMetaType::Bool)
        args << QJSValue(a.toBool());
      else if (a.canConvert<double>() && !a.isNull())
        args << QJSValue(a.toDouble());
      else
        args << QJSValue(QJSValue::NullValue);
    }
    return fn.call(args).toVariant();
  }
  return {};
}

std::optional<QString> argumentText(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::QString:
      return value.toString();
    case QMetaType::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
      return toQString(variantToJson(value));
    default:
      break;
  }
  if (value.metaType() == QMetaType::fromType<QJSValue>()) {
    const QJSValue v = value.value<QJSValue>();
    if (v.isNull() || v.isUndefined()) return std::nullopt;
    return argumentText(v.toVariant());
  }
  if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
    const double d = value.toDouble();
    // Whole numbers take the integer path because QString::number prints a double with six
    // significant digits: 12345678.0 gives "12345678" here, but would become "1.23457e+07", which
    // argInteger cannot parse.
    if (d == static_cast<double>(static_cast<qint64>(d)))
      return QString::number(static_cast<qint64>(d));
    return QString::number(d);
  }
  if (value.canConvert<QString>()) return value.toString();
  return std::nullopt;
}

std::optional<QString> argText(const QVariantMap& args, const QString& key) {
  auto it = args.constFind(key);
  if (it == args.constEnd()) return std::nullopt;
  return argumentText(*it);
}

std::optional<qint64> argInteger(const QVariantMap& args, const QString& key) {
  const auto text = argText(args, key);
  if (!text) return std::nullopt;
  bool ok = false;
  // " 12 " gives 12, while "12.5" and an empty text give none.
  const qint64 v = text->trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return v;
}

bool argTruth(const QVariantMap& args, const QString& key) { return isTruthy(argText(args, key)); }

std::optional<bool> argTruthIfPresent(const QVariantMap& args, const QString& key) {
  // The key alone decides: a key present with a null value still yields an answer, where argText
  // would give none.
  if (!args.contains(key)) return std::nullopt;
  return argTruth(args, key);
}

std::optional<PhoneNumber> phoneArgument(const QVariantMap& args) {
  const QVariant given = args.value(QStringLiteral("phone"));
  if (given.metaType() == QMetaType::fromType<PhoneNumber>()) return given.value<PhoneNumber>();
  auto number = argText(args, QStringLiteral("phone"));
  if (!number) return std::nullopt;
  auto dialCode = argText(args, QStringLiteral("dialCode"));
  auto isoCode = argText(args, QStringLiteral("isoCode"));
  if (dialCode && !dialCode->startsWith(QLatin1Char('+'))) dialCode = QLatin1Char('+') + *dialCode;
  if (dialCode && !number->startsWith(QLatin1Char('+'))) number = *dialCode + *number;
  if (number->startsWith(QLatin1Char('+'))) {
    // Without a usable dial code the search starts from the plus sign and four digits. For a
    // number beginning "+8613" the loop tries "+8613" and "+861" in vain, then finds "CN" at
    // "+86".
    if (!dialCode || !number->startsWith(*dialCode)) dialCode = number->left(5);
    QString candidate = *dialCode;
    dialCode.reset();
    while (!candidate.isEmpty()) {
      const auto country = countryForDialCode(candidate);
      // A missing isoCode is filled from the first country found, which makes the next test
      // succeed. When no prefix fits, the dial code stays absent and the number is kept.
      if (country && !isoCode) isoCode = country;
      if (country && country == isoCode) {
        dialCode = candidate;
        break;
      }
      candidate.chop(1);
    }
  }
  return PhoneNumber{number, dialCode, isoCode};
}

namespace {

QVariant optionalText(const std::optional<QString>& t) { return t ? QVariant(*t) : QVariant(); }

std::optional<QString> textOf(const QVariantMap& map, const char* key) {
  return argumentText(map.value(QString::fromLatin1(key)));
}

}  // namespace

QVariant encodeRouteExtra(const QVariant& value) {
  // The callback test has to precede the QJSValue branch, which would otherwise convert a function
  // like any other script value.
  if (!value.isValid() || value.isNull() || isCallback(value)) return {};
  if (value.metaType() == QMetaType::fromType<QJSValue>())
    return encodeRouteExtra(value.value<QJSValue>().toVariant());
  if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantHash) {
    QVariantMap out;
    const QVariantMap in = value.toMap();
    for (auto it = in.constBegin(); it != in.constEnd(); ++it)
      if (!isCallback(it.value())) out.insert(it.key(), encodeRouteExtra(it.value()));
    return out;
  }
  if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
    QVariantList out;
    // A callback inside a list becomes an empty element, so the positions of the others hold; in a
    // map its key is dropped.
    for (const QVariant& element : value.toList()) out << encodeRouteExtra(element);
    return out;
  }
  // The tag is stored beside the record's own fields, so decodeRouteExtra can pass the whole map
  // to fromJson without unwrapping it.
  if (value.metaType() == QMetaType::fromType<StoreCredit>()) {
    Json j = Json{{"__type", "StoreCredit"}};
    const Json fields = value.value<StoreCredit>().toJson();
    for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
    return jsonToVariant(j);
  }
  if (value.metaType() == QMetaType::fromType<Access>()) {
    Json j = Json{{"__type", "Access"}};
    const Json fields = value.value<Access>().toJson();
    for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
    return jsonToVariant(j);
  }
  if (value.metaType() == QMetaType::fromType<PhoneNumber>()) {
    const PhoneNumber p = value.value<PhoneNumber>();
    return QVariantMap{{QStringLiteral("__type"), QStringLiteral("PhoneNumber")},
                       {QStringLiteral("phoneNumber"), optionalText(p.number)},
                       {QStringLiteral("dialCode"), optionalText(p.dialCode)},
                       {QStringLiteral("isoCode"), optionalText(p.isoCode)}};
  }
  return value;
}

QVariant decodeRouteExtra(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return {};
  if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
    QVariantList out;
    for (const QVariant& element : value.toList()) out << decodeRouteExtra(element);
    return out;
  }
  if (value.typeId() != QMetaType::QVariantMap && value.typeId() != QMetaType::QVariantHash)
    return value;
  const QVariantMap map = value.toMap();
  // A map without "__type", or with a name not handled below, is treated as a plain map and its
  // values are decoded one by one.
  const QString type = map.value(QStringLiteral("__type")).toString();
  if (type == QLatin1String("StoreCredit"))
    return QVariant::fromValue(StoreCredit::fromJson(variantToJson(map)));
  if (type == QLatin1String("Access"))
    return QVariant::fromValue(Access::fromJson(variantToJson(map)));
  if (type == QLatin1String("PhoneNumber"))
    return QVariant::fromValue(
        PhoneNumber{textOf(map, "phoneNumber"), textOf(map, "dialCode"), textOf(map, "isoCode")});
  QVariantMap out;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    out.insert(it.key(), decodeRouteExtra(it.value()));
  return out;
}

}  // namespace app
