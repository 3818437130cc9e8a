/*
 * Keeps the current language, a merged text table per language and the country selection, and
 * answers text lookups from them. Construction settles the language, merges its shipped table and
 * releases ready(); a zero-delay timer then loads the rest. Shipped and downloaded tables may
 * arrive in either order, and the downloaded entries win. A lookup finds a text by key and passes
 * it through fillPlaceholders, which lays the caller's values over the built-in ones. The country
 * fields are read from the preference on first use, so each method that uses them calls
 * loadCountry first.
 */
#include "locale_model.h"

#include "core_settings.h"

#include "analytics.h"
#include "app_config.h"
#include "async.h"
#include "clock.h"
#include "preference_store.h"
#include "service_locator.h"
#include "standin_services.h"
#include "startup.h"
#include "user_state.h"
#include "window_manager.h"

#include <QFile>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>

namespace app {

// Each code is also the key of its table and the name of its shipped file. Codes must be lower
// case, because languageOfLocale lowers a locale name before comparing.
const QStringList LocaleModel::kSupportedLanguages = {QStringLiteral("en"),
                                                      QStringLiteral("zh_hans")};

QString SystemLocale::name() const { return QLocale::system().name(); }
QString SystemLocale::territoryCode() const {
  return QLocale::territoryToCode(QLocale::system().territory());
}
// QLocale interprets the name, so "zh_CN" gives "CN"; for a name without a territory it picks one
// that fits the language.
QString FixedSystemLocale::territoryCode() const {
  return QLocale::territoryToCode(QLocale(name_).territory());
}

namespace {

// The product's display name in Simplified Chinese, fixed for the build.
const QString kChineseAppName = QStringLiteral("普兰维克");

QString systemLocaleName() { return registeredOrDefault<SystemLocale>()->name(); }

std::shared_ptr<PreferenceStore> preferences() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

// A missing store and a value of the wrong type both read as nothing stored, so callers fall back
// to their defaults.
std::optional<QString> storedText(const Pref<QString>& declared) {
  auto prefs = preferences();
  if (!prefs) return std::nullopt;
  try {
    return prefs->find(declared);
  } catch (const PreferenceTypeError&) {
    return std::nullopt;
  }
}

// Without a registered store the value is dropped, and the choice lasts for this run.
void storeText(const Pref<QString>& declared, const QString& value) {
  if (auto prefs = preferences()) prefs->set(declared, value);
}

// The language of a system locale name: a supported first part, or Chinese for any "zh".
std::optional<QString> languageOfLocale(const QString& name) {
  // "en_US" gives "en" and "de_DE" nothing. "zh_CN" first tries "zh_cn", which is not supported,
  // and ends as "zh_hans".
  const QStringList parts = name.split(QLatin1Char('_'));
  const QString first = parts.value(0).toLower();
  if (LocaleModel::kSupportedLanguages.contains(first)) return first;
  if (first != QLatin1String("zh")) return std::nullopt;
  if (parts.size() >= 2) {
    const QString withScript = first + QLatin1Char('_') + parts[1].toLower();
    if (LocaleModel::kSupportedLanguages.contains(withScript)) return withScript;
  }
  return QStringLiteral("zh_hans");
}

// The shipped translation file of a language: one JSON object of texts.
std::optional<TranslationTable> readShippedTable(const QString& code) {
  QFile f(QStringLiteral(":/assets/l10n/") + code + QStringLiteral(".json"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const Json parsed = parseJson(f.readAll());
  // A JSON null counts as an empty table. Text that cannot be parsed gives a discarded value,
  // which is neither null nor an object and so fails at the next check.
  if (parsed.is_null()) return TranslationTable{};
  if (!parsed.is_object()) return std::nullopt;
  TranslationTable table;
  table.reserve(static_cast<qsizetype>(parsed.size()));
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // One entry that is not a string rejects the whole file, so a table is never merged in part.
    if (!it.value().is_string()) return std::nullopt;
    table.insert(QString::fromStdString(it.key()), toQString(it.value()));
  }
  return table;
}
}  // namespace

// Built anew for each call, so the token, name and uid follow the current user. Without a user
// they are empty strings, which makes their placeholders vanish instead of staying as written.
Placeholders builtInPlaceholders() {
  auto& config = service<AppConfigService>();
  auto& remote = service<RemoteConfig>();
  const UserRecord* user = userState().currentUser();
  return {
      {QStringLiteral("app"), config.brand()},
      {QStringLiteral("source"), QStringLiteral("plenvik")},
      {QStringLiteral("clipboardSource"), config.source()},
      {QStringLiteral("channel"), config.channel()},
      {QStringLiteral("platform"), QStringLiteral("macos")},
      {QStringLiteral("device"), config.deviceId},
      {QStringLiteral("osVersion"), config.osVersion()},
      {QStringLiteral("lang"), remote.language},
      {QStringLiteral("bundleID"), remote.bundleId()},
      {QStringLiteral("version"), remote.version()},
      {QStringLiteral("build"), remote.build()},
      {QStringLiteral("officialWeb"), remote.keyMap.value(QStringLiteral("official_web_domain"))},
      {QStringLiteral("token"), user ? user->token : QString()},
      {QStringLiteral("name"), user && user->name ? *user->name : QString()},
      {QStringLiteral("uid"), user && user->uid ? *user->uid : QString()},
  };
}

QString fillPlaceholders(const QString& text, const Placeholders& params) {
  // Most texts hold no placeholder: they are given back without building the values.
  if (!text.contains(QStringLiteral("{{"))) return text;
  static const QRegularExpression placeholder(QStringLiteral("\\{{2,}.*?\\}{2,}"));
  Placeholders values = builtInPlaceholders();
  // Inserted after the built-in values, so a caller's value replaces a built-in one of the same
  // name.
  for (auto it = params.begin(); it != params.end(); ++it) values.insert(it.key(), it.value());
  QString out;
  qsizetype last = 0;
  for (auto it = placeholder.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    const QString matched = m.captured(0);
    // Takes two braces off each end: "{{name}}" has 8 characters, and the 4 from index 2 are
    // "name".
    const QString name = matched.mid(2, matched.size() - 4);
    out += QStringView(text).mid(last, m.capturedStart() - last);
    auto value = values.constFind(name);
    // Matching runs over the original text, so braces inside a filled-in value are not expanded
    // again.
    out += value != values.constEnd() ? *value : matched;
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

std::optional<QString> fillPlaceholders(const std::optional<QString>& text,
                                        const Placeholders& params) {
  if (!text) return std::nullopt;
  return fillPlaceholders(*text, params);
}

// Takes what stands before the first "_" in lower case: "TW_2" gives "tw", or "cn" when foldTaiwan
// is set.
QString regionCountryCode(const QString& region, bool foldTaiwan) {
  const QString code = region.section(QLatin1Char('_'), 0, 0).toLower();
  return foldTaiwan && code == QLatin1String("tw") ? QStringLiteral("cn") : code;
}

bool LocaleModel::exists() { return ServiceLocator::instance().isRegistered<LocaleModel>(); }

LocaleModel& LocaleModel::of(const QObject*) { return service<LocaleModel>(); }

LocaleModel* LocaleModel::create(QQmlEngine*, QJSEngine*) {
  LocaleModel* model = &service<LocaleModel>();
  // The instance belongs to the service locator; CppOwnership keeps the QML engine from deleting
  // it.
  QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
  return model;
}

LocaleModel::LocaleModel()
    : ready_(std::make_unique<AsyncEvent>()), firstDownloadDone_(std::make_unique<AsyncEvent>()) {
  // The display-name keys, from the most specific: the install source, each of its parts, then
  // the default brand. Built once.
  const QString source = service<AppConfigService>().source();
  QStringList keys{QStringLiteral("app_name_") + source};
  for (const QString& part : source.split(QLatin1Char('|')))
    keys << QStringLiteral("app_name_") + part;
  keys << QStringLiteral("app_name_plenvik");
  // A source without "|" is its own single part and would otherwise be listed twice.
  for (const QString& k : keys)
    if (!appNameKeys_.contains(k)) appNameKeys_ << k;

  const std::optional<QString> saved = storedText(pref::kLangCode);
  const std::optional<QString> forced = forcedLanguage();
  // A forced language goes before the saved one. If the chosen candidate is not supported, the
  // system locale decides, and "en" is the last resort; an unsupported forced language does not
  // fall back to the saved one.
  std::optional<QString> candidate = forced ? forced : saved;
  if (!candidate || !kSupportedLanguages.contains(*candidate))
    candidate = languageOfLocale(systemLocaleName());
  setLanguage(candidate.value_or(QStringLiteral("en")));
  // Stores the language when it differs from the saved one, or when it was forced and nothing was
  // saved. A language taken from the system locale with nothing saved is not stored, so the next
  // start follows the system again.
  if ((saved && *saved != currentLanguage_) || (!saved && forced))
    storeText(pref::kLangCode, currentLanguage_);
  // Set before the table is loaded, because the load computes the window title and the "lang"
  // placeholder reads this field.
  service<RemoteConfig>().language = currentLanguage_;

  loadShippedTable(currentLanguage_);
  ready_->set();
  // The other languages follow once the start-up has moved on.
  singleShot(Milliseconds(0), this, [this] {
    for (const QString& code : kSupportedLanguages)
      if (code != currentLanguage_) loadShippedTable(code);
  });
}

QCoro::Task<> LocaleModel::ready() {
  AsyncEvent* event = ready_.get();
  co_await event->wait();
}

// The value goes to the analytics defaults if that service is registered, and to the server
// context in either case.
void LocaleModel::pushToAnalytics(const char* key, const Json& value) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->setDefaultParameters(Json{{key, value}});
  mergeServerContext(Json{{key, value}});
}

void LocaleModel::setLanguage(const QString& code) {
  auto analytics = ServiceLocator::instance().find<AnalyticsService>();
  // An equal code is skipped only when analytics already holds "lang_code". currentLanguage_
  // starts as "en", so without that condition a first call with "en" would never be reported.
  if (code == currentLanguage_ && analytics && analytics->defaultParameters().contains("lang_code"))
    return;
  currentLanguage_ = code;
  pushToAnalytics("lang_code", toStd(code));
}

void LocaleModel::afterMerge(bool currentLanguage) {
  if (!currentLanguage) return;
  service<WindowManager>().setTitle(appName());
  // The tray menu rebuilds its texts on this notification.
  Q_EMIT changed();
}

void LocaleModel::loadShippedTable(const QString& code) {
  std::optional<TranslationTable> shipped = readShippedTable(code);
  if (!shipped) return;
  // Entries already present came from a delivery and win.
  const TranslationTable& present = tables_[code];
  // With a=1, b=2 shipped and b=9 present, the result is a=1, b=9. This lets a shipped table load
  // after a delivery without undoing it.
  for (auto it = present.begin(); it != present.end(); ++it) shipped->insert(it.key(), it.value());
  tables_[code] = std::move(*shipped);
  afterMerge(code == currentLanguage_);
}

void LocaleModel::applyDownloadedTable(const QString& code, const TranslationTable& delivered) {
  // Keeps the delivery by itself as well, apart from the merged table.
  downloaded_[code] = delivered;
  // Starts from the merged table, so a key that this delivery lacks keeps its earlier text.
  TranslationTable merged = tables_.value(code);
  for (auto it = delivered.begin(); it != delivered.end(); ++it)
    merged.insert(it.key(), it.value());
  tables_[code] = std::move(merged);
  // Passes true whatever the code is, so a delivery for another language also refreshes the title
  // and notifies.
  afterMerge(true);
}

// Tries the table of the language, then the default text, then the key itself. The default text is
// returned as it is, while the table text and the key have their placeholders filled.
QString LocaleModel::translate(const QString& key, const Lookup& lookup) const {
  const QString language = lookup.language.value_or(currentLanguage_);
  const TranslationTables& tables = lookup.table ? *lookup.table : tables_;
  auto table = tables.constFind(language);
  if (table != tables.constEnd()) {
    auto text = table->constFind(key);
    if (text != table->constEnd()) return fillPlaceholders(*text, lookup.params);
  }
  if (lookup.defaultText) return *lookup.defaultText;
  return fillPlaceholders(key, lookup.params);
}

// Searches the current language's table and ignores lookup.language. If no key is found, the
// default text or else the last key is returned unfilled; an empty list gives an empty string.
QString LocaleModel::translateFirst(const QStringList& keys, const Lookup& lookup) const {
  const TranslationTables& tables = lookup.table ? *lookup.table : tables_;
  auto table = tables.constFind(currentLanguage_);
  if (table != tables.constEnd()) {
    for (const QString& key : keys) {
      if (!table->contains(key)) continue;
      Lookup inCurrent = lookup;
      // Overrides a language set by the caller, so translate reads the same table in which the key
      // was just found.
      inCurrent.language = currentLanguage_;
      return translate(key, inCurrent);
    }
  }
  if (lookup.defaultText) return *lookup.defaultText;
  return keys.isEmpty() ? QString() : keys.last();
}

QString LocaleModel::text(const QString& key, const QVariantMap& params) const {
  Lookup lookup;
  for (auto it = params.begin(); it != params.end(); ++it)
    lookup.params.insert(it.key(), it.value().toString());
  return translate(key, lookup);
}

// The default text set here is used when the table holds none of appNameKeys_.
QString LocaleModel::appName() const {
  Lookup lookup;
  if (currentLanguage_ == QLatin1String("en"))
    lookup.defaultText = QStringLiteral("Plenvik");
  else if (currentLanguage_ == QLatin1String("zh_hans"))
    lookup.defaultText = kChineseAppName;
  else
    lookup.defaultText = translate(QStringLiteral("app_name"));
  return translateFirst(appNameKeys_, lookup);
}

// The preference holds "manual_detected" or "manual_auto". "us_cn" gives manual "us", detected
// "cn" and automatic off; "us_auto" gives "us" for both with automatic on. With nothing stored
// both are empty and automatic is on.
void LocaleModel::loadCountry() {
  if (countryLoaded_) return;
  countryLoaded_ = true;
  const std::optional<QString> stored = storedText(pref::kCountryCode);
  const QStringList parts = stored ? stored->split(QLatin1Char('_')) : QStringList();
  manualCountry_ = parts.value(0);
  automaticCountry_ = !stored || parts.contains(QStringLiteral("auto"));
  if (parts.size() < 2)
    detectedCountry_.clear();
  else
    detectedCountry_ = parts[1] == QLatin1String("auto") ? manualCountry_ : parts[1];
}

QString LocaleModel::manualCountry() {
  loadCountry();
  return manualCountry_;
}
QString LocaleModel::detectedCountry() {
  loadCountry();
  return detectedCountry_;
}
bool LocaleModel::automaticCountry() {
  loadCountry();
  return automaticCountry_;
}
void LocaleModel::setAutomaticCountry(bool automatic) {
  // Loading must come first, or a later first load would overwrite the new flag. The flag is not
  // stored here; saveCountryCode writes it.
  loadCountry();
  automaticCountry_ = automatic;
}

// In automatic mode "auto" takes the place of the detected code, and loadCountry then reads the
// manual code for both.
void LocaleModel::saveCountryCode() {
  loadCountry();
  storeText(pref::kCountryCode,
            manualCountry_ + QLatin1Char('_') +
                (automaticCountry_ ? QStringLiteral("auto") : detectedCountry_));
}

void LocaleModel::setCountry(const QString& code) {
  loadCountry();
  if (code == detectedCountry_) return;
  // Assigned before either branch, because in manual mode saveCountryCode writes this field. In
  // automatic mode the manual country follows the detected one, and setManualCountry does the
  // saving and notifying.
  detectedCountry_ = code;
  if (automaticCountry_)
    setManualCountry(code);
  else
    saveCountryCode();
  pushToAnalytics("country", toStd(code));
}

void LocaleModel::setManualCountry(const QString& code) {
  loadCountry();
  // An unchanged code ends here, without a save, an analytics update or a notification.
  if (code == manualCountry_) return;
  manualCountry_ = code;
  saveCountryCode();
  pushToAnalytics("country_manual", toStd(code));
  if (auto api = ServiceLocator::instance().find<ApiClient>())
    api->markFetched(QStringLiteral("node_list"), std::nullopt, true);
  of().notifyListeners();
}

}  // namespace app
