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
// The stand-in over the core's state, kept while that state is the same; held by the locator.
struct CoreStateTunnelStandIn {
  std::shared_ptr<CoreStateTunnel> tunnel;
  std::weak_ptr<ConnectionService> state;
};
}  // namespace

std::shared_ptr<NodeTunnel> nodeTunnel() {
  auto& locator = ServiceLocator::instance();
  if (locator.isRegistered<NodeTunnel>())
    if (auto t = locator.find<NodeTunnel>()) return t;
  if (auto wired = service<WiredNodeTunnel>().tunnel) return wired;
  // Neither: a stand-in over the core's state, kept while that state is the same.
  CoreStateTunnelStandIn& standIn = service<CoreStateTunnelStandIn>();
  auto state =
      locator.isRegistered<ConnectionService>() ? locator.find<ConnectionService>() : nullptr;
  if (!standIn.tunnel || standIn.state.lock() != state) {
    standIn.tunnel =
        std::make_shared<CoreStateTunnel>(state ? state : std::make_shared<ConnectionService>());
    standIn.state = state;
  }
  return standIn.tunnel;
}

}  // namespace app
