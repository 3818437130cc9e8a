/*
 * Converts loosely typed JSON values into texts, numbers and times, and writes times back as text.
 * textForm is the common base: scalars become their text, while maps and lists go through
 * printedForm, which calls textForm again for what they hold. Date-times share one reader,
 * readDateTimeParts; the parsers above it differ in what a text without a zone means. Input that
 * is no number or date-time comes back as an empty optional.
 */
#include "record_text.h"

#include <cmath>
#include <cstdio>

#include <QRegularExpression>

namespace app {

QString textForm(const Json& value) {
  if (value.is_string()) return toQString(value);
  if (value.is_null()) return QStringLiteral("null");
  if (value.is_object() || value.is_array()) return printedForm(value);
  // Numbers and booleans keep their JSON spelling: 3.0 stays "3.0" and true is "true". integerFrom
  // depends on this, since "3.0" is then no whole number to it.
  return QString::fromStdString(value.dump());
}

QString printedForm(const Json& value) {
  if (value.is_object()) {
    QStringList parts;
    for (auto it = value.begin(); it != value.end(); ++it)
      parts << QString::fromStdString(it.key()) + QStringLiteral(": ") + textForm(it.value());
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
  }
  if (value.is_array()) {
    QStringList parts;
    for (const Json& item : value) parts << textForm(item);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
  }
  return textForm(value);
}

namespace {

// The parts of a date-time text; `zoned` false for a text without a zone, else the time is at
// `offsetSeconds` from UTC ("Z": 0).
struct DateTimeParts {
  QDate date;
  QTime time;
  bool zoned = false;
  int offsetSeconds = 0;
};

std::optional<DateTimeParts> readDateTimeParts(const QString& text) {
  // Separators are optional, so "20240501T0905" reads like "2024-05-01 09:05"; the year group
  // first takes six digits and gives some back until month and day fit. A zone is accepted after a
  // time, not after a bare date.
  static const QRegularExpression pattern(
      QStringLiteral("^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"                          // date
                     "(?:[ T](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"  // time
                     "\\s?(Z|[+-]\\d\\d(?::?\\d\\d)?)?)?$"),                         // zone
      QRegularExpression::CaseInsensitiveOption);
  const auto m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  DateTimeParts parts;
  parts.date = QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!parts.date.isValid()) return std::nullopt;
  const QString fraction = m.captured(7);
  // Padding turns the first three digits into milliseconds: "5" becomes "500", and "1239" becomes
  // "123900" and is cut to 123.
  const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
  // Groups that took no part are empty and convert to 0, so a bare date means midnight; hour 24
  // fails the validity check below.
  parts.time = QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
  if (!parts.time.isValid()) return std::nullopt;
  const QString zone = m.captured(8).toUpper();
  if (zone.isEmpty()) return parts;
  parts.zoned = true;
  if (zone == QLatin1String("Z")) return parts;
  const QString digits = QString(zone).remove(QLatin1Char(':'));
  const int sign = digits.startsWith(QLatin1Char('-')) ? -1 : 1;
  // For "+05:30" the digits are "+0530", giving 5 * 3600 + 30 * 60 = 19800; for "-08" the minutes
  // are empty, giving -28800.
  parts.offsetSeconds = sign * (digits.mid(1, 2).toInt() * 3600 + digits.mid(3, 2).toInt() * 60);
  return parts;
}

// The instant of zoned parts, in UTC.
QDateTime utcOf(const DateTimeParts& parts) {
  if (parts.offsetSeconds == 0) return QDateTime(parts.date, parts.time, Qt::UTC);
  return QDateTime(parts.date, parts.time, Qt::OffsetFromUTC, parts.offsetSeconds).toUTC();
}

}  // namespace

std::optional<QDateTime> parseDateTime(const QString& text) {
  const std::optional<DateTimeParts> parts = readDateTimeParts(text);
  if (!parts) return std::nullopt;
  if (!parts->zoned) return QDateTime(parts->date, parts->time, Qt::LocalTime);
  return utcOf(*parts);
}

std::optional<QDateTime> parseServerInstant(const QString& text) {
  // Read straight into UTC: a local time first would ask the system's zone once more.
  const std::optional<DateTimeParts> parts = readDateTimeParts(text.trimmed());
  if (!parts) return std::nullopt;
  if (!parts->zoned) return QDateTime(parts->date, parts->time, Qt::UTC);
  return utcOf(*parts);
}

std::optional<QDateTime> parseServerDateTime(const QString& text) {
  std::optional<QDateTime> instant = parseServerInstant(text);
  if (instant) *instant = instant->toLocalTime();
  return instant;
}

QString utcDateTimeText(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QLatin1Char('Z');
}

QString isoDateTimeText(const QDateTime& time) {
  // Written from the held date and time: the locale's formatter costs more than the rest of a
  // list entry's reading.
  const QDate d = time.date();
  const QTime t = time.time();
  QString text;
  char buffer[32];
  // The year limits keep the text at exactly 23 characters, as in "2024-05-01T09:05:03.000"; a
  // longer year or an invalid time goes to Qt's formatter.
  if (d.year() >= 0 && d.year() <= 9999 && t.isValid() &&
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.year(),
                    d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec()) == 23)
    text = QString::fromLatin1(buffer, 23);
  else
    text = time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
  // A local time stays without a mark, which parseDateTime reads as local again.
  return time.timeSpec() == Qt::UTC ? text + QLatin1Char('Z') : text;
}

const Json& memberOf(const Json& map, const char* key) {
  // Static, so that the returned reference outlives the call.
  static const Json none;
  // A value that is no map has no members, which lets callers chain lookups without checking each
  // level.
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

std::optional<QString> optionalText(const Json& map, const char* key) {
  const Json& v = memberOf(map, key);
  if (v.is_null()) return std::nullopt;
  return textForm(v);
}

Json textJson(const std::optional<QString>& text) { return text ? Json(toStd(*text)) : Json(); }

std::optional<qint64> integerFrom(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<qint64>();
  bool ok = false;
  const qint64 n = textForm(value).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

std::optional<qint64> truncatedNumberFrom(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<qint64>();
  const auto real = realFrom(value);
  if (!real || !std::isfinite(*real) || std::abs(*real) > 9.2e18) return std::nullopt;
  return static_cast<qint64>(std::trunc(*real));
}

std::optional<double> realFrom(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  bool ok = false;
  const double d = toQString(value).trimmed().toDouble(&ok);
  if (!ok) return std::nullopt;
  return d;
}

Json localizedField(const Json& value) {
  if (value.is_string()) {
    const QString text = toQString(value);
    // A text is parsed just when it opens like a map, and stays as given if the result is no map.
    if (text.startsWith(QLatin1Char('{'))) {
      Json parsed = parseJson(text.toUtf8());
      if (parsed.is_object()) return parsed;
    }
  }
  return value;
}

QString localizedValue(const Json& value, const QString& language) {
  if (value.is_object()) {
    if (auto it = value.find(toStd(language)); it != value.end()) return textForm(*it);
    if (auto it = value.find("cn"); it != value.end()) return textForm(*it);
    return {};
  }
  if (value.is_null()) return {};
  return textForm(value);
}

}  // namespace app
