/*
 * Runs the tunnel through calls to the native side: it connects and disconnects, sends the node,
 * routing mode and split rules, and tests whether the internet is reached. connect(), disconnect()
 * and the node pushes take the tunnel lock and leave the work to a "Body" coroutine that expects
 * it held; applyNode() and applyRoutingMode() take the settings lock before it. Status answers
 * flow through refreshStatus() into setTunnelUp(), and test results into setInternetState(); both
 * publish the value to analytics. Node, token and rule parameters are kept in members between the
 * calls, and preferences are read once and cached.
 */
#include "connection_service.h"

#include "app/core/core_settings.h"

#include "connection_logging.h"
#include "connection_settings.h"
#include "network_facts.h"

#include "network_facts.h"
#include "routing_modes.h"
#include "split_rules.h"

#include "app/backend/api_client.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/toolkit.h"
#include "app/core/user_state.h"
#include "app/core/vpn_channel.h"
#include "app/shell/state_providers.h"
#include "platform/config/tunnel_carrier.h"

#include <QHostAddress>
#include <QHostInfo>

namespace app {

namespace {

// With the interval below this gives a slow tunnel 30 times 500 ms, so 15 seconds plus the time of
// the calls, to reach the wanted state after the first status query.
constexpr int kExtraStatusPolls = 30;
constexpr Milliseconds kStatusPollInterval{500};

// The text of a node member; none when missing or null.
std::optional<QString> nodeText(const std::optional<Json>& node, const char* key) {
  // A missing node reads the same as a missing member, so callers can put their default behind
  // either case.
  if (!node || !node->is_object() || !node->contains(key)) return std::nullopt;
  const Json& v = (*node)[key];
  if (v.is_null()) return std::nullopt;
  return toQString(v);
}

// A limit read as an integer, else a decimal number, written back as text; else the default.
QString normalisedNumber(const std::optional<QString>& text, const QString& fallback) {
  if (!text) return fallback;
  // " 6400 " gives "6400" and "fast" gives the fallback.
  const QString t = text->trimmed();
  bool ok = false;
  const qlonglong i = t.toLongLong(&ok);
  if (ok) return QString::number(i);
  // A decimal is written back with six significant digits, so "1234.5678" becomes "1234.57".
  const double d = t.toDouble(&ok);
  if (ok) return QString::number(d);
  return fallback;
}

bool isIPv4(const QString& text) {
  QHostAddress a;
  return a.setAddress(text) && a.protocol() == QAbstractSocket::IPv4Protocol;
}

QCoro::Task<std::optional<QString>> systemResolve(QString host) {
  QHostAddress literal;
  // A literal address needs no lookup and comes back in the normal spelling of QHostAddress.
  if (literal.setAddress(host)) co_return literal.toString();
  // The lookup runs on Qt's resolver thread; the answer comes back as a queued signal.
  auto* waiter = new QObject;
  // The result and the event are shared with the callback instead of captured by reference, so
  // they stay valid if this coroutine's frame goes away while the lookup is still running.
  std::shared_ptr<std::optional<QString>> out = std::make_shared<std::optional<QString>>();
  auto done = std::make_shared<AsyncEvent>();
  QHostInfo::lookupHost(host, waiter, [out, done](const QHostInfo& info) {
    if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty())
      *out = info.addresses().first().toString();
    // Set after a failed lookup too, or the coroutine would wait forever; the result then stays
    // empty.
    done->set();
  });
  co_await done->wait();
  // Deleted through the event loop, because the coroutine may be resuming from inside the callback
  // that has this object as its context.
  waiter->deleteLater();
  co_return *out;
}

QCoro::Task<bool> defaultInternetTest(QString url, bool viaProxy) {
  GetOptions options;
  // testHost() times this call, and repeated attempts would stretch the duration it records.
  options.retries = 0;
  options.viaLocalProxy = viaProxy;
  auto api = backendApi();
  ApiResult result = co_await api->sendGet(url, false, false, true, options);
  // Any HTTP answer, whatever its status, shows that the internet was reached.
  co_return !result.isError() || result.rawResponse.has_value();
}

}  // namespace

std::optional<Json> ConnectionEnvironment::selectedNode() const {
  const QVariant selected =
      StateProvider<NodeState>::get().selection().value(QStringLiteral("selected"));
  if (!selected.isValid() || selected.isNull()) return std::nullopt;
  Json node = variantToJson(selected);
  if (!node.is_object()) return std::nullopt;
  return node;
}

QCoro::Task<std::optional<QString>> ConnectionEnvironment::resolveHost(QString host) {
  return systemResolve(std::move(host));
}

QCoro::Task<bool> ConnectionEnvironment::fetchInternetTestUrl(QString url, bool viaProxy) {
  return defaultInternetTest(std::move(url), viaProxy);
}

TunnelConnectionService::TunnelConnectionService()
    : environment_(std::make_shared<ConnectionEnvironment>()) {}

TunnelConnectionService::~TunnelConnectionService() = default;

void TunnelConnectionService::setEnvironment(std::shared_ptr<ConnectionEnvironment> environment) {
  // Null brings the default environment back, so the rest of the class can use environment_
  // without a check.
  environment_ = environment ? std::move(environment) : std::make_shared<ConnectionEnvironment>();
}

NetworkFacts& TunnelConnectionService::facts() {
  // The cached facts are loaded only here, at the first use. If no preference store is registered
  // by then, later calls do not try again.
  if (!facts_) {
    facts_ = new NetworkFacts(*this);
    if (auto prefs = ServiceLocator::instance().find<PreferenceStore>()) facts_->loadCache(*prefs);
  }
  return *facts_;
}

PublicIpFacts TunnelConnectionService::publicIpFacts() const {
  // The facts are made at their first use, also by a reader.
  const NetworkFacts& f = const_cast<TunnelConnectionService*>(this)->facts();
  return {f.currentIp(),   f.currentIsp(),   f.currentIspKeyword(),
          f.lastKnownIp(), f.lastKnownIsp(), f.lastKnownIspKeyword()};
}

void TunnelConnectionService::noteCountrySource(const QString& source) {
  facts().noteCountrySource(source);
}

std::shared_ptr<TunnelConnectionService> TunnelConnectionService::instance() {
  // Null when no connection service is registered, and also when the registered one is of another
  // class.
  return std::dynamic_pointer_cast<TunnelConnectionService>(
      ServiceLocator::instance().find<ConnectionService>());
}

// One lock for the whole process, whatever the number of service instances. Code that already
// holds it must call the "Body" forms and not connect(), disconnect() or pushNodeParameters(),
// which acquire it themselves.
AsyncLock& TunnelConnectionService::tunnelLock() {
  static AsyncLock lock;
  return lock;
}

// Where both locks are needed this one comes first. The opposite order could leave two tasks each
// waiting for the lock the other holds.
AsyncLock& TunnelConnectionService::settingsLock() {
  static AsyncLock lock;
  return lock;
}

// A borrowed pointer, null when no store is registered. Code that suspends while using the store
// takes shared_from_this() to keep it alive.
PreferenceStore* TunnelConnectionService::prefs() const {
  return ServiceLocator::instance().find<PreferenceStore>().get();
}

AnalyticsService* TunnelConnectionService::analytics() const {
  return ServiceLocator::instance().find<AnalyticsService>().get();
}

// ---------------------------------------------------------------------------------------------
// Preferences

namespace {
std::optional<QString> readString(PreferenceStore* prefs, const Pref<QString>& declared) {
  if (!prefs) return std::nullopt;
  // A value stored under another type reads as missing, so the getters end in their fallback
  // instead of throwing.
  try {
    return prefs->find(declared);
  } catch (const PreferenceTypeError&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<QString> TunnelConnectionService::storedSplitFilter() const {
  // Read once and then served from memory. setSplitFilter() does not update this copy, so it keeps
  // telling what was stored at the first read.
  if (!storedSplitFilter_) storedSplitFilter_ = readString(prefs(), pref::kSplitModeFilter);
  return *storedSplitFilter_;
}

QString TunnelConnectionService::chosenSplitFilter() const {
  // Starts from the stored filter and then goes its own way: setSplitFilter() replaces it at once,
  // while the write to the store follows. Empty means that no split is chosen.
  if (!chosenSplitFilter_) chosenSplitFilter_ = storedSplitFilter().value_or(QString());
  return *chosenSplitFilter_;
}

bool TunnelConnectionService::proxyPreferred() const {
  if (!proxyPreferred_) {
    std::optional<bool> v;
    try {
      // A missing store, a missing value and a value of the wrong type all end in the declared
      // fallback, which is then cached like a stored value.
      if (auto* p = prefs()) v = p->find(pref::kProxyPreferred);
    } catch (const PreferenceTypeError&) {
    }
    proxyPreferred_ = v.value_or(pref::kProxyPreferred.fallback);
  }
  return *proxyPreferred_;
}

std::optional<QString> TunnelConnectionService::storedDnsMode() {
  if (!storedDnsMode_) storedDnsMode_ = readString(prefs(), pref::kDnsMode);
  return *storedDnsMode_;
}

QString TunnelConnectionService::dnsMode() {
  if (!dnsMode_) dnsMode_ = storedDnsMode().value_or(pref::kDnsMode.fallback);
  return *dnsMode_;
}

// ---------------------------------------------------------------------------------------------
// Bridge calls

QCoro::Task<> TunnelConnectionService::requestAccess() {
  setStartupStage(24);
  const QString accessMethod = QStringLiteral("access");
  const platform::MethodReply reply = co_await callVpnMethod(accessMethod);
  // Success without a value clears the access code, an error is stored as its mapped code, and a
  // reply that is neither is stored as "2000". The code is thus replaced after each finished call
  // and does not stay from an earlier one.
  if (reply.isSuccess()) {
    if (reply.value.isValid() && !reply.value.isNull())
      storeAccessCode(reply.value.toString());
    else
      storeAccessCode(std::nullopt);
  } else if (reply.isError()) {
    storeAccessCode(mapNativeErrorCode(reply.code));
  } else {
    storeAccessCode(QStringLiteral("2000"));
  }
  setStartupStage(25);
}

QCoro::Task<> TunnelConnectionService::refreshStatus(std::optional<bool> fallback,
                                                     bool verifyInternet, bool notifyAfter) {
  const QString getStatusMethod = QStringLiteral("get_status");
  const VpnAnswer answer = co_await invokeVpnMethod(getStatusMethod);
  // Only a truth value counts as the tunnel's state. A failed call or another answer never
  // makes the tunnel count as up: a fallback of false takes it down, anything else keeps the
  // state as it is.
  const bool isBool = answer.ok() && answer.value.typeId() == QMetaType::Bool;
  if (isBool) {
    setTunnelUp(answer.value.toBool());
  } else if (platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension &&
             answer.ok() && !answer.hasValue()) {
    setTunnelUp(false);  // the packet tunnel answers nothing when it does not run
  } else if (fallback && !*fallback) {
    setTunnelUp(false);
  }
  if (notifyAfter) notify();
  // Detached, so the caller is not held up for the length of the tests. The parameter hides the
  // method of the same name, hence the explicit this.
  if (verifyInternet && tunnelUp()) runGuarded(this->verifyInternet(false));
}

QCoro::Task<> TunnelConnectionService::sendTokenToNative() {
  auto guard = co_await tunnelLock().acquire();
  // Without a root context the parameters built by an earlier call are sent again as they are.
  if (environment_->hasRootContext()) {
    const UserRecord* user = userState().currentUser();
    VpnArguments params;
    params.insert(QStringLiteral("app"), service<AppConfigService>().brand());
    params.insert(QStringLiteral("token"), user ? user->token : QString());
    // The name goes before the uid. With no current user the token and the uid are sent empty, so
    // both keys are present in either case.
    QString uid;
    if (user && user->name)
      uid = *user->name;
    else if (user && user->uid)
      uid = *user->uid;
    params.insert(QStringLiteral("uid"), uid);
    params.insert(QStringLiteral("device"), service<AppConfigService>().deviceId);
    params.insert(QStringLiteral("version"), service<RemoteConfig>().version());
    tokenParams_ = params;
  }
  const QString setTokenMethod = QStringLiteral("set_token");
  co_await invokeVpnMethod(setTokenMethod, tokenParams_);
}

QCoro::Task<std::optional<QString>> TunnelConnectionService::getTunnelVersion() {
  const QString method = QStringLiteral("get_tunnel_version");
  const platform::MethodArguments noArguments;
  // An answer that carries no value or does not come within five seconds reads as an unknown
  // version.
  const std::optional<VpnAnswer> answer =
      co_await invokeVpnMethodWithin(method, noArguments, Milliseconds(5000));
  if (!answer || !answer->hasValue()) co_return std::nullopt;
  co_return answer->value.toString();
}

void TunnelConnectionService::listenNativeEvents() {
  platform::ChannelRegistry* registry = service<Toolkit>().channels();
  if (!registry) return;
  platform::MethodChannel* channel = registry->libraryChannel(kVpnChannelName);
  // The handler stays in the channel and may be called after this service is gone, so it must not
  // hold a plain pointer.
  QPointer<TunnelConnectionService> self(this);
  channel->setMethodCallHandler(
      [self](const platform::MethodCall& call, platform::MethodResult result) {
        if (self && call.method == QLatin1String("vpn_helper_unavailable")) {
          self->setTunnelUp(false);
          self->notify();
        }
        // Other methods, and calls that come after the service is gone, are answered as well, so
        // the native side is not left waiting for a reply.
        result.success();
      });
}

void TunnelConnectionService::stopNativeEvents() {
  platform::ChannelRegistry* registry = service<Toolkit>().channels();
  if (registry) registry->libraryChannel(kVpnChannelName)->setMethodCallHandler(nullptr);
}

void TunnelConnectionService::setTunnelUp(bool value) {
  AnalyticsService* a = analytics();
  // An unchanged value is still stored and published while analytics has no such parameter yet.
  // This lets the first call report a state that equals the starting one.
  const bool published = a && a->defaultParameters().contains("tunneled");
  if (value == tunnelUp() && published) return;
  storeTunnelUp(value);
  if (a) a->setDefaultParameters(Json{{"tunneled", value}});
  // A tunnel that is down cannot keep an earlier test result; the next connection starts its check
  // from 0.
  if (!value) setInternetState(0);
}

// The value 1 counts as reached, -1 as tested without success, and 0 is the state after the tunnel
// went down. Analytics and the server context both receive it, and an unchanged value is skipped
// only when both already have the key.
void TunnelConnectionService::setInternetState(int value) {
  AnalyticsService* a = analytics();
  const bool published =
      a && a->defaultParameters().contains("connected") && serverContext().contains("connected");
  if (value == internetState() && published) return;
  storeInternetState(value);
  if (a) a->setDefaultParameters(Json{{"connected", value}});
  mergeServerContext(Json{{"connected", value}});
}

bool TunnelConnectionService::isConnected() const {
  // The internet state counts only when a failed test is set to take the tunnel down. Otherwise a
  // running tunnel is connected even at -1.
  if (!disconnectOnInternetFailure_) return tunnelUp();
  return tunnelUp() && internetState() >= 1;
}

bool TunnelConnectionService::usesProxy() const {
  // The local proxy exists only with the helper carrier. There a helper that runs as the user
  // forces it, whatever the preference says.
  return platform::tunnelCarrier() == platform::TunnelCarrier::Helper &&
         (proxyPreferred() || helperRunsAsUser());
}

QString TunnelConnectionService::dnsServer() const {
  const QString fallback = read(settings::kDefaultDnsServer);
  const QString value = service<RemoteConfig>().value(QStringLiteral("core_dns_server"), QString());
  // The remote value is taken only as an IPv4 address. A host name or an IPv6 address is logged
  // and replaced by the default, an empty value is replaced without a log line.
  if (isIPv4(value)) return value;
  if (!value.isEmpty())
    qCInfo(lcConnection).noquote()
        << QStringLiteral("core_dns_server is not an IPv4 address: ") + value;
  return fallback;
}

QString TunnelConnectionService::nodeKey() const {
  // Node A with hive B and port 443 gives "A|B|443". After pushNodeParametersBody() the ip is the
  // resolved one, so test results are remembered for each resolved address of a node.
  return QStringList{hiveParams_.value(QStringLiteral("ip")),
                     hiveParams_.value(QStringLiteral("hive")),
                     hiveParams_.value(QStringLiteral("port"))}
      .join(QLatin1Char('|'));
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

QCoro::Task<std::optional<QString>> TunnelConnectionService::connect(bool reconnect) {
  auto guard = co_await tunnelLock().acquire();
  std::optional<QString> result = co_await connectBody(reconnect);
  co_return result;
}

QCoro::Task<std::optional<QString>> TunnelConnectionService::connectBody(bool reconnect) {
  // A tunnel that is already up counts as success and nothing is sent; an empty result means no
  // error.
  if (tunnelUp()) co_return std::nullopt;
  VpnArguments on;
  on.insert(QStringLiteral("tlsMode"), tlsMode_);
  on.insert(QStringLiteral("dnsMode"), dnsMode());
  on.insert(QStringLiteral("dnsServer"), dnsServer());
  if (usesProxy()) on.insert(QStringLiteral("useProxy"), QStringLiteral("1"));

  const QString onMethod = QStringLiteral("on");
  const platform::MethodReply reply = co_await callVpnMethod(onMethod, on);
  std::optional<QString> result;
  if (reply.isSuccess()) {
    if (reply.value.isValid() && !reply.value.isNull()) result = reply.value.toString();
  } else if (reply.isError()) {
    // A tunnel that the native side reports as already on is no error. The result stays empty and
    // the status queries below settle the state.
    if (reply.code != QLatin1String("already_tunnel_on")) result = mapNativeErrorCode(reply.code);
  } else {
    throw AppError(QStringLiteral("the tunnel bridge did not take \"on\""));
  }
  // A successful reply may still carry an error code. "0" goes on to the status queries, while
  // another code is stored and returned at once.
  if (result && *result != QLatin1String("0")) {
    lastErrorCode_ = result;
    co_return result;
  }
  result.reset();

  // The true does not raise the state. It only keeps a failed query from taking the tunnel down,
  // so the loop ends early only when the native side answers that the tunnel is up.
  co_await refreshStatus(true);
  for (int polls = 0; !tunnelUp() && polls < kExtraStatusPolls; ++polls) {
    co_await sleepFor(kStatusPollInterval);
    co_await refreshStatus(true);
  }
  if (tunnelUp()) {
    // A reconnect counts the internet as reached before it is tested, so isConnected() holds at
    // once even where it depends on the internet state. The check started below tests it again.
    if (reconnect) setInternetState(1);
    notify();
  } else {
    lastErrorCode_ = QStringLiteral("2007");
    result = QStringLiteral("2007");
    // The host keeps trying to bring up a tunnel that was asked for; it is told to stop.
    const QString offMethod = QStringLiteral("off");
    co_await invokeVpnMethod(offMethod);
  }
  // Detached, because the check may call disconnect(), which needs the tunnel lock that connect()
  // holds until this body returns. Awaiting it here could block both. After a failed connection
  // the check finds no tunnel and ends.
  runGuarded(connectAndVerify(reconnect));
  co_return result;
}

QCoro::Task<> TunnelConnectionService::connectAndVerify(bool reconnect) {
  Q_UNUSED(reconnect);
  co_await verifyInternet(true);
  if (isInternetUnverified() && disconnectOnInternetFailure_) co_await disconnect(true);
}

QCoro::Task<> TunnelConnectionService::lookupPublicIp() {
  QCoro::Task<> lookingUp = facts().lookupPublicIp();
  co_await std::move(lookingUp);
}

QCoro::Task<> TunnelConnectionService::disconnect(bool notifyAfter) {
  auto guard = co_await tunnelLock().acquire();
  co_await disconnectBody(notifyAfter);
}

QCoro::Task<> TunnelConnectionService::disconnectBody(bool notifyAfter) {
  if (!tunnelUp()) co_return;
  const QString offMethod = QStringLiteral("off");
  co_await invokeVpnMethod(offMethod);
  // Here the fallback is false: a native side that no longer answers counts as down, which ends
  // the polling.
  co_await refreshStatus(false);
  for (int polls = 0; tunnelUp() && polls < kExtraStatusPolls; ++polls) {
    co_await sleepFor(kStatusPollInterval);
    co_await refreshStatus(false);
  }
  if (notifyAfter) notify();
  facts().markNetworkEvent();
}

QCoro::Task<> TunnelConnectionService::applyNode(std::optional<Json> node) {
  auto settings = co_await settingsLock().acquire();
  const bool wasUp = tunnelUp();
  // The coroutine starts running at once, so it asks for the tunnel lock before the block below
  // does. It is wasUp, read before this, that remembers to connect again.
  if (wasUp) runGuarded(disconnect(false));
  {
    // The inner scope releases the tunnel lock before connect(), which acquires it again. The
    // settings lock stays held throughout, so no other node or mode change comes in between.
    auto tunnel = co_await tunnelLock().acquire();
    co_await pushNodeParametersBody(node);
  }
  if (wasUp) co_await connect(true);
}

QCoro::Task<> TunnelConnectionService::pushNodeParameters(std::optional<Json> node) {
  auto guard = co_await tunnelLock().acquire();
  co_await pushNodeParametersBody(node);
}

VpnArguments TunnelConnectionService::hiveArgumentsFor(const std::optional<Json>& node) {
  const RemoteConfig& remote = service<RemoteConfig>();
  VpnArguments args;
  args.insert(QStringLiteral("ip"), nodeText(node, "ip").value_or(QString()));
  args.insert(QStringLiteral("port"), nodeText(node, "port").value_or(QString()));
  // The node's host is sent under the name "hive". Together with ip and port it makes up
  // nodeKey().
  args.insert(QStringLiteral("hive"), nodeText(node, "host").value_or(QString()));
  args.insert(QStringLiteral("dnsProtocol"),
              nodeText(node, "dns_protocol").value_or(QStringLiteral("tls")));
  // Needs both the node's flag, compared as the text "true", and a routing mode with forced
  // routing. In all other cases "off" is sent.
  const bool ipv6 = nodeText(node, "ipv6_enable") == QStringLiteral("true") && forceRouting();
  args.insert(QStringLiteral("ipv6Enable"), ipv6 ? QStringLiteral("on") : QStringLiteral("off"));
  // The node's own limit goes before the remote one, and text that is no number ends in the
  // built-in default. With no node limit and a remote value of "abc", the upload limit becomes
  // "6400".
  std::optional<QString> up = nodeText(node, "linkup_limit");
  if (!up) up = remote.value(QStringLiteral("core_upload_limit"));
  args.insert(QStringLiteral("uploadSpeedLimit"), normalisedNumber(up, QStringLiteral("6400")));
  std::optional<QString> down = nodeText(node, "linkdown_limit");
  if (!down) down = remote.value(QStringLiteral("core_download_limit"));
  args.insert(QStringLiteral("downloadSpeedLimit"), normalisedNumber(down, QStringLiteral("0")));
  return args;
}

QString TunnelConnectionService::tlsModeFor(const std::optional<Json>& node) {
  // The node's own mode goes before the remote setting, and "31" applies when neither gives one.
  if (auto mode = nodeText(node, "tls_mode")) return *mode;
  return service<RemoteConfig>().value(QStringLiteral("tls_mode"), QStringLiteral("31"));
}

QCoro::Task<std::optional<QString>> TunnelConnectionService::resolveFirstAddress(QString host) {
  // The local copy keeps the environment alive during the lookup, even if setEnvironment()
  // replaces it meanwhile.
  std::shared_ptr<ConnectionEnvironment> environment = environment_;
  std::optional<QString> address = co_await environment->resolveHost(std::move(host));
  co_return address;
}

QCoro::Task<> TunnelConnectionService::pushNodeParametersBody(std::optional<Json> node) {
  // Without a root context the selected node cannot be read again, so the parameters of the last
  // push are used.
  if (environment_->hasRootContext()) {
    const std::optional<Json> selected = environment_->selectedNode();
    hiveParams_ = hiveArgumentsFor(selected);
    tlsMode_ = tlsModeFor(selected);
  }
  // A given node is resolved and sent on its own, without being kept in hiveParams_. The selected
  // node follows in a second call, so nodeKey() keeps describing the selected one.
  if (node) {
    VpnArguments given = hiveArgumentsFor(node);
    const QString ip = given.value(QStringLiteral("ip"));
    if (!ip.isEmpty()) {
      std::optional<QString> address = co_await resolveFirstAddress(ip);
      if (address) given.insert(QStringLiteral("ip"), *address);
    }
    const QString setHiveMethod = QStringLiteral("set_hive");
    co_await invokeVpnMethod(setHiveMethod, given);
  }
  const QString ip = hiveParams_.value(QStringLiteral("ip"));
  if (!ip.isEmpty()) {
    // A failed lookup leaves the value in place, and it is then sent unresolved.
    std::optional<QString> address = co_await resolveFirstAddress(ip);
    if (address) hiveParams_.insert(QStringLiteral("ip"), *address);
  }
  // A copy, so the call under way does not depend on hiveParams_ staying unchanged.
  const VpnArguments selectedParams = hiveParams_;
  const QString method = QStringLiteral("set_hive");
  co_await invokeVpnMethod(method, selectedParams);
}

std::shared_ptr<QObject> TunnelConnectionService::beginReconnect() {
  // Overlapping reconnects look like one to listeners. If A begins and then B, only A's start
  // notifies; A's end is ignored because the token is now B's, and B's end clears it and notifies.
  const bool hadToken = reconnectToken_ != nullptr;
  reconnectToken_ = std::make_shared<QObject>();
  if (!hadToken) notify();
  return reconnectToken_;
}

void TunnelConnectionService::endReconnect(const std::shared_ptr<QObject>& token) {
  if (!token || token != reconnectToken_) return;
  reconnectToken_.reset();
  notify();
}

// ---------------------------------------------------------------------------------------------
// Internet verification

QCoro::Task<> TunnelConnectionService::verifyInternet(bool force) {
  // With the test switched off, a running tunnel is taken as reaching the internet.
  if (!internetTestEnabled_) {
    if (tunnelUp()) {
      setInternetState(1);
      notify();
    }
    co_return;
  }
  if (!tunnelUp()) co_return;
  // testRunCount_ counts the checks under way. An unforced call gives way to a running one, while
  // a forced call runs beside it.
  if (testRunCount_ >= 1 && !force) co_return;
  ++testRunCount_;
  try {
    co_await verifyInternetBody(force);
  } catch (...) {
    // A failed step ends the check; the outcome below decides.
  }
  // Must be reached after an exception too: a count left at 1 would turn away all later unforced
  // checks.
  --testRunCount_;
  // Only the last check to finish judges a failure, because another one still running may yet
  // succeed.
  if (tunnelUp() && internetState() < 1 && testRunCount_ == 0) {
    if (disconnectOnInternetFailure_) {
      runGuarded(disconnect(true));
    } else {
      setInternetState(-1);
      notify();
    }
  }
}

QCoro::Task<> TunnelConnectionService::verifyInternetBody(bool force) {
  Q_UNUSED(force);
  quickSuccess_ = false;
  const std::string key = toStd(nodeKey());
  if (pingMap_.is_object() && pingMap_.contains(key) && pingMap_[key].is_object()) {
    const Json stored = pingMap_[key];
    const QString host = toQString(stored.value("host", Json("")));
    // A remembered host that is no longer in the configured list is not tried.
    if (internetTestDomains_.contains(host)) {
      const Json duration = stored.value("duration", Json());
      // The remembered host gets its earlier time plus one second: 350 ms gives a limit of 1350
      // ms. Without a whole number the limit is 3000 ms.
      const qint64 limit = (duration.is_number_integer() ? duration.get<qint64>() : 2000) + 1000;
      QPointer<TunnelConnectionService> self(this);
      // Success is read from quickSuccess_, which the callback sets; the wait below only limits
      // the time spent on it.
      auto quick = testHost(host, [self] {
        if (self) self->quickSuccess_ = true;
      });
      co_await awaitWithin(std::move(quick), Milliseconds(limit));
    }
  }
  // A state counted as reached has to be lowered when the quick test did not confirm it, or the
  // next condition would end the check without a full round. Listeners are told after five seconds
  // and only if a check is still running, so a short recovery does not show as a drop.
  if (!quickSuccess_ && isInternetVerified()) {
    setInternetState(-1);
    QPointer<TunnelConnectionService> self(this);
    singleShot(Milliseconds(5000), this, [self] {
      if (self && self->testRunCount_ > 0) self->notify();
    });
  }
  if (!tunnelUp() || internetState() >= 1) co_return;

  std::vector<QCoro::Task<Json>> tests;
  // The tests overlap, started a second apart: with three domains the second starts after 1000 ms
  // and the third after 2000 ms. A success raises the internet state through recordPing(), which
  // keeps the remaining ones from starting.
  for (int i = 0; i < internetTestDomains_.size(); ++i) {
    if (!tunnelUp() || internetState() > 0) break;
    if (i > 0) co_await sleepFor(Milliseconds(1000));
    // Asked again because the tunnel or the internet state may have changed during the pause.
    if (!tunnelUp() || internetState() > 0) break;
    tests.push_back(testHost(internetTestDomains_[i]));
  }
  std::vector<Json> results;
  // Every started test is awaited, also after one has succeeded, so that all durations can be
  // compared below.
  for (auto& t : tests) {
    Json r = co_await std::move(t);
    results.push_back(std::move(r));
  }

  // The best result: the stored one unless a finished test was faster.
  QString bestHost;
  qint64 bestDuration = 0;
  // Built anew, since hiveParams_ may have changed during the waits above.
  const std::string currentKey = toStd(nodeKey());
  if (pingMap_.contains(currentKey) && pingMap_[currentKey].is_object()) {
    const Json& stored = pingMap_[currentKey];
    bestHost = toQString(stored.value("host", Json("")));
    const Json d = stored.value("duration", Json());
    bestDuration = d.is_number_integer() ? d.get<qint64>() : 0;
  }
  bool changed = false;
  for (const Json& r : results) {
    // A failed test comes back as an empty object and takes no part in the comparison.
    if (!r.is_object() || r.empty()) continue;
    const Json d = r.value("duration", Json());
    if (!d.is_number_integer()) continue;
    // With 400 ms stored, a result of 450 is passed over and one of 300 replaces it. A stored
    // entry without a host or with a duration of 0 loses to any measured result.
    if (!bestHost.isEmpty() && bestDuration > 0 && d.get<qint64>() >= bestDuration) continue;
    bestHost = toQString(r["host"]);
    bestDuration = d.get<qint64>();
    changed = true;
  }
  if (changed && !currentKey.empty())
    pingMap_[currentKey] = Json{{"host", toStd(bestHost)}, {"duration", bestDuration}};
}

QCoro::Task<Json> TunnelConnectionService::testHost(QString url, std::function<void()> onSuccess) {
  // The monotonic clock keeps the duration right when the system time is changed during the
  // request.
  const qint64 start = clock().monotonicMs();
  bool ok = false;
  try {
    std::shared_ptr<ConnectionEnvironment> environment = environment_;
    ok = co_await environment->fetchInternetTestUrl(url, usesProxy());
  } catch (...) {
    ok = false;
  }
  // Failures and exceptions both become an empty object, so one bad host does not break off the
  // round in verifyInternetBody().
  if (!ok) co_return Json::object();
  co_return recordPing(url, onSuccess, start);
}

Json TunnelConnectionService::recordPing(const QString& url, const std::function<void()>& onSuccess,
                                         qint64 startMs) {
  Json result = {{"host", toStd(url)}, {"duration", clock().monotonicMs() - startMs}};
  // The first success raises the state and is stored at once as the node's entry. Later ones only
  // return their times for comparison, and a success that arrives after the tunnel went down
  // changes nothing here.
  if (tunnelUp() && internetState() < 1) {
    setInternetState(1);
    notify();
    pingMap_[toStd(nodeKey())] = result;
  }
  if (onSuccess) onSuccess();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Routing mode

bool TunnelConnectionService::isGlobalMode() const {
  // A chosen filter has no effect while split mode is unavailable: the mode is then global, though
  // the filter stays remembered.
  return !(splitModeFlags().splitModeAvailable && !chosenSplitFilter().isEmpty());
}

QString TunnelConnectionService::tunnelMethod() const {
  if (usesProxy()) return QStringLiteral("proxy");
  if (platform::tunnelCarrier() == platform::TunnelCarrier::PacketTunnelExtension)
    return QStringLiteral("net_ext");
  return QStringLiteral("tun");
}

QString TunnelConnectionService::splitFilterPart() const {
  // Where the user cannot configure the split, any chosen filter becomes "domain_included".
  if (splitModeFlags().splitModeConfigurable) return chosenSplitFilter();
  return isGlobalMode() ? QString() : QStringLiteral("domain_included");
}

QString TunnelConnectionService::routingModeKey() const {
  // Gives keys such as "global_tun" or "split_proxy_domain_included", under which the routing mode
  // table is searched.
  if (isGlobalMode()) return QStringLiteral("global_") + tunnelMethod();
  return QStringLiteral("split_") + tunnelMethod() + QStringLiteral("_") + splitFilterPart();
}

bool TunnelConnectionService::forceRouting() const {
  const Json table = routingModeTable();
  const std::string key = toStd(routingModeKey());
  // The table decides when it holds a truth value for the mode. Otherwise forced routing is on in
  // global mode and off in a split mode.
  if (table.contains(key) && table[key].contains("forceRouting") &&
      table[key]["forceRouting"].is_boolean())
    return table[key]["forceRouting"].get<bool>();
  return isGlobalMode();
}

QString TunnelConnectionService::splitFilter() const {
  const Json table = routingModeTable();
  const std::string key = toStd(routingModeKey());
  if (table.contains(key) && table[key].contains("filter")) return toQString(table[key]["filter"]);
  return QString();
}

void TunnelConnectionService::setSplitFilter(const QString& filter) {
  // Taken before chosenSplitFilter_ changes below, because isGlobalMode() reads it.
  const bool wasGlobal = isGlobalMode();
  const bool changed = chosenSplitFilter() != filter;
  AnalyticsService* a = analytics();
  // True until analytics and the server context both have the value, so a first call with an
  // unchanged filter still publishes it.
  const bool needPublish = !(a && a->defaultParameters().contains("global_mode")) ||
                           !serverContext().contains("global_mode");
  if (!changed && !needPublish) return;
  chosenSplitFilter_ = filter;
  if (PreferenceStore* p = prefs()) {
    // Compared with the store itself and not the cached copy. A missing value differs from every
    // filter, so an empty choice is written as well. The write is detached and holds the store
    // through a shared pointer.
    if (changed || readString(p, pref::kSplitModeFilter) != filter)
      runGuarded([p = p->shared_from_this(), filter]() -> QCoro::Task<> {
        co_await p->set(pref::kSplitModeFilter, filter);
      });
  }
  if (isGlobalMode() != wasGlobal || needPublish) {
    const Json entry = {{"global_mode", isGlobalMode()}};
    if (a) a->setDefaultParameters(entry);
    mergeServerContext(entry);
  }
  notify();
}

void TunnelConnectionService::setProxyPreferred(bool value) {
  if (value == proxyPreferred()) return;
  proxyPreferred_ = value;
  if (PreferenceStore* p = prefs())
    runGuarded([p = p->shared_from_this(), value]() -> QCoro::Task<> {
      co_await p->set(pref::kProxyPreferred, value);
    });
  notify();
}

void TunnelConnectionService::applyModeEntry(const QString& modeKey) {
  const Json table = routingModeTable();
  const std::string key = toStd(modeKey);
  if (!table.contains(key) || !table[key].is_object()) return;
  const Json& entry = table[key];
  // An entry without a method leaves the proxy preference alone. An entry without a text filter
  // clears the filter, which means global mode.
  if (entry.contains("method")) setProxyPreferred(entry["method"] == Json("proxy"));
  setSplitFilter(entry.contains("filter") && entry["filter"].is_string()
                     ? toQString(entry["filter"])
                     : QString());
}

// ---------------------------------------------------------------------------------------------
// Split rules

QCoro::Task<> TunnelConnectionService::applyRoutingMode(bool restart) {
  auto settings = co_await settingsLock().acquire();
  // Remembered for the comparison at the end: setSplitFilter() and setProxyPreferred() do not take
  // the settings lock, so the mode can change during the waits below.
  const QString key = routingModeKey();
  const QString state = forceRoutingState();
  bool wasUp = false;
  if (restart && tunnelUp()) {
    wasUp = true;
    runGuarded(disconnect(false));
  }
  if (forceRoutingParams_.value(QStringLiteral("state")) != state) {
    auto tunnel = co_await tunnelLock().acquire();
    // Changed in a copy and kept only when the native side took it, so a failed call is tried
    // again at the next apply.
    VpnArguments params = forceRoutingParams_;
    params.insert(QStringLiteral("state"), state);
    const QString setForceRoutingMethod = QStringLiteral("set_force_routing");
    const VpnAnswer answer = co_await invokeVpnMethod(setForceRoutingMethod, params);
    if (answer.ok()) forceRoutingParams_ = params;
  }
  co_await pushSplitRules();
  if (wasUp || restartPending_) {
    // If the mode changed meanwhile, the tunnel is not brought up with outdated settings.
    // restartPending_ passes the reconnect on to the next call, which then connects even if it was
    // not asked to restart and found the tunnel down.
    if (routingModeKey() == key) {
      co_await connect(true);
      restartPending_ = false;
    } else {
      restartPending_ = true;
    }
  }
}

QCoro::Task<> TunnelConnectionService::sendSplitRules() {
  const VpnArguments values = splitRuleValues();
  // The values count as sent once the host took them; a push of the values of the send under
  // way sends nothing. While one is under way the host may end up with its values, so a push
  // back to the values last sent is sent again.
  if (pendingSplitRules_ ? *pendingSplitRules_ == values : values == splitRuleParams_) co_return;
  pendingSplitRules_ = values;
  // If sends 1 and 2 overlap, the answer to 1 finds the counter at 2 and leaves both the pending
  // and the accepted values alone, in whichever order the answers come.
  const quint64 send = ++splitRuleSends_;
  const QString setSplitRulesMethod = QStringLiteral("set_split_rules");
  const VpnAnswer answer = co_await invokeVpnMethod(setSplitRulesMethod, values);
  // Only the latest send decides what the host holds.
  if (send != splitRuleSends_) co_return;
  // A failed send leaves the last accepted values as they were and only ends the pending state.
  if (answer.ok()) splitRuleParams_ = values;
  pendingSplitRules_.reset();
}

VpnArguments TunnelConnectionService::splitRuleValues() const {
  return splitRuleValuesFor(splitFilter(), routingModeKey());
}

void TunnelConnectionService::applyRemoteSettings() {
  try {
    // Broken JSON, or JSON that is not an object, throws before a member is assigned, so the
    // earlier settings stay in force.
    const Json settings =
        parseJson(service<RemoteConfig>()
                      .value(QStringLiteral("internet_test_status"), QStringLiteral("{}"))
                      .toUtf8());
    if (!settings.is_object()) throw AppError("internet_test_status is not an object");
    QStringList domains;
    const Json list = settings.value("domains", Json());
    if (list.is_array()) {
      for (const Json& d : list) {
        // A single entry that is not text empties the whole list, which also switches the test off
        // below.
        if (!d.is_string()) {
          domains.clear();
          break;
        }
        domains << toQString(d);
      }
    }
    internetTestDomains_ = domains;
    // Without domains there is nothing to test, so the test is off whatever the status says, and
    // verifyInternet() takes a running tunnel as connected.
    internetTestEnabled_ =
        isTruthy(settings.value("status", Json())) && !internetTestDomains_.isEmpty();
    disconnectOnInternetFailure_ = settings.value("on_fail_action", Json()) == Json("disconnect");
  } catch (...) {
  }
  // Outside the try, so it runs even when the settings above could not be read. While the tunnel
  // is up no rules are pushed from here.
  if (!tunnelUp()) runGuarded(pushSplitRules());
}

// ---------------------------------------------------------------------------------------------
// Guest proof values

QString TunnelConnectionService::tunnelPropertyFirstId() {
  return read(settings::kTunnelPropertyFirst);
}

QString TunnelConnectionService::tunnelPropertySecondId() {
  return read(settings::kTunnelPropertySecond);
}

QCoro::Task<std::optional<QString>> TunnelConnectionService::readTunnelProperty(QString id) {
  VpnArguments args;
  args.insert(QStringLiteral("key"), id);
  const QString tunnelPropertyMethod = QStringLiteral("tunnel_property");
  const VpnAnswer answer = co_await invokeVpnMethod(tunnelPropertyMethod, args);
  if (!answer.hasValue()) co_return std::nullopt;
  co_return answer.value.toString();
}

QCoro::Task<> TunnelConnectionService::fetchTunnelProperties() {
  // Each value is asked for only while it is missing, so a retry after a partial failure reads
  // just the other one.
  if (securityVersion_.isEmpty()) {
    const QString id = tunnelPropertyFirstId();
    std::optional<QString> v = co_await readTunnelProperty(id);
    if (v) securityVersion_ = *v;
  }
  if (signature_.isEmpty()) {
    const QString id = tunnelPropertySecondId();
    std::optional<QString> v = co_await readTunnelProperty(id);
    if (v) signature_ = *v;
  }
}

QCoro::Task<> TunnelConnectionService::loadTunnelProperties() {
  if (!securityVersion_.isEmpty() && !signature_.isEmpty()) co_return;
  // Callers that arrive during a load share it: the first one creates the event and starts the
  // load, the others only wait.
  std::shared_ptr<AsyncEvent> load = tunnelPropertiesLoad_;
  if (!load) {
    load = std::make_shared<AsyncEvent>();
    tunnelPropertiesLoad_ = load;
    // The load may outlast both its caller and the service, so it holds a guarded pointer and
    // shares ownership of the event.
    QPointer<TunnelConnectionService> self(this);
    runGuarded([self, load]() -> QCoro::Task<> {
      if (self) {
        try {
          co_await self->fetchTunnelProperties();
        } catch (...) {
        }
      }
      // Cleared before the event is set, so a caller that wakes up without values can start a new
      // load instead of joining the finished one.
      if (self && self->tunnelPropertiesLoad_ == load) self->tunnelPropertiesLoad_.reset();
      // Set also when a read threw or the service is gone, so the waiting callers are released.
      load->set();
    });
  }
  QCoro::Task<> loadWait = load->wait();
  // Limits only this caller's wait to five seconds; the values may still be empty when it returns,
  // so the caller has to check them.
  co_await awaitWithin(std::move(loadWait), Milliseconds(5000));
}

}  // namespace app
