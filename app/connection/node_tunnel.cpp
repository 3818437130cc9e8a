#include "node_tunnel.h"

#include "app/core/connection_state.h"
#include "app/core/service_locator.h"

namespace app {

bool CoreStateTunnel::tunnelUp() const { return state_ && state_->tunnelUp(); }

quint64 CoreStateTunnel::beginReconnect() {
  reconnectToken_ = ++nextToken_;
  return reconnectToken_;
}

void CoreStateTunnel::endReconnect(quint64 token) {
  if (token == reconnectToken_) reconnectToken_ = 0;
}

void CoreStateTunnel::notifyListeners() {
  if (state_) state_->notify();
}

namespace {
std::function<std::shared_ptr<NodeTunnel>()>& tunnelFactory() {
  static std::function<std::shared_ptr<NodeTunnel>()> f;
  return f;
}
}  // namespace

void setNodeTunnelFactory(std::function<std::shared_ptr<NodeTunnel>()> factory) {
  tunnelFactory() = std::move(factory);
}

std::shared_ptr<NodeTunnel> nodeTunnel() {
  auto& locator = ServiceLocator::instance();
  if (locator.isRegistered<NodeTunnel>())
    if (auto t = locator.find<NodeTunnel>()) return t;
  if (tunnelFactory())
    if (auto t = tunnelFactory()()) return t;
  // Not registered: a stand-in over the core's state, kept while that state is the same.
  static std::shared_ptr<CoreStateTunnel> fallback;
  static std::weak_ptr<ConnectionService> fallbackState;
  auto state =
      locator.isRegistered<ConnectionService>() ? locator.find<ConnectionService>() : nullptr;
  if (!fallback || fallbackState.lock() != state) {
    fallback =
        std::make_shared<CoreStateTunnel>(state ? state : std::make_shared<ConnectionService>());
    fallbackState = state;
  }
  return fallback;
}

}  // namespace app
