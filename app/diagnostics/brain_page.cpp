/*
 * Backs a diagnostics page that lists application, device and network facts, probes hosts, fetches
 * host lists from needle pages and moves the application to another host and brand. The getters
 * build their rows afresh from the shared services, so a redraw needs no more than the changed
 * signal. Actions start guarded coroutines, and code that touches the page after an await goes
 * through a QPointer, since the page may be gone by then. An entered host passes from
 * applyBrainChange through a probe to reloadAfterBrainChange, which puts the former brand and host
 * back when the reload fails.
 */
#include "brain_page.h"

#include "diagnostics_logging.h"

#include "app/account/account_validators.h"
#include "app/backend/host_choice.h"
#include "app/backend/host_state.h"
#include "app/backend/needle_pages.h"
#include "app/backend/signing.h"
#include "app/connection/connection_service.h"
#include "app/connection/network_facts.h"
#include "app/core/app_config.h"
#include "app/core/core_settings.h"
#include "app/core/errors.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/host_refresh.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/snack_bar.h"
#include "app/shell/theme.h"

#include <QUrl>

namespace app {

namespace {

QString textOr(const QString& key, const QString& fallback) {
  return service<LocaleModel>().translate(key, TranslationLookup{.defaultText = fallback});
}
QString trKey(const QString& key) { return service<LocaleModel>().translate(key); }

std::shared_ptr<TunnelConnectionService> tunnel() { return TunnelConnectionService::instance(); }
std::shared_ptr<PreferenceStore> prefs() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

QVariantMap row(const QString& label, const QString& value) {
  return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}
QVariantMap section(const QString& key, const QString& fallback, const QVariantList& rows,
                    const QString& empty = {}) {
  return {{QStringLiteral("title"), textOr(key, fallback)},
          {QStringLiteral("rows"), rows},
          {QStringLiteral("empty"), empty}};
}

const char* tagDisplayName(const QString& key) {
  if (key == QLatin1String("ds1")) return "DRM ID";
  if (key == QLatin1String("ds2")) return "OAID";
  if (key == QLatin1String("ds3")) return "App Set ID";
  if (key == QLatin1String("ds4")) return "HW Signature";
  return nullptr;
}

bool isPendingProbe() {
  for (const auto& [host, record] : service<AppConfigService>().probeResults)
    if (record.status == 0) return true;
  return false;
}

// A host the switch may take: an https address with a host, or one of the listed hubs.
bool isAcceptableBrainHost(const QString& host) {
  QStringList listed = service<AppConfigService>().knownHubHosts() + builtInHubHosts();
  listed += channelHubHosts(service<AppConfigService>().channel());
  // A listed hub matches as an exact string before the address checks, so it is accepted whatever
  // its form.
  if (listed.contains(host)) return true;
  const QUrl url(host, QUrl::StrictMode);
  // An unlisted host may carry a scheme, a host name and a port but nothing after them: one
  // trailing slash already makes the path non-empty and is refused.
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
}

AppDialogOptions errorWithTitle(const QString& title, const QString& message = {}) {
  AppDialogOptions o;
  o.topWidget = kErrorImageUrl;
  o.title = title;
  o.titleColour = QColor::fromRgba(kErrorRed);
  if (!message.isEmpty()) o.message = message;
  return o;
}

}  // namespace

QString sourceText(const QString& source, const std::optional<QDateTime>& time) {
  if (source.isEmpty() && !time) return {};
  if (!time) return source;
  // The age is cut down to whole units of the largest one that fits: 59 seconds gives 59s, 5400
  // seconds gives 1h and 90000 seconds gives 1d.
  const qint64 seconds = time->secsTo(clock().now());
  QString age;
  if (seconds < 60)
    age = QString::number(seconds) + QLatin1Char('s');
  else if (seconds < 3600)
    age = QString::number(seconds / 60) + QLatin1Char('m');
  else if (seconds < 86400)
    age = QString::number(seconds / 3600) + QLatin1Char('h');
  else
    age = QString::number(seconds / 86400) + QLatin1Char('d');
  return source + QStringLiteral(" · ") +
         time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
         QStringLiteral(" (") + age + QStringLiteral(" ago)");
}

QString ipInfoState(TunnelConnectionService& service) {
  const NetworkFacts& facts = service.facts();
  // The order decides the answer: a recorded network event wins even over a recent address, a
  // missing address time comes next, and staleness is asked about only once an address time
  // exists.
  if (facts.networkEventAt()) return QStringLiteral("dirty");
  if (!facts.ipAt()) return QStringLiteral("unresolved");
  if (facts.isIpStale()) return QStringLiteral("stale");
  return QStringLiteral("fresh");
}

BrainPageState::BrainPageState(QObject* parent)
    : ScreenState(parent),
      hostField_(service<HostState>().chosenHost),
      brandField_(service<AppConfigService>().brand()) {}

// The hook set in init() reads probeTimer_, so disposal has to happen while this class's members
// still exist; in the base destructor they would already be gone.
BrainPageState::~BrainPageState() { dispose(); }

void BrainPageState::init() {
  onDispose([this] {
    if (probeTimer_) probeTimer_->stop();
  });
  if (auto service = tunnel()) {
    QPointer<BrainPageState> self(this);
    // The lambda captures nothing and takes its data as parameters: parameters are copied into the
    // coroutine frame, while captures would vanish with the closure when init() returns during the
    // await.
    auto version = [](QPointer<BrainPageState> self,
                      std::shared_ptr<TunnelConnectionService> service) -> QCoro::Task<> {
      const std::optional<QString> v = co_await service->getTunnelVersion();
      if (!self) co_return;
      self->tunnelVersion_ = v;
      self->versionDone_ = true;
      self->rebuild();
    };
    runGuarded(version(self, service));
  }
  startProbeRefresh();
  runGuarded(refreshIspForDiagnostics());
}

// The refresh timer stops itself when no probe is pending, so this is also where it is started
// again; code that begins a probe has to call rebuild() afterwards to get live rows.
void BrainPageState::rebuild() {
  if (!isMounted()) return;
  if ((!probeTimer_ || !probeTimer_->isActive()) && isPendingProbe()) startProbeRefresh();
  Q_EMIT changed();
}

void BrainPageState::startProbeRefresh() {
  if (probeTimer_) probeTimer_->stop();
  QPointer<BrainPageState> self(this);
  probeTimer_ = repeating(kProbeRefresh, this, [self] {
    if (!self) return;
    // The tick that finds no pending probe stops the timer and still emits, so the final status
    // and duration reach the view.
    if (!isPendingProbe() && self->probeTimer_) self->probeTimer_->stop();
    if (self->isMounted()) Q_EMIT self->changed();
  });
}

bool BrainPageState::probeRefreshActive() const { return probeTimer_ && probeTimer_->isActive(); }

QString BrainPageState::fingerprint() const {
  auto service = tunnel();
  if (!service) return {};
  const NetworkFacts& f = service->facts();
  return QStringList{f.publicIp(), f.ispKeyword(),
                     f.ipAt() ? f.ipAt()->toString(Qt::ISODateWithMs) : QString(),
                     ipInfoState(*service)}
      .join(QLatin1Char('|'));
}

QCoro::Task<> BrainPageState::refreshIspForDiagnostics() {
  auto service = tunnel();
  if (!service) co_return;
  QPointer<BrainPageState> self(this);
  // Comparing before and after spares a rebuild when the joined facts stayed the same. They
  // include the address time and state, so stale turning to fresh counts as a change even with the
  // same address.
  const QString before = fingerprint();
  co_await service->facts().refreshIsp(Milliseconds(5000));
  if (self && self->isMounted() && self->fingerprint() != before) self->rebuild();
}

QVariantList BrainPageState::sections() const {
  AppConfigService& config = service<AppConfigService>();
  RemoteConfig& remote = service<RemoteConfig>();
  QVariantList out;

  QVariantList app;
  app << row(QStringLiteral("Core"),
             versionDone_ && tunnelVersion_ ? *tunnelVersion_ : QStringLiteral("N/A"));
  app << row(QStringLiteral("Bundle ID"), remote.bundleId());
  app << row(QStringLiteral("Build Number"), remote.build());
  app << row(QStringLiteral("Default App"), QStringLiteral("plenvik"));
  app << row(QStringLiteral("App"), config.brand());
  app << row(QStringLiteral("Channel"), config.channel());
  app << row(QStringLiteral("Source"), config.source());
  out << section(QStringLiteral("brain_app_info_header"), QStringLiteral("App"), app);

  QVariantList device;
  device << row(QStringLiteral("Device"), config.deviceId);
  device << row(QStringLiteral("Native Device UUID"), config.systemGuid);
  if (!config.systemGuid.isEmpty())
    device << row(QStringLiteral("Native Device UUID md5"), md5Hex(config.systemGuid));
  const auto digests = buildTagDigests();
  for (const auto& [key, value] : buildTagSlots()) {
    if (value.isEmpty()) continue;
    // With a name, the key ds2 gives the rows OAID and OAID md5 (ds2); a key without one, say ds9,
    // gives ds9 and ds9 md5 (ds9). Slots without a value were skipped above.
    const char* name = tagDisplayName(key);
    const QString label = name ? QString::fromLatin1(name) : key;
    device << row(label, value);
    device << row(label + QStringLiteral(" md5 (") + key + QLatin1Char(')'),
                  QString::fromStdString(digests.value(key.toStdString(), std::string())));
  }
  out << section(QStringLiteral("brain_device_identity_header"), QStringLiteral("Device Identity"),
                 device);

  QVariantList network;
  if (auto service = tunnel()) {
    const NetworkFacts& f = service->facts();
    network << row(QStringLiteral("Network Type"), f.lastNetworkTypeKey());
    network << row(QStringLiteral("IP"), f.publicIp());
    network << row(QStringLiteral("IP Source"), sourceText(f.ipSource(), f.ipAt()));
    network << row(QStringLiteral("IP Refresh"), ipInfoState(*service));
    network << row(QStringLiteral("ISP"), f.isp());
    network << row(QStringLiteral("ISP Keyword"), f.ispKeyword());
    network << row(QStringLiteral("ISP Source"), sourceText(f.ispSource(), f.ispAt()));
    // The local variable service hides the function template of that name, so the call has to be
    // qualified.
    network << row(QStringLiteral("Detected Country"),
                   app::service<LocaleModel>().detectedCountry());
    network << row(QStringLiteral("Country Source"),
                   sourceText(f.countrySource(), f.countryTime()));
  }
  out << section(QStringLiteral("brain_network_header"), QStringLiteral("Network"), network);

  QVariantList clipboard;
  for (auto it = config.launchParameters.cbegin(); it != config.launchParameters.cend(); ++it)
    clipboard << row(it.key(), it.value());
  out << section(QStringLiteral("clipboard_data"), QStringLiteral("Clipboard Data"), clipboard,
                 textOr(QStringLiteral("clipboard_data_empty"), QStringLiteral("-- No Data --")));

  QVariantList info;
  for (auto it = config.deviceData.cbegin(); it != config.deviceData.cend(); ++it)
    info << row(it.key(), it.value().toString());
  out << section(QStringLiteral("app_device_info"), QStringLiteral("Device Info Plugin"), info);
  return out;
}

bool BrainPageState::rowBusy(const QString& text) const {
  // This set holds the needle pages fetched from a row; a fetch from the text field sets
  // needleBusy_ instead and marks no row. Any other text is busy only while its probe record has
  // status 0, so a host without a record is idle.
  if (needlesInProgress_.contains(text)) return true;
  for (const auto& [host, record] : service<AppConfigService>().probeResults)
    if (host == text) return record.status == 0;
  return false;
}

QVariantList BrainPageState::probeRows() const {
  QVariantList out;
  for (const auto& [host, record] : service<AppConfigService>().probeResults) {
    QString when = record.start.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (record.status != 0)
      when += QLatin1Char(' ') + QString::number(record.duration) + QStringLiteral("ms");
    out << QVariantMap{{QStringLiteral("host"), host},
                       {QStringLiteral("when"), when},
                       {QStringLiteral("status"), record.status}};
  }
  return out;
}

QVariantList BrainPageState::hostRows(const QStringList& texts, bool needles) const {
  QVariantList out;
  for (const QString& t : texts)
    out << QVariantMap{{QStringLiteral("text"), t},
                       {QStringLiteral("busy"), rowBusy(t)},
                       {QStringLiteral("needle"), needles}};
  return out;
}

QVariantList BrainPageState::hostLists() const {
  AppConfigService& config = service<AppConfigService>();
  QVariantList out;
  // An empty key leaves the title blank. The channel lists below use this to give one entry the
  // heading without rows and the next the hosts with the channel name.
  auto list = [&](const QString& key, const QString& fallback, const QStringList& texts,
                  bool needles, const QString& channel = {}) {
    out << QVariantMap{{QStringLiteral("title"), key.isEmpty() ? QString() : textOr(key, fallback)},
                       {QStringLiteral("channel"), channel},
                       {QStringLiteral("rows"), hostRows(texts, needles)}};
  };
  list(QStringLiteral("domain_list"), QStringLiteral("Domain List"), config.knownHubHosts(), false);
  list(QStringLiteral("needle_list"), QStringLiteral("Needle List"), config.needleUrls(), true);
  const QString channel = config.channel();
  const QStringList channelHosts = channelHubHosts(channel);
  if (!channelHosts.isEmpty()) {
    list(QStringLiteral("domain_list_channel_default"),
         QStringLiteral("Channel Default Domain List"), {}, false);
    list({}, {}, channelHosts, false, channel);
  }
  list(QStringLiteral("domain_list_default"), QStringLiteral("Default Domain List"),
       builtInHubHosts(), false);
  list(QStringLiteral("needle_list_default"), QStringLiteral("Default Needle List"),
       builtInNeedlePages(), true);
  return out;
}

QString BrainPageState::channelText() const {
  const QString channel = service<AppConfigService>().channel();
  // Uses the same test as hostLists(), so the channel line appears exactly when the channel's own
  // hosts are listed.
  if (channelHubHosts(channel).isEmpty()) return {};
  return service<LocaleModel>().translate(
      QStringLiteral("app_channel"),
      TranslationLookup{.params = {{QStringLiteral("channel"), channel}},
                        .defaultText = QStringLiteral("Channel ==> ") + channel});
}

QString BrainPageState::hostHint() const {
  return service<AppConfigService>().knownHubHosts().value(0);
}

void BrainPageState::setHostField(const QString& v) {
  // Stopping on an equal value keeps a two-way bound text field from echoing the signal back; the
  // two setters below do the same.
  if (v == hostField_) return;
  hostField_ = v;
  Q_EMIT fieldsChanged();
}
void BrainPageState::setBrandField(const QString& v) {
  if (v == brandField_) return;
  brandField_ = v;
  Q_EMIT fieldsChanged();
}
void BrainPageState::setNeedleField(const QString& v) {
  if (v == needleField_) return;
  needleField_ = v;
  Q_EMIT fieldsChanged();
}

void BrainPageState::copy(const QString& text) { runGuarded(copyToClipboard(this, text, text)); }

void BrainPageState::openRow(const QString& text) {
  LinkOptions options;
  options.context = this;
  runGuarded([](QString link, LinkOptions options) -> QCoro::Task<> {
    co_await linkService().openLink(link, options);
  }(text, options));
}

void BrainPageState::probeHost(const QString& host) {
  QPointer<BrainPageState> self(this);
  auto run = [](QPointer<BrainPageState> self, QString host) -> QCoro::Task<> {
    std::optional<ProbeAnswer> answer = co_await probeDomain(host, {});
    if (!self || !self->isMounted()) co_return;
    self->rebuild();
    if (answer && answer->hasError()) {
      const Json& error = answer->map["error"];
      // get<std::string>() throws on any other JSON type, so an error without a text message opens
      // no dialog.
      if (error.contains("message") && error["message"].is_string())
        openAppDialog(
            errorWithTitle(host, QString::fromStdString(error["message"].get<std::string>())));
    }
  };
  runGuarded(run(self, host));
  // Redraws after the start so that a record the probe has already set to pending shows at once
  // and the refresh timer runs again.
  rebuild();
}

void BrainPageState::fetchNeedle(const QString& url) {
  runGuarded(fetchNeedleDomains(url.isEmpty() ? std::nullopt : std::optional<QString>(url)));
}

QCoro::Task<> BrainPageState::fetchNeedleDomains(std::optional<QString> given) {
  // A running fetch from the field blocks every further fetch, while fetches from rows set only
  // their own entry and may run side by side.
  if (needleBusy_) co_return;
  QPointer<BrainPageState> self(this);
  const QString url = given ? *given : needleField_.trimmed();
  if (!given) {
    needleBusy_ = true;
  } else {
    needlesInProgress_.insert(url);
  }
  rebuild();
  // Undoes the marker set above, the flag for the field or the set entry for a row. The QPointer
  // and the copied address keep it usable after the await even if the page has closed.
  auto endProgress = [self, given, url] {
    if (!self) return;
    if (!given)
      self->needleBusy_ = false;
    else
      self->needlesInProgress_.remove(url);
    self->rebuild();
  };
  if (url.isEmpty()) {
    endProgress();
    if (self && self->isMounted())
      openAppDialog(errorWithTitle(
          textOr(QStringLiteral("needle_url_invalid_title"), QStringLiteral("Needle Test Failed")),
          textOr(QStringLiteral("needle_url_invalid_msg"), QStringLiteral("Url is required"))));
    co_return;
  }
  const QStringList hosts = co_await fetchNeedleHosts(url);
  if (self && self->isMounted()) {
    AppDialogOptions o;
    o.topWidget = kSuccessIconUrl;
    o.title = url;
    o.extraWidget = QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Diagnostics/NeedleHostsView.qml"));
    o.extraWidgetProperties.insert(QStringLiteral("hosts"), hosts);
    openAppDialog(o);
  }
  endProgress();
}

void BrainPageState::changeBrain() { runGuarded(applyBrainChange()); }

void BrainPageState::showBrainChangeFailed(const QString& message, const QStringList& lines) {
  if (!isMounted()) return;
  AppDialogOptions o = errorWithTitle(trKey(QStringLiteral("brain_change_failed_title")));
  // With lines, the first becomes the main message and the rest the extra ones. Otherwise the
  // message serves as translation key and as its own fallback, so a key such as brain_url_invalid
  // and a plain error text both work.
  if (lines.isEmpty()) {
    o.message =
        service<LocaleModel>().translate(message, TranslationLookup{.defaultText = message});
  } else {
    o.message = lines.value(0);
    o.extraMessages = lines.mid(1);
  }
  openAppDialog(o);
}

QCoro::Task<> BrainPageState::applyBrainChange() {
  // One change at a time: busy_ stays set through the confirmation, the probe and the reload, and
  // end() clears it on the way out.
  if (busy_) co_return;
  QPointer<BrainPageState> self(this);
  busy_ = true;
  rebuild();
  auto end = [self] {
    if (!self) return;
    self->busy_ = false;
    self->rebuild();
  };
  const QString host = hostField_.trimmed();
  if (hasInvalidCharacters(brandField_)) {
    end();
    if (self && self->isMounted())
      openAppDialog(errorWithTitle(trKey(QStringLiteral("brain_app_invalid")),
                                   trKey(QStringLiteral("invalid_character"))));
    co_return;
  }
  // Both are read before anything changes, because the reload needs them to go back. The stored
  // host is kept apart from the one in force since there may be none stored.
  const QString previousHost = service<HostState>().chosenHost;
  const std::optional<QString> previousPref = storedHost();
  if (!host.isEmpty()) {
    if (!isAcceptableBrainHost(host)) {
      end();
      showBrainChangeFailed(QStringLiteral("brain_url_invalid"));
      co_return;
    }
    // The host is taken only once the person confirmed it by its name.
    ConfirmListOptions confirm;
    confirm.title = trKey(QStringLiteral("brain_change_confirm_title"));
    confirm.items << ConfirmTextItem{host, 16, true, true, Qt::black};
    confirm.showCancel = true;
    const QVariant answer = co_await showConfirmList(confirm);
    if (!self) co_return;
    // Only a boolean true confirms; a dialog that closes with no value or with another type counts
    // as a refusal.
    if (!(answer.typeId() == QMetaType::Bool && answer.toBool())) {
      end();
      co_return;
    }
    bool reached = false;
    const std::optional<ProbeAnswer> answered = co_await probeDomain(host, {});
    // An answer alone is not enough: without the mark the host counts as not reached and nothing
    // is stored.
    if (answered && answered->hasMark()) {
      reached = true;
      if (service<HostState>().chosenHost != host) {
        chooseDomain(host);
        if (auto p = prefs()) co_await p->set(pref::kHost, host);
      }
      service<HostState>().domainsResolved = true;
      updateTestHubFlag();
      if (!service<HostState>().isKnownHub) {
        // The hub and needle lists are refreshed while the entered host stays the API host,
        // unless the switch was undone by a failed reload meanwhile.
        auto inForce = std::make_shared<bool>(true);
        switchInForce_ = inForce;
        ResolvedCallback keepEntered = [host, inForce]() -> QCoro::Task<> {
          // The refresh may call back after a failed reload has restored the former host. The
          // callback owns a share of the flag, so it can read it even if the page is gone, and the
          // abandoned host is not chosen again.
          if (!*inForce) co_return;
          chooseDomain(host);
          updateTestHubFlag();
          co_return;
        };
        runGuarded([](ResolvedCallback cb) -> QCoro::Task<> {
          co_await resolveDomains(cb, {}, true);
        }(keepEntered));
      }
    }
    if (!self) co_return;
    if (!reached) {
      end();
      if (answered && answered->hasError()) {
        const ErrorMap error = answered->error();
        if (const auto message = error.text("message")) showBrainChangeFailed(*message);
      }
      co_return;
    }
    co_await reloadAfterBrainChange(previousHost, previousPref);
    end();
    co_return;
  }
  // An empty host: back to the automatic choice.
  service<HostState>().domainsResolved = false;
  // Tells whether a host was found and taken; without that the reload is skipped. Shared ownership
  // keeps it valid for a callback that runs late.
  auto claimed = std::make_shared<bool>(false);
  ResolvedCallback onClaim = [self, claimed]() -> QCoro::Task<> {
    // A claim that arrives after the page has closed or the change has ended is ignored.
    if (!self || !self->busy_) co_return;
    *claimed = true;
    self->setHostField(service<HostState>().chosenHost);
    if (auto p = prefs()) co_await p->remove(pref::kHost.key);
  };
  FailuresCallback onFailures = [self](std::vector<ProbeAnswer> failures) {
    if (!self) return;
    QStringList lines;
    for (const ProbeAnswer& f : failures) lines << f.error().text("message").value_or(QString());
    self->showBrainChangeFailed(QString(), lines);
  };
  // The exception is held back so that end() can clear busy_ first, then rethrown for the guarded
  // zone to handle.
  std::exception_ptr failure;
  try {
    co_await resolveDomains(onClaim, onFailures);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && *claimed && self)
    co_await self->reloadAfterBrainChange(previousHost, previousPref);
  end();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> BrainPageState::reloadAfterBrainChange(QString previousHost,
                                                     std::optional<QString> previousPref) {
  QPointer<BrainPageState> self(this);
  const std::shared_ptr<AppConfigService> config = heldService<AppConfigService>();
  const QString oldBrand = config->brand();
  std::exception_ptr failure;
  try {
    QString brand = brandField_.trimmed();
    // An empty brand falls back to the built-in word, which is written back so that the field
    // shows what is applied.
    if (brand.isEmpty()) {
      brand = QStringLiteral("plenvik");
      setBrandField(brand);
    }
    if (brand != config->brand()) {
      config->setBrand(brand);
      applyBrandTheme(brand);
    }
    if (auto service = tunnel()) runGuarded(service->disconnect());
    HostReloadOptions options;
    options.brandBefore = oldBrand;
    options.resetTips = true;
    // A failure has to arrive here as an exception, since the rollback below runs only after the
    // catch.
    options.raiseConfigFailure = true;
    co_await reloadHostDependents(options);
    // Going home may remove this page, so the code from here to the success dialog uses the router
    // and services and no page member.
    const std::shared_ptr<AppRouter> router = heldService<AppRouter>();
    if (router->rootContext()) {
      router->goNamed(QStringLiteral("home"));
      router->closeAllDialogs();
    }
    // Waits for a root context, at least one half second and at most 60 times 500 ms, which is 30
    // seconds. The success dialog comes after closeAllDialogs() so that it is not closed with the
    // others.
    for (int i = 0; i < 60; ++i) {
      co_await sleepFor(Milliseconds(500));
      if (router->rootContext()) break;
    }
    if (router->rootContext()) {
      AppDialogOptions o;
      o.topWidget = kSuccessIconUrl;
      o.title = trKey(QStringLiteral("brain_change_success_title"));
      o.message = trKey(QStringLiteral("brain_change_success_msg"));
      openAppDialog(o);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The rollback stands outside the catch block because co_await is not allowed inside a handler.
  if (!failure) co_return;
  // Cleared before the host is restored, so a late callback of the hub refresh cannot choose the
  // entered host again.
  if (switchInForce_) *switchInForce_ = false;
  // What was there before comes back: the brand word with its theme, and the host.
  if (config->brand() != oldBrand) {
    config->setBrand(oldBrand);
    applyBrandTheme(oldBrand);
  }
  if (!previousHost.isEmpty() && service<HostState>().chosenHost != previousHost) {
    chooseDomain(previousHost);
    updateTestHubFlag();
  }
  // Without an earlier stored host the key is removed rather than written empty, so the store goes
  // back to holding no choice.
  if (auto p = prefs()) {
    if (previousPref)
      co_await p->set(pref::kHost, *previousPref);
    else
      co_await p->remove(pref::kHost.key);
  }
  const QString text = errorText(failure);
  qCInfo(lcDiagnostics).noquote() << QStringLiteral("brain change failed: ") + text;
  if (self) self->showBrainChangeFailed(text);
}

}  // namespace app
