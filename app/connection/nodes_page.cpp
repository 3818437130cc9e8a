/*
 * Supplies the nodes page with its tabs, notice and country button, computed from the user,
 * locale, remote configuration and node state whenever QML reads them. The sources' change signals
 * are passed on as the page's own changed(), which makes QML read again. On opening, the page
 * refreshes the configuration, then loads the nodes, then asks for the tour. The dialogs and loads
 * are coroutines that can outlive the page, so they hold it through a QPointer and test that after
 * waiting.
 */
#include "nodes_page.h"

#include "connection_service.h"
#include "country_page.h"
#include "network_facts.h"
#include "node_choice.h"
#include "node_state_service.h"

#include "app/backend/api_client.h"
#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/icons.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"

#include <QPointer>
#include <QSet>

namespace app {

bool countryButtonHidden(const std::optional<QString>& hiddenSetting, const QString& chosenCountry,
                         bool admin) {
  if (admin) return false;
  // An unset or empty setting splits into one empty string, not into an empty list. For example
  // "de|fr" becomes DE and FR, so the chosen country "fr" hides the button and "it" does not.
  const QStringList codes = hiddenSetting.value_or(QString()).toUpper().split(QLatin1Char('|'));
  const QSet<QString> hidden(codes.begin(), codes.end());
  // The test for an empty country is needed because the set may hold the empty string; without it,
  // a user with no chosen country would lose the button under an empty setting.
  return hidden.contains(QStringLiteral("ALL")) ||
         (!chosenCountry.isEmpty() && hidden.contains(chosenCountry.toUpper()));
}

QString countryLocationText(const QString& message, const QString& countryName) {
  // Splitting before escaping keeps the bold tags out of the escaping. "In {{country}} now" gives
  // the pieces "In " and " now" with the name set between them; a message without the placeholder
  // stays one piece and shows no name.
  const QStringList pieces = message.split(QStringLiteral("{{country}}"));
  const QString name = QStringLiteral("<b>") + countryName.toHtmlEscaped() + QStringLiteral("</b>");
  QString out;
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += name;
    out += pieces[i].toHtmlEscaped();
  }
  return out;
}

NodesPageState::NodesPageState(QObject* parent) : ScreenState(parent) {}
NodesPageState::~NodesPageState() { dispose(); }

// Signals are connected before the loads start, so that a change during loading reaches the page.
void NodesPageState::init() {
  connect(&nodeState(), &NodeState::changed, this, &NodesPageState::changed);
  connect(&userModel(), &UserModel::changed, this, &NodesPageState::changed);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &NodesPageState::changed);
  // The configuration (when older than 60 s), then the node list.
  if (ConnectionNodeState* ns = pageNodeState()) {
    // The page may be destroyed during either wait, hence the QPointer; ns is held as a plain
    // pointer.
    QPointer<NodesPageState> self(this);
    auto load = [self, ns]() -> QCoro::Task<> {
      RefreshOptions options;
      options.maxAge = Milliseconds(60000);
      co_await BackendRemoteConfig::refresh(options);
      // A page that was closed during the refresh starts no node load.
      if (!self || !self->isMounted()) co_return;
      LoadNodesOptions nodeOptions;
      // The task starts running when it is called and is awaited further down. This gap lets the
      // page announce the running fetch first; awaiting at once would leave the progress display
      // without a signal at the start.
      QCoro::Task<> loading = ns->loadNodes(nodeOptions);
      // The load has begun: a fetch has set its in-flight mark by now.
      Q_EMIT self->changed();
      co_await std::move(loading);
      if (!self) co_return;
      // Announces the end of the fetch, as loading() reads a mark that sends no signal to this
      // page itself.
      Q_EMIT self->changed();
      // The page's feature tour, once its nodes are there and while it is still open.
      if (auto tours = ServiceLocator::instance().find<FeatureTourService>())
        if (self->isMounted()) tours->requestTour(QStringLiteral("nodes"));
    };
    runGuarded(load);
  }
  // The ISP, which the probes of the region test send, without waiting.
  if (auto service = TunnelConnectionService::instance()) runGuarded(service->facts().refreshIsp());
}

bool NodesPageState::loading() const {
  // Without an API client the page counts as not loading.
  auto api = ServiceLocator::instance().find<ApiClient>();
  return api && api->inFlight.value(QStringLiteral("node_list"), false);
}

bool NodesPageState::countryButtonVisible() const {
  return !countryButtonHidden(service<RemoteConfig>().value(QStringLiteral("country_icon_hidden")),
                              service<LocaleModel>().manualCountry(),
                              userModel().hasRole(QStringLiteral("admin")));
}

QString NodesPageState::countryIcon() const {
  const std::optional<MenuIcon> icon =
      menuIconFor(QStringLiteral("country"), AppTheme::current().isTivaraFamily());
  return icon ? icon->glyph : QString();
}

QString NodesPageState::noticeText() const {
  return service<RemoteConfig>().value(QStringLiteral("nodes_notice_bar"), QString());
}

void NodesPageState::openNotice() {
  LinkOptions options;
  // The options are filled here and copied into the coroutine together with the link, so the
  // coroutine itself does not touch the page.
  options.context = this;
  options.analyticsEventType = QStringLiteral("launch_url_nodes_notice_bar");
  const QString link =
      service<RemoteConfig>().value(QStringLiteral("nodes_notice_bar_link"), QString());
  runGuarded(
      [link, options]() -> QCoro::Task<> { co_await linkService().openLink(link, options); });
}

void NodesPageState::showCountryDialog() { runGuarded(countryLocationDialog()); }

QCoro::Task<> NodesPageState::countryLocationDialog() {
  LocaleModel& locale = service<LocaleModel>();
  ConfirmListOptions o;
  o.title = locale.translate(QStringLiteral("country_title"));
  o.confirmLabel = locale.translate(QStringLiteral("country_settings"));
  o.showCancel = true;
  // With no country chosen, a message of its own is tried first and the general one is the
  // fallback.
  const QString emptyKey =
      QStringLiteral("country_location_") + QStringLiteral("empty_") + QStringLiteral("msg");
  const QString message =
      locale.manualCountry().isEmpty()
          ? locale.translateFirst({emptyKey, QStringLiteral("country_location_msg")})
          : locale.translate(QStringLiteral("country_location_msg"));
  ConfirmTextItem item;
  item.text = countryLocationText(message, countryDisplayName());
  // The item is shown as styled text, which is why countryLocationText must escape the message and
  // the name.
  item.rich = true;
  o.items << item;
  QPointer<NodesPageState> self(this);
  const QVariant result = co_await showConfirmList(o);
  // Only a boolean true counts as confirmation; an invalid result or one of another type ends
  // here.
  if (!(result.typeId() == QMetaType::Bool && result.toBool())) co_return;
  // The page may be gone after the dialog, so the router's root context is preferred and the page
  // is the fallback; with neither, nothing is opened.
  QObject* root = service<AppRouter>().rootContext();
  QObject* context = root ? root : static_cast<QObject*>(self.data());
  if (context) navigate(QStringLiteral("country"), context);
}

void NodesPageState::tabTapped(int index) {
  // Index 2 is the "vip" tab in the order built by tabs(), so a change of that order must be made
  // here and in initialIndex() too. popupOpen_ stops a second tap from stacking another dialog.
  if (index != 2 || popupOpen_ || !popupCanShow(PopupId::nodeDiff)) return;
  runGuarded(showRegularVsVip());
}

QCoro::Task<> NodesPageState::showRegularVsVip() {
  LocaleModel& locale = service<LocaleModel>();
  QPointer<NodesPageState> self(this);
  popupOpen_ = true;
  AppDialogOptions o;
  o.topWidget = kNoticeIconUrl;
  o.title = locale.translate(QStringLiteral("regular_vs_vip_title"));
  o.titleColour = AppTheme::current().mainColour();
  o.message = locale.translate(QStringLiteral("regular_vs_vip_body"));
  o.dismissLabel = locale.translate(QStringLiteral("popup_dismiss"));
  o.checkboxLabel = locale.translate(QStringLiteral("not_show_again"));
  o.checkboxValue = notShowAgain_;
  // The dialog can outlive the page, so its callback holds the guarded pointer instead of this.
  o.onCheckboxChanged = [self](bool value) {
    if (self) self->notShowAgain_ = value;
  };
  co_await showAppDialog(o);
  // However the dialog closed, the showing counts; a ticked box ends the showings.
  const bool ticked = self ? self->notShowAgain_ : false;
  recordPopupShown(PopupId::nodeDiff, ticked);
  if (self) self->popupOpen_ = false;
}

void NodesPageState::setRouteType(const QString& type) {
  // An unchanged type sends no signal, which spares QML a new reading of all bound properties.
  if (type == routeType_) return;
  routeType_ = type;
  Q_EMIT changed();
}

int NodesPageState::initialIndex() const {
  if (routeType_ == QLatin1String("regular")) return 1;
  if (routeType_ == QLatin1String("vip")) return 2;
  return 0;
}

QVariantList NodesPageState::tabs() const {
  ConnectionNodeState* ns = pageNodeState();
  const bool admin = userModel().hasRole(QStringLiteral("admin"));
  // The sign-up tab needs a new user and a node of that type; for administrators a second lookup
  // with the flag set may also supply it. Without a node state it is off.
  const bool signupTab = isNewUser() && ns &&
                         (hasNodesOfType(*ns, false, QStringLiteral("free_signup")) ||
                          (admin && hasNodesOfType(*ns, true, QStringLiteral("free_signup"))));
  LocaleModel& locale = service<LocaleModel>();
  const auto tab = [](const QString& label, const QString& type) {
    return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("type"), type}};
  };
  QVariantList out;
  // The first tab holds "free_signup" or "free", and the administrators' fourth tab below holds
  // the other one, so they can reach both types. The second and third tabs keep their places in
  // either case.
  out << tab(signupTab ? locale.translateFirst(
                             {QStringLiteral("node_free_signup"), QStringLiteral("node_free")})
                       : locale.translate(QStringLiteral("node_free")),
             signupTab ? QStringLiteral("free_signup") : QStringLiteral("free"));
  out << tab(locale.translate(QStringLiteral("node_vip")), QStringLiteral("regular"));
  out << tab(locale.translate(QStringLiteral("node_svip")), QStringLiteral("vip"));
  if (admin) {
    const QStringList keys =
        signupTab ? QStringList{QStringLiteral("node_admin_free"), QStringLiteral("node_free")}
                  : QStringList{QStringLiteral("node_admin_free_signup"),
                                QStringLiteral("node_admin_free"),
                                QStringLiteral("node_free_signup"), QStringLiteral("node_free")};
    out << tab(locale.translateFirst(keys),
               signupTab ? QStringLiteral("free") : QStringLiteral("free_signup"));
  }
  return out;
}

}  // namespace app
