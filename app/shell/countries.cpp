/*
 * Builds the country table from ICU once per language and answers name lookups from it, while
 * calling codes come directly from the phone number library. Any language other than "zh_hans" is
 * treated as English, for the names, the sorting and the cache key alike.
 */
#include "countries.h"

#include <QCollator>
#include <QHash>
#include <QLocale>

#include <phonenumbers/phonenumberutil.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace app {

namespace {

icu::Locale icuLocaleFor(const QString& language) {
  return language == QLatin1String("zh_hans") ? icu::Locale("zh_Hans") : icu::Locale("en");
}

QString toQString(const icu::UnicodeString& s) {
  // Both types hold UTF-16 code units, so the cast needs no conversion. QString copies them, and
  // the ICU string may go afterwards.
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

QList<Country> buildList(const QString& language) {
  QList<Country> out;
  const icu::Locale display = icuLocaleFor(language);
  for (const char* const* code = icu::Locale::getISOCountries(); *code; ++code) {
    const icu::Locale territory("", *code);
    icu::UnicodeString name;
    territory.getDisplayCountry(display, name);
    const QString text = toQString(name);
    const QString upper = QString::fromLatin1(*code).toUpper();
    // ICU answers the code itself for a territory it has no name for.
    if (text.isEmpty() || text == upper) continue;
    out.push_back({upper, text});
  }
  QCollator collator(QLocale(language == QLatin1String("zh_hans") ? QStringLiteral("zh_CN")
                                                                  : QStringLiteral("en_US")));
  // Collation follows the language's own rules; a plain comparison would sort Chinese names by
  // code point.
  std::sort(out.begin(), out.end(), [&](const Country& a, const Country& b) {
    return collator.compare(a.name, b.name) < 0;
  });
  return out;
}

}  // namespace

const QList<Country>& countryList(const QString& language) {
  static QHash<QString, QList<Country>> lists;
  // Unknown languages share the English entry instead of each building a list of their own.
  const QString key = language == QLatin1String("zh_hans") ? language : QStringLiteral("en");
  auto it = lists.find(key);
  if (it == lists.end()) it = lists.insert(key, buildList(key));
  return *it;
}

std::optional<QString> countryName(const QString& code, const QString& language) {
  const QString upper = code.trimmed().toUpper();
  // Input such as " cn " has become "CN" by now; other lengths are turned away before a list is
  // built.
  if (upper.size() != 2) return std::nullopt;
  for (const Country& c : countryList(language))
    if (c.code == upper) return c.name;
  return std::nullopt;
}

std::optional<QString> dialCodeForCountry(const QString& isoCode) {
  const std::string region = isoCode.trimmed().toUpper().toStdString();
  if (region.size() != 2) return std::nullopt;
  const int code =
      i18n::phonenumbers::PhoneNumberUtil::GetInstance()->GetCountryCodeForRegion(region);
  // The library answers 0 for a region it does not know.
  if (code <= 0) return std::nullopt;
  return QStringLiteral("+") + QString::number(code);
}

}  // namespace app
