#pragma once
// InAppUpdate: the native end of "com.quorvane.app/inAppUpdate". Its one method hands a
// downloaded update package to the privileged helper (installing the helper when it is
// missing) with the application's own process id, so that the helper can end the application
// once the installer runs. It keeps a connection of its own and checks no version.

#include "zelt_xpc.h"

#include "platform/channel/method_channel.h"

#include <memory>

namespace host {

class InAppUpdate {
 public:
  explicit InAppUpdate(ZELTXPC xpcService = ZELTXPC());
  ~InAppUpdate();

  // Creates the channel's host end and one InAppUpdate (owned by the registry's channel) as
  // its handler; returns it.
  static InAppUpdate* registerWithRegistrar(platform::ChannelRegistry* registry);

  void handleMethodCall(const platform::MethodCall& call, platform::MethodResult result);
  bool hasConnection() const { return xpcConnection_ != nullptr; }

 private:
  void handleInAppUpdate(const QString& installerPath, platform::MethodResult result);
  bool ensureHelperConnection(const platform::MethodResult& result);

  const ZELTXPC xpcService_;
  std::shared_ptr<platform::xpc::Connection> xpcConnection_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace host
