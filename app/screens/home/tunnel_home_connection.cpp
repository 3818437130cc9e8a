/*
 * Adapts the connection service to the interface that the home screen works with. The state
 * queries ask the service anew on each call, so nothing is cached here, and the service's change
 * signal is passed on as the home connection's own. The operations are coroutines over the service
 * or the user model, and several hold their own shared pointer to the service while they are
 * suspended. listen() starts the native events and the network type monitor and returns the
 * function that ends both.
 */
#include "tunnel_home_connection.h"

#include "app/connection/connection_service.h"
#include "app/connection/network_facts.h"
#include "app/connection/network_types.h"
#include "app/connection/routing_modes.h"
#include "app/shell/state_providers.h"

#include <QPointer>

namespace app {

// The service must not be null: it is dereferenced without a check from here on. The signal is
// chained to the base class's signal, and Qt drops the link when either object is destroyed.
TunnelHomeConnection::TunnelHomeConnection(std::shared_ptr<TunnelConnectionService> service)
    : service_(std::move(service)) {
  QObject::connect(service_.get(), &ConnectionService::changed, this, &HomeConnection::changed);
}

bool TunnelHomeConnection::tunnelUp() const { return service_->tunnelUp(); }
int TunnelHomeConnection::internetState() const { return service_->internetState(); }
ConnectionService::State TunnelHomeConnection::state() const { return service_->state(); }
bool TunnelHomeConnection::isConnected() const { return service_->isConnected(); }
bool TunnelHomeConnection::reconnecting() const { return service_->isReconnecting(); }
bool TunnelHomeConnection::isGlobalMode() const { return service_->isGlobalMode(); }
bool TunnelHomeConnection::usesProxy() const { return service_->usesProxy(); }
QString TunnelHomeConnection::routingModeTextKey() const {
  return app::routingModeTextKey(service_->routingModeKey());
}
bool TunnelHomeConnection::disconnectOnInternetFailure() const {
  return service_->disconnectOnInternetFailure();
}
QString TunnelHomeConnection::lastErrorCode() const { return service_->lastErrorText(); }

// Tests only the shape of the stored record. contains() has to come before the const operator[],
// which must not be asked for a key that is absent.
bool TunnelHomeConnection::hasSelectedNode() const {
  const std::optional<Json> node = service_->environment().selectedNode();
  // A node record to connect to: an object with an address.
  return node && node->is_object() && node->contains("ip") && (*node)["ip"].is_string() &&
         !(*node)["ip"].get<std::string>().empty();
}

// The name and the type joined by a bar: "Oslo" and "vip" give "Oslo|vip", a type alone gives
// "|vip". A value that is absent or not a string counts as empty, and with both empty there is no
// text at all.
std::optional<QString> TunnelHomeConnection::selectedNodeText() const {
  const std::optional<Json> node = service_->environment().selectedNode();
  if (!node || !node->is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    return node->contains(key) && (*node)[key].is_string()
               ? QString::fromStdString((*node)[key].get<std::string>())
               : QString();
  };
  const QString name = text("name"), type = text("type");
  if (name.isEmpty() && type.isEmpty()) return std::nullopt;
  return name + QLatin1Char('|') + type;
}

QCoro::Task<> TunnelHomeConnection::disconnect() { co_await service_->disconnect(true); }

QCoro::Task<> TunnelHomeConnection::refreshUserStatus(std::optional<QString> nodeText) {
  Q_UNUSED(nodeText);
  StatusRefreshOptions options;
  options.timeout = Milliseconds(10000);
  try {
    co_await userModel().refreshStatus(std::move(options));
  } catch (...) {
    // The user model has reported it.
  }
}

QCoro::Task<> TunnelHomeConnection::prepare() {
  // Started together; the service's locks order the commands.
  std::shared_ptr<TunnelConnectionService> service = service_;
  // QCoro tasks run as soon as they are called, up to their first suspension. All three are
  // therefore under way before the first co_await; awaiting each call directly would run them one
  // after the other.
  QCoro::Task<> token = service->sendTokenToNative();
  QCoro::Task<> node = service->applyNode();
  QCoro::Task<> mode = service->applyRoutingMode(false);
  co_await token;
  co_await node;
  co_await mode;
}

// The answer holds a value whether or not the attempt worked: the service's failure text, or "0"
// when it reported none. Callers must compare with "0" and not test for an empty optional.
QCoro::Task<std::optional<QString>> TunnelHomeConnection::connect() {
  std::shared_ptr<TunnelConnectionService> service = service_;
  const std::optional<QString> failure = co_await service->connect(false);
  // The service answers nothing on success.
  co_return failure ? failure : std::optional<QString>(QStringLiteral("0"));
}

QCoro::Task<> TunnelHomeConnection::periodicRefresh() {
  std::shared_ptr<TunnelConnectionService> service = service_;
  if (userModel().isSignedIn()) {
    StatusRefreshOptions options;
    // 300000 ms are 5 minutes. An exception from this step ends in the catch below, so the
    // service's own refresh still runs.
    options.maxAge = Milliseconds(300000);
    try {
      co_await userModel().refreshStatus(std::move(options));
    } catch (...) {
      // The user model has reported it.
    }
  }
  co_await service->refreshStatus(std::nullopt, false, true);
}

QCoro::Task<> TunnelHomeConnection::refreshOnResume() {
  std::shared_ptr<TunnelConnectionService> service = service_;
  try {
    co_await service->refreshStatus(std::nullopt, true, true);
  } catch (const std::exception&) {
    // A failed refresh on resume is ignored.
  }
  NetworkFacts& facts = service->facts();
  // Reached after a failed status refresh too. While the network change timer is active the
  // address is left alone here.
  if (!facts.isNetworkChangeTimerActive()) co_await facts.refreshPublicIpIfStale(true);
}

bool TunnelHomeConnection::hasAccessError() const { return service_->hasAccessError(); }
QString TunnelHomeConnection::accessCode() const {
  return service_->accessCode().value_or(QString());
}
QCoro::Task<> TunnelHomeConnection::initAccess() {
  std::shared_ptr<TunnelConnectionService> service = service_;
  co_await service->initAccess();
}

std::function<void()> TunnelHomeConnection::listen() {
  service_->listenNativeEvents();
  // Reports reach the network facts from the first one (the current types) on; where the
  // platform has no connectivity backend nothing is reported.
  QPointer<NetworkTypeMonitor> monitor = new NetworkTypeMonitor(service_.get());
  monitor->feed(service_->facts());
  monitor->start();
  // The returned function may outlive the service, so it holds only a weak pointer and does not
  // prolong the service's life. The QPointer reads null once the monitor is gone, which turns the
  // delete into a no-op.
  std::weak_ptr<TunnelConnectionService> weak = service_;
  return [monitor, weak] {
    delete monitor.data();
    if (auto service = weak.lock()) service->stopNativeEvents();
  };
}

}  // namespace app
