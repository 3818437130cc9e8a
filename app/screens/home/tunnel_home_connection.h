/*
 * Declares the home connection that hands its work to one shared connection service. Views see
 * only the base class's interface and its change signal. The service type is merely forward
 * declared, so a file that calls into service() must include that type's header itself.
 */
#pragma once
// The home screen's connection over the connection folder's `TunnelConnectionService`.

#include "home_services.h"

#include <memory>

namespace app {

class TunnelConnectionService;

class TunnelHomeConnection final : public HomeConnection {
 public:
  explicit TunnelHomeConnection(std::shared_ptr<TunnelConnectionService> service);

  bool tunnelUp() const override;
  int internetState() const override;
  ConnectionService::State state() const override;
  bool isConnected() const override;
  bool reconnecting() const override;
  bool isGlobalMode() const override;
  bool usesProxy() const override;
  QString routingModeTextKey() const override;
  bool disconnectOnInternetFailure() const override;
  QString lastErrorCode() const override;
  bool hasSelectedNode() const override;
  std::optional<QString> selectedNodeText() const override;
  QCoro::Task<> disconnect() override;
  // `nodeText` is ignored by this implementation.
  QCoro::Task<> refreshUserStatus(std::optional<QString> nodeText) override;
  QCoro::Task<> prepare() override;
  QCoro::Task<std::optional<QString>> connect() override;
  QCoro::Task<> periodicRefresh() override;
  bool hasAccessError() const override;
  QString accessCode() const override;
  QCoro::Task<> initAccess() override;
  QCoro::Task<> refreshOnResume() override;
  std::function<void()> listen() override;

  TunnelConnectionService& service() const { return *service_; }

 private:
  // Set once by the constructor and never null. Shared, so that a running coroutine can hold its
  // own copy and keep the service alive past this object.
  std::shared_ptr<TunnelConnectionService> service_;
};

}  // namespace app
