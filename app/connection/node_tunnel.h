#pragma once
// What the node catalogue, the probe and the region test need of the connection service: the
// tunnel state, the client's network facts and the few tunnel operations. The connection
// service registers its implementation in the ServiceLocator as `NodeTunnel`; until it does,
// `CoreStateTunnel` reads the core's connection state and its operations do nothing.

#include "app/core/clock.h"
#include "app/core/models/node.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class ConnectionService;

class NodeTunnel {
 public:
  virtual ~NodeTunnel() = default;

  virtual bool tunnelUp() const = 0;
  // The proxy method is in use.
  virtual bool usesProxy() const = 0;
  // A reconnect token is set (the home screen shows "reconnecting").
  virtual bool reconnecting() const = 0;
  // Marks an automatic node replacement; endReconnect clears it only for the newest token.
  virtual quint64 beginReconnect() = 0;
  virtual void endReconnect(quint64 token) = 0;

  // ConnectionService.connect with the reconnect flag (internet counts as verified once up).
  virtual QCoro::Task<> connect(bool reconnect) = 0;
  virtual QCoro::Task<> disconnect(bool notify) = 0;
  // ConnectionService.applyNode: sends the node's (or, without one, the selected node's)
  // parameters to the tunnel.
  virtual QCoro::Task<> applyNode(std::optional<Node> node) = 0;
  // ConnectionService.refreshIsp / lookupPublicIp with an optional limit.
  virtual QCoro::Task<> refreshIsp(std::optional<Milliseconds> timeout) = 0;
  virtual QCoro::Task<> lookupPublicIp(std::optional<Milliseconds> timeout) = 0;

  // The current public IP, else the last known one; the same for the ISP and its keyword.
  virtual QString publicIp() const = 0;
  virtual QString isp() const = 0;
  virtual QString ispKeyword() const = 0;

  // Tells the connection service's listeners that the tunnel state may have changed.
  virtual void notifyListeners() = 0;
};

// Reads the core's ConnectionService state; the operations do nothing and no network facts
// are known (the connection service replaces it).
class CoreStateTunnel : public NodeTunnel {
 public:
  explicit CoreStateTunnel(std::shared_ptr<ConnectionService> state) : state_(std::move(state)) {}
  bool tunnelUp() const override;
  bool usesProxy() const override { return false; }
  bool reconnecting() const override { return reconnectToken_ != 0; }
  quint64 beginReconnect() override;
  void endReconnect(quint64 token) override;
  QCoro::Task<> connect(bool) override { co_return; }
  QCoro::Task<> disconnect(bool) override { co_return; }
  QCoro::Task<> applyNode(std::optional<Node>) override { co_return; }
  QCoro::Task<> refreshIsp(std::optional<Milliseconds>) override { co_return; }
  QCoro::Task<> lookupPublicIp(std::optional<Milliseconds>) override { co_return; }
  QString publicIp() const override { return {}; }
  QString isp() const override { return {}; }
  QString ispKeyword() const override { return {}; }
  void notifyListeners() override;

 private:
  std::shared_ptr<ConnectionService> state_;
  quint64 reconnectToken_ = 0;
  quint64 nextToken_ = 0;
};

// The tunnel the node wiring gives when none is registered (the connection service's), held by
// the locator.
struct WiredNodeTunnel {
  std::shared_ptr<NodeTunnel> tunnel;
};

// The registered NodeTunnel, else the wired one; without either, a CoreStateTunnel over the
// registered ConnectionService (or a fresh state).
std::shared_ptr<NodeTunnel> nodeTunnel();

}  // namespace app
