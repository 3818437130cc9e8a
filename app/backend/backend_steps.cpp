/*
 * Looks up the step objects that upper folders register, falling back to the base class itself,
 * whose configuration refresh timer is the one of BackendRemoteConfig.
 */
#include "backend_steps.h"

#include "remote_config.h"

#include "app/core/service_locator.h"

namespace app {

void ShellSteps::startConfigRefreshTimer() { BackendRemoteConfig::startConfigRefreshTimer(); }

// ShellSteps::silentHostRefresh is the host choice's (host_choice.cpp).

std::shared_ptr<ShellSteps> shellSteps() { return registeredOrDefault<ShellSteps>(); }
std::shared_ptr<ConnectionSteps> connectionSteps() {
  return registeredOrDefault<ConnectionSteps>();
}
std::shared_ptr<ContentSteps> contentSteps() { return registeredOrDefault<ContentSteps>(); }

}  // namespace app
