#pragma once
// The countries as the screens name them: every country of ISO 3166-1 with its name in the
// languages of the screens (ICU's territory names) and its calling code (the phone number
// library's). The country page, the phone input and the diagnostics read the same table.

#include <QList>
#include <QString>

#include <optional>

namespace app {

struct Country {
  QString code;  // ISO 3166-1 alpha-2, upper case
  QString name;
};

// Every country of ISO 3166-1 (no worldwide or regional entries) with its name in the
// language ("en" or "zh_hans"), sorted by name in that language.
const QList<Country>& countryList(const QString& language);
// The name of a country code (any case) in the language; none for an unknown code.
std::optional<QString> countryName(const QString& code, const QString& language);
// The calling code of a country with its plus sign ("CN": "+86"); none for a country without.
std::optional<QString> dialCodeForCountry(const QString& isoCode);

}  // namespace app
