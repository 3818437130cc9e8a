/*
 * Turns the text typed in a phone field and its chosen country into a number with a dial code, and
 * turns such a number back into the national digits the field shows. PhoneField holds the number,
 * the text and the allowed countries: an edit is read by readPhoneNumber(), then
 * applyPhoneChange() decides whether the field is rewritten and what number is stored. The country
 * rules come from the remote configuration; PhoneField keeps its allowed list from construction
 * until refreshAllowed() reads it again. The remaining functions order and filter the countries
 * for a selector.
 */
#include "phone_number_input.h"

#include "app/core/app_config.h"
#include "app/core/service_locator.h"
#include "app/shell/countries.h"

#include <QJSValue>
#include <QLocale>

#include <phonenumbers/phonenumberutil.h>

#include <algorithm>

namespace app {

namespace {

QStringList isoList(const QString& text) {
  QStringList out;
  for (const QString& part : text.toUpper().split(QLatin1Char('|'))) out << part.trimmed();
  return out;
}

QString digitsOf(const QString& text) {
  QString out;
  // isDigit() also accepts digits of other scripts, so the limit of 128 leaves just 0 to 9.
  for (QChar c : text)
    if (c.isDigit() && c.unicode() < 128) out += c;
  return out;
}

}  // namespace

QStringList allowedPhoneCountries() {
  const std::optional<QString> value =
      service<RemoteConfig>().value(QStringLiteral("phone_countries"));
  if (!value) return {QStringLiteral("CN")};
  // Tested before the split, because splitting an empty text gives a list of one empty entry,
  // which would match no country instead of offering every one.
  if (value->trimmed().isEmpty()) return {};
  return isoList(*value);
}

QStringList phoneCountryPriority(const QStringList& allowed) {
  if (!allowed.isEmpty()) return allowed;
  const std::optional<QString> priority =
      service<RemoteConfig>().value(QStringLiteral("phone_countries_priority"));
  // A blank value counts as absent here, unlike a blank "phone_countries".
  if (priority && !priority->trimmed().isEmpty()) return isoList(*priority);
  return {QStringLiteral("CN"), QStringLiteral("HK"), QStringLiteral("TW"),
          QStringLiteral("JP"), QStringLiteral("US"), QStringLiteral("KR"),
          QStringLiteral("GB"), QStringLiteral("AU"), QStringLiteral("CA")};
}

QString currentRegionCode(const QString& region) {
  static const QHash<QString, QString> withdrawn = {
      {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
      {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
      {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")}};
  const QString upper = region.toUpper();
  return withdrawn.value(upper, upper);
}

QString defaultPhoneIsoCode(const QString& localeRegion) {
  if (auto iso = service<RemoteConfig>().value(QStringLiteral("default_iso_code")))
    return iso->toUpper();
  return currentRegionCode(localeRegion);
}

std::optional<PhoneNumber> numberForAllowedCountries(const PhoneNumber& number,
                                                     const QStringList& allowed) {
  // An empty list allows every country. With a filled one, a number without an ISO code is
  // replaced too.
  if (allowed.isEmpty() || (number.isoCode && allowed.contains(*number.isoCode)))
    return std::nullopt;
  PhoneNumber first;
  first.isoCode = allowed.first();
  return first;
}

PhoneNumber initialPhoneNumber(const std::optional<PhoneNumber>& given, const QStringList& allowed,
                               const QString& localeRegion) {
  if (!given) {
    PhoneNumber number;
    // The default country is not held against the allowed list here; PhoneField::refreshAllowed()
    // does that later.
    number.isoCode = defaultPhoneIsoCode(localeRegion);
    return number;
  }
  if (auto replaced = numberForAllowedCountries(*given, allowed)) return *replaced;
  return *given;
}

std::optional<PhoneNumber> phoneNumberFromValue(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<PhoneNumber>()) return value.value<PhoneNumber>();
  // An object from QML can arrive wrapped in a QJSValue; it is unwrapped and goes through the same
  // checks again.
  if (value.metaType() == QMetaType::fromType<QJSValue>())
    return phoneNumberFromValue(value.value<QJSValue>().toVariant());
  if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap map = value.toMap();
  auto text = [&](const char* key) -> std::optional<QString> {
    const QVariant v = map.value(QString::fromLatin1(key));
    if (!v.isValid() || v.isNull()) return std::nullopt;
    return v.toString();
  };
  PhoneNumber number;
  number.number = text("phoneNumber");
  number.dialCode = text("dialCode");
  number.isoCode = text("isoCode");
  if (!number.number && !number.dialCode && !number.isoCode) return std::nullopt;
  return number;
}

QString nationalDigits(const PhoneNumber& number) {
  if (!number.number) return {};
  QString out = *number.number;
  // With its plus sign the dial code matches only at the front of a number built by
  // readPhoneNumber(): "+8613800138000" without "+86" gives "13800138000".
  if (number.dialCode && !number.dialCode->isEmpty()) out.remove(*number.dialCode);
  return out;
}

int comparePhoneCountries(const QString& isoA, const std::optional<QString>& dialA,
                          const QString& isoB, const std::optional<QString>& dialB,
                          const QStringList& priority) {
  const qsizetype a = priority.indexOf(isoA);
  const qsizetype b = priority.indexOf(isoB);
  if (a >= 0 && b >= 0) return a < b ? -1 : a > b ? 1 : 0;
  if (a >= 0) return -1;
  if (b >= 0) return 1;
  // Two unlisted countries compare as texts, not as numbers, so "+44" comes before "+7".
  if (!dialA) return 0;
  return dialA->compare(dialB.value_or(QString()));
}

QList<PhoneCountry> phoneCountries(const QStringList& allowed, const QString& language) {
  QList<PhoneCountry> out;
  for (const Country& c : countryList(language)) {
    if (!allowed.isEmpty() && !allowed.contains(c.code)) continue;
    const std::optional<QString> dial = dialCodeForCountry(c.code);
    // Countries without a dial code are dropped, so the sort below has both codes at hand.
    if (!dial) continue;
    out.push_back({c.code, *dial, c.name});
  }
  const QStringList priority = phoneCountryPriority(allowed);
  // The stable sort leaves unlisted countries that share a dial code, such as "+1", in the order
  // of countryList().
  std::stable_sort(out.begin(), out.end(), [&](const PhoneCountry& x, const PhoneCountry& y) {
    return comparePhoneCountries(x.isoCode, x.dialCode, y.isoCode, y.dialCode, priority) < 0;
  });
  return out;
}

QVariantList phoneCountryRows(const QList<PhoneCountry>& countries, const QString& filter) {
  const QString needle = filter.trimmed();
  QVariantList rows;
  for (const PhoneCountry& c : countries) {
    if (!needle.isEmpty() && !c.name.contains(needle, Qt::CaseInsensitive) &&
        !c.isoCode.contains(needle, Qt::CaseInsensitive) && !c.dialCode.contains(needle))
      continue;
    rows.push_back(QVariantMap{{QStringLiteral("code"), c.isoCode},
                               {QStringLiteral("dialCode"), c.dialCode},
                               {QStringLiteral("name"), c.name}});
  }
  return rows;
}

PhoneNumber readPhoneNumber(const QString& isoCode, const QString& text) {
  using i18n::phonenumbers::PhoneNumberUtil;
  PhoneNumber out;
  out.isoCode = isoCode;
  out.dialCode = dialCodeForCountry(isoCode);
  const QString digits = digitsOf(text);
  // Without digits the result still carries the country and its dial code, but no number, so
  // account() gives none.
  if (digits.isEmpty()) return out;
  QString national = digits;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  i18n::phonenumbers::PhoneNumber parsed;
  // The library's reading counts only if its country code is the chosen country's. For GB,
  // "07911123456" loses its leading 0 and becomes "+447911123456"; if the reading fails, the typed
  // digits follow the dial code unchanged.
  if (out.dialCode &&
      util.Parse(digits.toStdString(), isoCode.toUpper().toStdString(), &parsed) ==
          PhoneNumberUtil::NO_PARSING_ERROR &&
      QStringLiteral("+") + QString::number(parsed.country_code()) == *out.dialCode) {
    std::string significant;
    util.GetNationalSignificantNumber(parsed, &significant);
    if (!significant.empty()) national = QString::fromStdString(significant);
  }
  out.number = out.dialCode.value_or(QString()) + national;
  return out;
}

PhoneChange applyPhoneChange(const PhoneNumber& reported, const QString& text, int caret) {
  PhoneChange change;
  change.current = reported;
  change.forPage = reported;
  const QString national = nationalDigits(reported);
  // The field already shows the national digits, so neither text nor caret is set and typing goes
  // on undisturbed.
  if (text == national) return change;
  if (reported.number && QStringLiteral("+") + text == *reported.number) {
    // The typed digits begin with the dial code: the field keeps them, the control its own
    // reading of them; the page gets the number they mean, never the previous one.
    PhoneNumber kept;
    // For "8613800138000" read as "+8613800138000", the control's number is "+868613800138000",
    // whose national digits are again the typed text. The page's number stays the reported one.
    kept.number = reported.dialCode.value_or(QString()) + text;
    kept.dialCode = reported.dialCode;
    kept.isoCode = reported.isoCode;
    change.current = kept;
    return change;
  }
  int q = caret;
  // Counts the characters before the caret that are neither spaces nor plus signs; a negative
  // caret stays negative, and no new one is set.
  if (caret >= 0) {
    q = 0;
    for (int i = 0; i < caret && i < text.size(); ++i)
      if (!text[i].isSpace() && text[i] != QLatin1Char('+')) ++q;
  }
  change.text = national;
  if (q >= 0) {
    int common = 0;
    while (common < text.size() && common < national.size() && text[common] == national[common])
      ++common;
    // The caret goes no further than the first difference between the old and new text. "138a"
    // with the caret at 4, rewritten to "138", gives min(4, 3, 3) = 3.
    change.caret = std::min({q, static_cast<int>(national.size()), common});
  }
  return change;
}

PhoneField::PhoneField(const std::optional<PhoneNumber>& given, const QString& localeRegion)
    : allowed_(allowedPhoneCountries()) {
  // Set in the body because members are initialized in declaration order and allowed_ is declared
  // after number_.
  number_ = initialPhoneNumber(given, allowed_, localeRegion);
  text_ = nationalDigits(number_);
}

QString PhoneField::dialCode() const {
  if (number_.dialCode) return *number_.dialCode;
  // A starting number may hold just an ISO code, so the dial code is then looked up by country.
  return number_.isoCode ? dialCodeForCountry(*number_.isoCode).value_or(QString()) : QString();
}

std::optional<QString> PhoneField::account() const {
  if (!number_.number) return std::nullopt;
  QString number = *number_.number;
  if (number.startsWith(QLatin1Char('+'))) number.remove(0, 1);
  return number;
}

bool PhoneField::refreshAllowed() {
  allowed_ = allowedPhoneCountries();
  auto replaced = numberForAllowedCountries(number_, allowed_);
  if (!replaced) return false;
  number_ = *replaced;
  // The old digits go with the old country; a number that may stay keeps its text.
  text_.clear();
  return true;
}

// The country is carried over from the stored number, so typing never switches it, even when the
// digits begin with another dial code.
int PhoneField::edit(const QString& text, int caret) {
  const PhoneNumber reported = readPhoneNumber(number_.isoCode.value_or(QString()), text);
  const PhoneChange change = applyPhoneChange(reported, text, caret);
  number_ = change.forPage;
  text_ = change.text.value_or(text);
  return change.caret.value_or(-1);
}

void PhoneField::chooseCountry(const QString& isoCode) {
  // Reads the number from text_, which stays as it is. clearText() leaves number_ alone, so it
  // must come before this call if the old digits are to leave the number too.
  number_ = readPhoneNumber(isoCode.toUpper(), text_);
}

}  // namespace app
