#pragma once
// The current language ("en" or "zh_hans"), one merged translation table per language (the
// table shipped with the application, overlaid by the backend's delivery, whose entries always
// win), the keys of the application's display name and the user's country selection. Every
// text the application shows is a key looked up here with `translate`, `translateFirst` and
// the placeholder filling of `fillPlaceholders`.

#include "json.h"

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

class AsyncEvent;

// The machine's locale as the application reads it. A test registers its own in the locator.
class SystemLocale {
 public:
  virtual ~SystemLocale() = default;
  // Its name ("zh_CN").
  virtual QString name() const;
  // Its territory's two-letter code ("CN").
  virtual QString territoryCode() const;
};
// A locale given by its name, in place of the machine's (tests).
class FixedSystemLocale final : public SystemLocale {
 public:
  explicit FixedSystemLocale(QString name) : name_(std::move(name)) {}
  QString name() const override { return name_; }
  QString territoryCode() const override;

 private:
  QString name_;
};

using TranslationTable = QHash<QString, QString>;
using TranslationTables = QHash<QString, TranslationTable>;
// Placeholder values by name.
using Placeholders = QHash<QString, QString>;

// Fills the placeholders of a text (two or more "{" , a name, two or more "}") from `params`
// laid over the built-in values; a name without a value stays as written. None gives none.
std::optional<QString> fillPlaceholders(const std::optional<QString>& text,
                                        const Placeholders& params = {});
QString fillPlaceholders(const QString& text, const Placeholders& params = {});
// The built-in placeholder values, as they are now.
Placeholders builtInPlaceholders();

// The country code of a region key ("us_3" gives "us"); with foldTaiwan "tw" gives "cn".
QString regionCountryCode(const QString& region, bool foldTaiwan = false);

// How one lookup runs.
struct TranslationLookup {
  std::optional<QString> language{};  // translate only; the current language by default
  Placeholders params{};
  const TranslationTables* table = nullptr;  // the model's tables by default
  std::optional<QString> defaultText{};
};

class LocaleModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString language READ language NOTIFY changed)
  Q_PROPERTY(QString appName READ appName NOTIFY changed)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  LocaleModel();

 public:
  static const QStringList kSupportedLanguages;  // "en", "zh_hans"

  using Lookup = TranslationLookup;

  static bool exists();
  // The model for a screen context; every context shares the one instance.
  static LocaleModel& of(const QObject* context = nullptr);
  static LocaleModel* create(QQmlEngine*, QJSEngine*);

  QString language() const { return currentLanguage_; }
  const TranslationTables& tables() const { return tables_; }
  const TranslationTables& downloadedTables() const { return downloaded_; }
  const QStringList& appNameKeys() const { return appNameKeys_; }
  QHash<QString, Json> topSites, faqEntries;

  // Completes once the shipped table of the start-up language is merged.
  QCoro::Task<> ready();
  // Completed by the translation download after its first attempt.
  AsyncEvent& firstDownloadDone() { return *firstDownloadDone_; }

  QString translate(const QString& key, const Lookup& lookup = {}) const;
  QString translateFirst(const QStringList& keys, const Lookup& lookup = {}) const;
  Q_INVOKABLE QString text(const QString& key, const QVariantMap& params = {}) const;
  // The text of the first key of the list that the table holds.
  Q_INVOKABLE QString textFirst(const QStringList& keys) const { return translateFirst(keys); }
  QString appName() const;

  // Sets the current language and its analytics default; neither stores, loads nor notifies.
  void setLanguage(const QString& code);
  // Merges the shipped table of a language (entries already present win); notifies when it is
  // the current language. A missing or broken file leaves the table as it was.
  void loadShippedTable(const QString& code);
  // The backend's delivery for a language: its entries are laid over the table; notifies.
  void applyDownloadedTable(const QString& code, const TranslationTable& delivered);

  // The country selection kept in the preference "countryCode".
  QString manualCountry();
  QString detectedCountry();
  bool automaticCountry();
  void setAutomaticCountry(bool automatic);
  void setCountry(const QString& code);
  void setManualCountry(const QString& code);
  void saveCountryCode();

  // Tells listeners that texts may have changed.
  void notifyListeners() { Q_EMIT changed(); }

 Q_SIGNALS:
  void changed();

 private:
  void afterMerge(bool currentLanguage);
  void loadCountry();
  void pushToAnalytics(const char* key, const Json& value);

  QString currentLanguage_ = QStringLiteral("en");
  TranslationTables tables_;
  TranslationTables downloaded_;
  QStringList appNameKeys_;
  std::unique_ptr<AsyncEvent> ready_;
  std::unique_ptr<AsyncEvent> firstDownloadDone_;
  bool countryLoaded_ = false;
  QString manualCountry_, detectedCountry_;
  bool automaticCountry_ = true;
};

}  // namespace app
