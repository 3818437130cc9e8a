#pragma once
// The rules of the phone field (a country selector before a field of national digits) that the
// code-request and register pages share: which countries are offered and in which order,
// which one a page starts with, how a typed text becomes a number, and how the field is kept
// to the national digits while the caret keeps its place.

#include "app/shell/route_args.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace app {

// Remote "phone_countries", upper-cased and split at "|"; ["CN"] when the key is absent. An
// empty value gives the empty list: every country is then offered.
QStringList allowedPhoneCountries();
// The order of the offered countries: the allowed ones; for the empty list the remote
// "phone_countries_priority", else CN, HK, TW, JP, US, KR, GB, AU, CA.
QStringList phoneCountryPriority(const QStringList& allowed);

// A locale region with the withdrawn codes replaced (BU MM, DD DE, FX FR, TP TL, YD YE, ZR CD).
QString currentRegionCode(const QString& region);
// The country a page starts with when no number is handed over: remote "default_iso_code"
// (upper-cased), else the device locale's region.
QString defaultPhoneIsoCode(const QString& localeRegion);

// The number a page starts from: the handed-over one, unless its country is not allowed (then
// an empty number of the first allowed country); without one, an empty number of the default
// country. Only the ISO code is filled in an empty number.
PhoneNumber initialPhoneNumber(const std::optional<PhoneNumber>& given, const QStringList& allowed,
                               const QString& localeRegion);
// An empty number of the first allowed country when the list does not hold the number's
// country (the pages apply it after their configuration refresh); none when it may stay.
std::optional<PhoneNumber> numberForAllowedCountries(const PhoneNumber& number,
                                                     const QStringList& allowed);
// A number handed to a page: the phone-number value itself, or a map with "phoneNumber",
// "dialCode" and "isoCode" (what the value becomes on its way through a view); none otherwise.
std::optional<PhoneNumber> phoneNumberFromValue(const QVariant& value);

// The number without its dial code (every occurrence removed); empty without a number.
QString nationalDigits(const PhoneNumber& number);

// The country list's order: by position in the priority list, listed ones first, the others by
// their dial codes as texts (a missing dial code of a compares equal). Negative, 0 or positive.
int comparePhoneCountries(const QString& isoA, const std::optional<QString>& dialA,
                          const QString& isoB, const std::optional<QString>& dialB,
                          const QStringList& priority);

struct PhoneCountry {
  QString isoCode, dialCode, name;
};
// The offered countries in their order, names in the language.
QList<PhoneCountry> phoneCountries(const QStringList& allowed, const QString& language);
// The same as [{"code", "dialCode", "name"}], only those whose name, code or dial code holds
// the search text (any case).
QVariantList phoneCountryRows(const QList<PhoneCountry>& countries, const QString& filter);

// The number the typed text of a country means (the phone number library's reading): the
// national significant digits after the dial code; the typed digits as they are when the text
// does not read as a number.
PhoneNumber readPhoneNumber(const QString& isoCode, const QString& text);

// One change of the field (the number read from the text T, the caret p, negative without a
// selection): what the control now holds, the text and caret the field gets when rewritten,
// and the number the page stores.
struct PhoneChange {
  PhoneNumber current;
  std::optional<QString> text;  // the rewritten field
  std::optional<int> caret;     // the new caret, when the field is rewritten and had one
  PhoneNumber forPage;
};
PhoneChange applyPhoneChange(const PhoneNumber& reported, const QString& text, int caret);

// The state the pages keep for their phone field: the number, the field's text and the
// offered countries.
class PhoneField {
 public:
  PhoneField(const std::optional<PhoneNumber>& given, const QString& localeRegion);

  const PhoneNumber& number() const { return number_; }
  QString isoCode() const { return number_.isoCode.value_or(QString()); }
  // The number's dial code, else its country's.
  QString dialCode() const;
  // The account a page sends: the number without its plus sign; none without digits.
  std::optional<QString> account() const;
  const QString& text() const { return text_; }
  const QStringList& allowed() const { return allowed_; }
  // Reads the allowed countries again; a number of a country no longer allowed becomes an
  // empty number of the first allowed one (true when it changed).
  bool refreshAllowed();
  // A typed text with its caret: the caret to set after a rewrite (-1: leave it).
  int edit(const QString& text, int caret);
  // Another country: the digits stay, the number is read again.
  void chooseCountry(const QString& isoCode);
  // Empties the field (the page empties it with a new country).
  void clearText() { text_.clear(); }

 private:
  PhoneNumber number_;
  QString text_;
  QStringList allowed_;
};

}  // namespace app
