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
// Collaborators built beside this class are separate classes: what it asks of its surroundings
// (`ConnectionEnvironment`), the public-IP facts (`NetworkFacts`), the split rules
// (split_rules.h). Its state is written only by its own operations.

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

class NetworkFacts;

// What the service asks of its surroundings. The defaults ask the node selection, the system
// resolver and the backend client; the node wiring and tests give their own.
class ConnectionEnvironment {
 public:
  virtual ~ConnectionEnvironment() = default;
  // The selected node ("selected" of the node selection), none without a choice or a screen.
  virtual std::optional<Json> selectedNode() const;
  // Whether the root screen is up (the token and node pushes read the app-wide state only then).
  virtual bool hasRootContext() const { return true; }
  // Resolves a node's address to its first address text; none keeps the text.
  virtual QCoro::Task<std::optional<QString>> resolveHost(QString host);
  // One internet-test request: true when any HTTP answer came (the backend client's GET
  // transport without retries, through the local proxy when asked).
  virtual QCoro::Task<bool> fetchInternetTestUrl(QString url, bool viaProxy);
};

class TunnelConnectionService : public ConnectionService {
  Q_OBJECT
  Q_PROPERTY(bool tunnelUp READ tunnelUp NOTIFY changed)
  Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
  Q_PROPERTY(int internetState READ internetState NOTIFY changed)
  Q_PROPERTY(bool reconnecting READ isReconnecting NOTIFY changed)
  Q_PROPERTY(QString lastErrorCode READ lastErrorText NOTIFY changed)
 public:
  TunnelConnectionService();
  ~TunnelConnectionService() override;

  // --- Collaborators.
  const ConnectionEnvironment& environment() const { return *environment_; }
  void setEnvironment(std::shared_ptr<ConnectionEnvironment> environment);
  // The machine's public-IP facts (one per service, made at first use; it loads the cache of
  // the preference "ip_meta_cache").
  NetworkFacts& facts();

  // --- State (the base class holds the tunnel flag, the internet state and the access code).
  // The host's code or "2007" of the last failed connect; kept until the next failure.
  std::optional<QString> lastErrorCode() const { return lastErrorCode_; }
  QString lastErrorText() const { return lastErrorCode_.value_or(QString()); }
  // The last "set_force_routing" and "set_split_rules" the host took.
  const VpnArguments& forceRoutingParams() const { return forceRoutingParams_; }
  const VpnArguments& splitRuleParams() const { return splitRuleParams_; }
  // A routing-mode restart found the mode changed again: the next one connects.
  bool restartPending() const { return restartPending_; }
  // The internet test (remote "internet_test_status").
  bool internetTestEnabled() const { return internetTestEnabled_; }
  bool disconnectOnInternetFailure() const { return disconnectOnInternetFailure_; }
  int internetTestRuns() const override { return testRunCount_; }
  // The fastest test address and its duration per node key ({"host", "duration"}).
  const Json& pingMap() const { return pingMap_; }
  // Replaces the remembered test addresses (a benchmark's fresh start, a test's history).
  void setPingMap(Json map) { pingMap_ = std::move(map); }
  QString tlsMode() const { return tlsMode_; }
  QString securityVersion() const override { return securityVersion_; }
  QString signature() const override { return signature_; }

  // --- Preferences and routing choice (read on first use).
  std::optional<QString> storedSplitFilter() const override;
  QString chosenSplitFilter() const;
  bool proxyPreferred() const;
  std::optional<QString> storedDnsMode();
  QString dnsMode();

  // --- Bridge calls.
  QCoro::Task<> requestAccess() override;
  QCoro::Task<> initAccess() { return requestAccess(); }
  bool hasAccessError() const { return accessCode() && *accessCode() != QLatin1String("0"); }
  QCoro::Task<> refreshStatus(std::optional<bool> fallback = std::nullopt,
                              bool verifyInternet = false, bool notify = false) override;
  QCoro::Task<> sendTokenToNative() override;
  QCoro::Task<std::optional<QString>> getTunnelVersion();
  void listenNativeEvents();
  // Removes the listener of listenNativeEvents: the host's calls are then not implemented.
  void stopNativeEvents();

  // The tunnel flag and the internet state, each published to the analytics defaults and the
  // server context; down resets the internet state. Listeners are told by notify().
  void setTunnelUp(bool value);
  void setInternetState(int value);
  bool isConnected() const;
  bool isInternetVerified() const { return tunnelUp() && internetState() >= 1; }
  bool isInternetUnverified() const { return tunnelUp() && internetState() < 1; }
  bool isReconnecting() const { return reconnectToken_ != nullptr; }
  bool usesProxy() const;
  // DNS server sent with "on": remote "core_dns_server" when it is an IPv4 address, else the
  // setting "connection.default_dns_server".
  QString dnsServer() const;
  QString nodeKey() const;

  // --- Connect and disconnect.
  // Nothing on success (also when already up); otherwise the error code.
  QCoro::Task<std::optional<QString>> connect(bool reconnect = false);
  QCoro::Task<> disconnect(bool notify);
  QCoro::Task<> disconnect() override { return disconnect(true); }
  QCoro::Task<> lookupPublicIp() override;
  QCoro::Task<> applyNode(std::optional<Json> node = std::nullopt);
  QCoro::Task<> pushNodeParameters(std::optional<Json> node = std::nullopt);
  std::shared_ptr<QObject> beginReconnect();
  void endReconnect(const std::shared_ptr<QObject>& token);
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
  // Takes a mode of the routing-mode table: the proxy preference from its "method" (when it
  // has one), then its "filter" (the empty text without one) as the split filter. A key that is
  // not in the table changes nothing.
  void applyModeEntry(const QString& modeKey);

  // --- Split rules.
  QCoro::Task<> applyRoutingMode(bool restart);
  QCoro::Task<> applyRoutingMode() override { return applyRoutingMode(false); }
  QCoro::Task<> pushSplitRules() { return sendSplitRules(); }
  QCoro::Task<> sendSplitRules();
  // The four "set_split_rules" values of the current mode.
  VpnArguments splitRuleValues() const;
  void applyRemoteSettings();

  // --- Guest proof values (the tunnel core's two properties, ids from settings).
  QCoro::Task<> loadTunnelProperties() override;
  QCoro::Task<> fetchTunnelProperties();
  QCoro::Task<std::optional<QString>> readTunnelProperty(QString id);
  static QString tunnelPropertyFirstId();
  static QString tunnelPropertySecondId();

  PublicIpFacts publicIpFacts() const override;
  void noteCountrySource(const QString& source) override;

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

  std::shared_ptr<ConnectionEnvironment> environment_;
  NetworkFacts* facts_ = nullptr;  // a child

  std::optional<QString> lastErrorCode_;
  VpnArguments tokenParams_;         // last "set_token" sent
  VpnArguments hiveParams_;          // "set_hive" of the selected node (resolved address)
  VpnArguments forceRoutingParams_;  // last "set_force_routing" the host took
  VpnArguments splitRuleParams_;     // last "set_split_rules" the host took
  std::shared_ptr<QObject> reconnectToken_;
  bool restartPending_ = false;
  QString tlsMode_ = QStringLiteral("31");

  int testRunCount_ = 0;
  Json pingMap_ = Json::object();
  QStringList internetTestDomains_;
  bool internetTestEnabled_ = false;
  bool disconnectOnInternetFailure_ = false;

  QString securityVersion_, signature_;  // the two tunnel-property texts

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
