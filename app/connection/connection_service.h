#pragma once
// The connection service: the one object through which the application knows and drives the
// tunnel of the native host. It pushes credentials, node and routing rules over the bridge
// channel, switches the tunnel on and off and polls its state, verifies the internet through
// it, and applies routing-mode changes to a running tunnel.
//
// Tunnel commands are serialised by two first-come, first-served locks: the tunnel lock
// ("set_token", "set_hive", "on", "off", "set_force_routing") and the settings lock (node and
// routing-mode changes). The only nesting is the settings lock outside the tunnel lock.
//
// Collaborators built beside this class (node catalogue and selection, public-IP facts, guest
// proof values) are separate classes that the service holds or calls through the hooks below.

#include "app/core/async.h"
#include "app/core/async_lock.h"
#include "app/core/clock.h"
#include "app/core/connection_state.h"
#include "app/core/json.h"
#include "app/core/vpn_channel.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class AnalyticsService;
class PreferenceStore;

// Arguments of a bridge call (texts).
using VpnArguments = platform::MethodArguments;

class TunnelConnectionService : public ConnectionService {
  Q_OBJECT
  Q_PROPERTY(bool tunnelUp READ isTunnelUp NOTIFY changed)
  Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
  Q_PROPERTY(int internetState READ internetStateValue NOTIFY changed)
  Q_PROPERTY(bool reconnecting READ isReconnecting NOTIFY changed)
  Q_PROPERTY(QString lastErrorCode READ lastErrorText NOTIFY changed)
 public:
  TunnelConnectionService();
  ~TunnelConnectionService() override;

  // --- Fields (the base class holds tunnelUp, internetState, testRunCount, pingMap, tlsMode,
  // the IP facts and the two tunnel-property texts).
  std::optional<QString> lastErrorCode;  // host's code or "2007"; kept until the next failure
  VpnArguments tokenParams;              // last "set_token" sent
  VpnArguments hiveParams;               // "set_hive" of the selected node (resolved address)
  VpnArguments forceRoutingParams;       // last "set_force_routing" sent
  VpnArguments splitRuleParams;          // last "set_split_rules" sent
  std::shared_ptr<QObject> reconnectToken;
  bool restartPending = false;
  std::optional<QDateTime> networkEventAt;
  QString networkEventIp;
  QString
      currentIp;  // the public address seen with the tunnel down (the public-IP tracker fills it)

  // Internet-test settings (remote "internet_test_status").
  QStringList internetTestDomains;
  bool internetTestEnabled = false;
  bool disconnectOnInternetFailure = false;

  // --- Hooks to the collaborators; each has a working default.
  // The selected node ("selected" of the node selection), none without a choice or a screen.
  std::function<std::optional<Json>()> selectedNode;
  // Whether the root screen is up (the token and node pushes read the app-wide state only then).
  std::function<bool()> hasRootContext;
  // Resolves a node's address to its first address text; none keeps the text.
  std::function<QCoro::Task<std::optional<QString>>(QString host)> resolveHost;
  // One internet-test request: true when any HTTP answer came (the default asks the backend
  // client's GET transport without retries, through the local proxy when asked).
  std::function<QCoro::Task<bool>(QString url, bool viaProxy)> fetchInternetTestUrl;

  // --- Preferences and routing choice (read on first use).
  std::optional<QString> storedSplitFilter() const override;
  QString chosenSplitFilter() const;
  bool proxyPreferred() const;
  std::optional<QString> storedDnsMode();
  QString dnsMode();

  // --- Bridge calls.
  QCoro::Task<> requestAccess() override;
  QCoro::Task<> initAccess() { return requestAccess(); }
  bool hasAccessError() const { return accessCode && *accessCode != QLatin1String("0"); }
  QCoro::Task<> refreshStatus(std::optional<bool> fallback = std::nullopt,
                              bool verifyInternet = false, bool notify = false) override;
  QCoro::Task<> sendTokenToNative();
  QCoro::Task<std::optional<QString>> getTunnelVersion();
  void listenNativeEvents();
  // Removes the listener of listenNativeEvents: the host's calls are then not implemented.
  void stopNativeEvents();

  void setTunnelUp(bool value);
  void setInternetState(int value);
  bool isTunnelUp() const { return tunnelUp; }
  int internetStateValue() const { return internetState; }
  bool isConnected() const;
  bool isInternetVerified() const { return tunnelUp && internetState >= 1; }
  bool isInternetUnverified() const { return tunnelUp && internetState < 1; }
  bool isReconnecting() const { return reconnectToken != nullptr; }
  QString lastErrorText() const { return lastErrorCode.value_or(QString()); }
  bool usesProxy() const;
  // DNS server sent with "on": remote "core_dns_server" when it is an IPv4 address, else the
  // setting "connection.default_dns_server".
  QString dnsServer() const;
  QString nodeKey() const;
  void notify() { Q_EMIT changed(); }

  // --- Connect and disconnect.
  // Nothing on success (also when already up); otherwise the error code.
  QCoro::Task<std::optional<QString>> connect(bool reconnect = false);
  QCoro::Task<> disconnect(bool notify);
  QCoro::Task<> disconnect() override { return disconnect(true); }
  QCoro::Task<> applyNode(std::optional<Json> node = std::nullopt);
  QCoro::Task<> pushNodeParameters(std::optional<Json> node = std::nullopt);
  std::shared_ptr<QObject> beginReconnect();
  void endReconnect(const std::shared_ptr<QObject>& token);
  void markNetworkEvent();
  // The "set_hive" arguments of a node (texts) and its TLS mode.
  VpnArguments hiveArgumentsFor(const std::optional<Json>& node);
  static QString tlsModeFor(const std::optional<Json>& node);

  // --- Internet verification.
  QCoro::Task<> verifyInternet(bool force = false);
  QCoro::Task<Json> testHost(QString url, std::function<void()> onSuccess = {});
  Json recordPing(const QString& url, const std::function<void()>& onSuccess, qint64 startMs);

  // --- Routing mode.
  bool isGlobalMode() const override;
  QString tunnelMethod() const;
  QString splitFilterPart() const;
  QString routingModeKey() const;
  bool forceRouting() const;
  QString forceRoutingState() const {
    return forceRouting() ? QStringLiteral("on") : QStringLiteral("auto");
  }
  QString splitFilter() const;
  void setSplitFilter(const QString& filter) override;
  void setProxyPreferred(bool value);

  // --- Split rules.
  QCoro::Task<> applyRoutingMode(bool restart);
  QCoro::Task<> applyRoutingMode() override { return applyRoutingMode(false); }
  QCoro::Task<> pushSplitRules() { return sendSplitRules(); }
  QCoro::Task<> sendSplitRules();
  // The four "set_split_rules" values of the current mode.
  VpnArguments splitRuleValues();
  void applyRemoteSettings();

  // --- Guest proof values (the tunnel core's two properties, ids from settings).
  QCoro::Task<> loadTunnelProperties() override;
  QCoro::Task<> fetchTunnelProperties();
  QCoro::Task<std::optional<QString>> readTunnelProperty(QString id);
  static QString tunnelPropertyFirstId();
  static QString tunnelPropertySecondId();

  static AsyncLock& tunnelLock();
  static AsyncLock& settingsLock();

  // The registered service, or none.
  static std::shared_ptr<TunnelConnectionService> instance();

 private:
  QCoro::Task<std::optional<QString>> connectBody(bool reconnect);
  QCoro::Task<> disconnectBody(bool notify);
  QCoro::Task<> pushNodeParametersBody(std::optional<Json> node);
  QCoro::Task<> verifyInternetBody(bool force);
  QCoro::Task<> connectAndVerify(bool reconnect);
  QCoro::Task<std::optional<QString>> resolveFirstAddress(QString host);
  PreferenceStore* prefs() const;
  AnalyticsService* analytics() const;

  mutable std::optional<std::optional<QString>> storedSplitFilter_;
  mutable std::optional<QString> chosenSplitFilter_;
  mutable std::optional<bool> proxyPreferred_;
  std::optional<std::optional<QString>> storedDnsMode_;
  std::optional<QString> dnsMode_;
  bool quickSuccess_ = false;
  std::optional<VpnArguments> pendingSplitRules_;
  quint64 splitRuleSends_ = 0;
  std::shared_ptr<AsyncEvent> tunnelPropertiesLoad_;
};

}  // namespace app
