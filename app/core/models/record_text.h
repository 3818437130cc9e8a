#pragma once
// Shared helpers of the stored record forms: text forms of JSON values, the printed form of
// maps used in log texts, and the date-time texts the stored forms use.

#include "app/core/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace app {

// The printed form of a value as log texts show it: a map as "{key: value, ...}" and a list as
// "[a, b]" (texts without quotation marks, none as "null", nested values the same way).
QString printedForm(const Json& value);
// The text form of one value: a text as it is, none as "null", a map or list printed.
QString textForm(const Json& value);

// Reads a date-time text: a date (year-month-day), optionally followed by "T" or a blank and a
// time (hours:minutes, optional seconds and fraction), optionally followed by "Z" or an offset.
// Without a zone the time is local. None when the text is not such a date-time.
std::optional<QDateTime> parseDateTime(const QString& text);
// The standard text of a time in UTC: "2024-05-01 09:05:03.000Z".
QString utcDateTimeText(const QDateTime& time);
// ISO 8601 as the time is held: "2024-05-01T09:05:03.000", with "Z" for a time in UTC.
QString isoDateTimeText(const QDateTime& time);

// A server date-time text: the same forms, but a text without a zone is UTC; the result is
// the same instant in local time. None when it is not such a date-time.
std::optional<QDateTime> parseServerDateTime(const QString& text);
// The same instant held in UTC (no look at the system's zone).
std::optional<QDateTime> parseServerInstant(const QString& text);

// The member of a map, none when it is missing. The reference is into `map` (or to one shared
// none value), so a caller reads a field without copying it.
const Json& memberOf(const Json& map, const char* key);
// The text form of a member, none when it is missing or null.
std::optional<QString> optionalText(const Json& map, const char* key);
// A text, or none as JSON null.
Json textJson(const std::optional<QString>& text);

// An integer read from the value's text form; none when it is not a whole number.
std::optional<qint64> integerFrom(const Json& value);
// A number read from the value's text form (a decimal number), truncated toward zero; none
// when it is not a number.
std::optional<qint64> truncatedNumberFrom(const Json& value);
// A real number read from the value's text form; none when it is not a number.
std::optional<double> realFrom(const Json& value);
// A text or a map language code -> text, also given as the JSON text of such a map.
Json localizedField(const Json& value);
// A localized value in `language`: for a map its entry in the language, else "cn", else the
// empty text; any other value as text, the empty text for none.
QString localizedValue(const Json& value, const QString& language);

}  // namespace app
