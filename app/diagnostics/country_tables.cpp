/*
 * Answers country lookups by lower-case code: centres come from an included table, hashed on first
 * use, and English names from the connection code's countryName().
 */
#include "country_tables.h"
#include "check_ip.h"

#include "app/connection/country_page.h"

#include <QHash>

namespace app {

namespace {

struct CentreRow {
  const char* code;
  double latitude;
  double longitude;
};

const CentreRow kCentres[] = {
#include "country_centres.inc"
};

}  // namespace

std::optional<std::pair<double, double>> countryCentre(const QString& code) {
  static const QHash<QString, std::pair<double, double>> table = [] {
    QHash<QString, std::pair<double, double>> t;
    for (const CentreRow& r : kCentres)
      t.insert(QString::fromLatin1(r.code), {r.latitude, r.longitude});
    return t;
  }();
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return *it;
}

QString countryNameTable(const QString& code) {
  // Only a code already in its cleaned form passes: "DE" would clean to "de", differs, and gives
  // an empty name.
  if (safeCountryCode(code) != code) return {};
  return countryName(code, QStringLiteral("en")).value_or(QString());
}

}  // namespace app
