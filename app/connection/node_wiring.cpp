/*
 * Connects the node code and the connection service in both directions. Tunnel calls go through an
 * adapter that fetches the current service for each call, and in turn the service gets an
 * environment that reads its selected node from the node state. The install function wraps the
 * existing service factory, so the environment is set when the factory runs, while the adapter is
 * stored at once.
 */
#include "node_wiring.h"

#include "connection_service.h"
#include "network_facts.h"
#include "node_state_service.h"
#include "node_tunnel.h"

#include "app/core/service_setup.h"

#include <QHash>

namespace app {

namespace {

// The connection service as the node code sees it; the service is looked up at each call, so
// that the tunnel can be made before the start-up creates the service.
class ServiceTunnel : public NodeTunnel {
 public:
  // Without a service the three state queries answer false, as if there were no tunnel.
  bool tunnelUp() const override {
    auto s = service();
    return s && s->tunnelUp();
  }
  bool usesProxy() const override {
    auto s = service();
    return s && s->usesProxy();
  }
  bool reconnecting() const override {
    auto s = service();
    return s && s->isReconnecting();
  }
  // The service's token is an object while NodeTunnel deals in numbers, so the number is a key
  // into tokens_. Without a service the number is still used up, but nothing is stored under it.
  quint64 beginReconnect() override {
    const quint64 id = ++next_;
    if (auto s = service()) tokens_.insert(id, s->beginReconnect());
    return id;
  }
  void endReconnect(quint64 id) override {
    // take() removes the entry and gives null for an unknown id, so ending the same id twice, or
    // one begun without a service, does nothing.
    const auto token = tokens_.take(id);
    if (auto s = service(); s && token) s->endReconnect(token);
  }
  QCoro::Task<> connect(bool reconnect) override {
    // The local s shares ownership of the service, which keeps it alive while the coroutine is
    // suspended.
    if (auto s = service()) co_await s->connect(reconnect);
  }
  QCoro::Task<> disconnect(bool notify) override {
    if (auto s = service()) co_await s->disconnect(notify);
  }
  QCoro::Task<> applyNode(std::optional<Node> node) override {
    auto s = service();
    if (!s) co_return;
    // An empty value is passed on as it is; the choice of the selected node is left to the
    // service.
    std::optional<Json> given;
    if (node) given = node->toJson();
    co_await s->applyNode(given);
  }
  // The public IP, ISP and country facts of the service.
  QCoro::Task<> refreshIsp(std::optional<Milliseconds> timeout) override {
    if (auto s = service()) co_await s->facts().refreshIsp(timeout);
  }
  QCoro::Task<> lookupPublicIp(std::optional<Milliseconds> timeout) override {
    if (auto s = service()) co_await s->facts().lookupPublicIp(false, timeout);
  }
  QString publicIp() const override {
    auto s = service();
    return s ? s->facts().publicIp() : QString();
  }
  QString isp() const override {
    auto s = service();
    return s ? s->facts().isp() : QString();
  }
  QString ispKeyword() const override {
    auto s = service();
    return s ? s->facts().ispKeyword() : QString();
  }
  void notifyListeners() override {
    if (auto s = service()) s->notify();
  }

 private:
  static std::shared_ptr<TunnelConnectionService> service() {
    return TunnelConnectionService::instance();
  }
  QHash<quint64, std::shared_ptr<QObject>> tokens_;
  quint64 next_ = 0;
};

// The service's surroundings with the node state's own selection.
class NodeStateEnvironment : public ConnectionEnvironment {
 public:
  std::optional<Json> selectedNode() const override {
    // Uses the node state only if it exists already; no state and no selection both give nullopt.
    const ConnectionNodeState* state = existingConnectionNodeState();
    if (!state) return std::nullopt;
    const std::optional<Node> node = state->selectedNode();
    if (!node) return std::nullopt;
    return node->toJson();
  }
};

}  // namespace

void installNodeWiring() {
  installNodeState();
  // The earlier factory is copied before it is replaced. The lambda must call this copy, since
  // reading the global entry inside it would call itself without end.
  auto made = serviceFactories().connectionService;
  serviceFactories().connectionService = [made]() -> std::shared_ptr<ConnectionService> {
    std::shared_ptr<ConnectionService> service =
        made ? made() : std::make_shared<TunnelConnectionService>();
    // A factory may give another kind of ConnectionService; that one is returned without this
    // environment.
    if (auto tunnel = std::dynamic_pointer_cast<TunnelConnectionService>(service))
      tunnel->setEnvironment(std::make_shared<NodeStateEnvironment>());
    return service;
  };
  std::shared_ptr<NodeTunnel>& wired = service<WiredNodeTunnel>().tunnel;
  // A tunnel wired earlier is kept, so a repeated call leaves its open reconnect tokens intact.
  if (!wired) wired = std::make_shared<ServiceTunnel>();
}

}  // namespace app
