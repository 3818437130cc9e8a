/*
 * Shows and changes the user's country, which lives in the shared LocaleModel; the page keeps no
 * copy and reads the model whenever QML asks. A change of mode goes through applyAutomaticCountry,
 * which stores it and tells the listeners, while a picked or detected code is written as the
 * manual country. When no detected country is known, the page starts a public address lookup on
 * the node tunnel and does not wait for it.
 */
#include "country_page.h"

#include "node_tunnel.h"

#include "app/core/analytics.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"

#include <QColor>
#include <QHash>
#include <QLocale>

namespace app {

QString countryDisplayName() {
  LocaleModel& locale = service<LocaleModel>();
  // The manual country is read in automatic mode too, since setAutomatic writes the detected code
  // there.
  if (auto name = countryName(locale.manualCountry(), locale.language())) return *name;
  return locale.translate(QStringLiteral("not_applicable"));
}

void applyAutomaticCountry(bool automatic) {
  LocaleModel& locale = service<LocaleModel>();
  if (automatic == locale.automaticCountry()) return;
  locale.setAutomaticCountry(automatic);
  locale.saveCountryCode();
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->setDefaultParameters(Json{{"country_manual", nullptr}});
  mergeServerContext(Json{{"country_manual", nullptr}});
  locale.notifyListeners();
}

CountryPageState::CountryPageState(QObject* parent) : ScreenState(parent) {}
CountryPageState::~CountryPageState() { dispose(); }

void CountryPageState::init() {
  const auto c =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, &CountryPageState::changed);
  onDispose([c] { QObject::disconnect(c); });
}

bool CountryPageState::automatic() const { return service<LocaleModel>().automaticCountry(); }

QString CountryPageState::rowTitle() const {
  return service<LocaleModel>().translateFirst(
      {QStringLiteral("setting_country"), QStringLiteral("menu_country")});
}

void CountryPageState::setAutomatic(bool automatic) {
  LocaleModel& locale = service<LocaleModel>();
  if (!automatic) {
    applyAutomaticCountry(false);
    Q_EMIT changed();
    return;
  }
  // This local hides the service function template for the rest of the method, so the locale model
  // has to be fetched above it.
  const auto service = ServiceLocator::instance().find<ConnectionService>();
  if (service && service->tunnelUp()) {
    // The public address seen now is the tunnel's: the switch stays off.
    AppDialogOptions o = noticeDialog(locale.translate(QStringLiteral("country_fetch_failed")),
                                      {locale.translate(QStringLiteral("country_vpn_connected"))});
    o.titleColour = QColor::fromRgba(0xFFFFC107);
    openAppDialog(o);
    // The mode has not changed, but the signal makes QML read automatic() again, so a bound switch
    // can return to the stored value.
    Q_EMIT changed();
    return;
  }
  applyAutomaticCountry(true);
  const QString detected = locale.detectedCountry();
  if (!detected.isEmpty())
    locale.setManualCountry(detected);
  else
    runGuarded(nodeTunnel()->lookupPublicIp(std::nullopt));
  Q_EMIT changed();
}

void CountryPageState::choose(const QString& code) {
  if (code.isEmpty()) return;
  service<LocaleModel>().setManualCountry(code);
  Q_EMIT changed();
}

QVariantList CountryPageState::countries(const QString& filter) const {
  QVariantList out;
  const QString f = filter.trimmed();
  for (const Country& c : countryList(service<LocaleModel>().language())) {
    // The name matches on any part, the code only as a whole: "de" keeps code DE and names that
    // contain "de", while "d" matches no two-letter code.
    if (!f.isEmpty() && !c.name.contains(f, Qt::CaseInsensitive) &&
        c.code.compare(f, Qt::CaseInsensitive) != 0)
      continue;
    out << QVariantMap{{QStringLiteral("code"), c.code}, {QStringLiteral("name"), c.name}};
  }
  return out;
}

}  // namespace app
