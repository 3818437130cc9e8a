/*
 * Keeps the stored tunnel status in step with the native side. Calls over the VPN channel store
 * their outcome, and waitForState() looks at the state again after each changed(). An exception
 * from a channel call ends here, as a stored code, a fallback or an unchanged status, and does not
 * reach the caller. The split filter lives in the preference store, and its absence is tolerated.
 */
#include "connection_state.h"

#include "core_settings.h"

#include "async.h"
#include "preference_store.h"
#include "service_locator.h"
#include "startup.h"
#include "vpn_channel.h"

namespace app {

// The internet result counts only while the tunnel is up: (false, 1) is Down, (true, 1) Verified,
// (true, 0) Up and (true, -1) Failed.
ConnectionService::State ConnectionService::stateOf(bool tunnelUp, int internetState) {
  if (!tunnelUp) return State::Down;
  if (internetState > 0) return State::Verified;
  return internetState < 0 ? State::Failed : State::Up;
}

QCoro::Task<bool> ConnectionService::waitForState(std::function<bool(State)> settled,
                                                  Milliseconds limit) {
  const std::function<bool()> holds = [this, settled] { return settled(state()); };
  const bool held = co_await waitUntil(this, &ConnectionService::changed, holds, limit);
  co_return held;
}

// Stage 25 is reached whatever the reply, since exceptions are turned into a code as well. A
// success with a null value stores no code.
QCoro::Task<> ConnectionService::requestAccess() {
  setStartupStage(24.0);
  try {
    const QString accessMethod = QStringLiteral("access");
    const platform::MethodReply reply = co_await callVpnMethod(accessMethod);
    if (reply.isSuccess())
      storeAccessCode(reply.value.isValid() && !reply.value.isNull()
                          ? std::optional<QString>(reply.value.toString())
                          : std::nullopt);
    else if (reply.isError())
      storeAccessCode(reply.code);
    else
      storeAccessCode(QStringLiteral("2000"));
  } catch (...) {
    storeAccessCode(QStringLiteral("2000"));
  }
  setStartupStage(25.0);
}

QCoro::Task<> ConnectionService::lookupPublicIp() { co_return; }

QCoro::Task<> ConnectionService::disconnect() {
  try {
    const QString offMethod = QStringLiteral("off");
    const VpnAnswer answer = co_await invokeVpnMethod(offMethod);
    // Only a confirmed stop marks the tunnel down; after a failed answer the stored status stays
    // as it was.
    if (answer.ok()) storeTunnelUp(false);
  } catch (...) {
  }
}

QCoro::Task<> ConnectionService::refreshStatus(std::optional<bool> fallback, bool checkInternet,
                                               bool notify) {
  Q_UNUSED(checkInternet);
  try {
    const QString getStatusMethod = QStringLiteral("get_status");
    const platform::MethodReply reply = co_await callVpnMethod(getStatusMethod);
    // A success whose value is not a bool is treated like a failure: the fallback is stored if
    // there is one, else the old status remains.
    if (reply.isSuccess() && reply.value.typeId() == QMetaType::Bool)
      storeTunnelUp(reply.value.toBool());
    else if (fallback)
      storeTunnelUp(*fallback);
  } catch (...) {
    if (fallback) storeTunnelUp(*fallback);
  }
  if (notify) Q_EMIT changed();
}

QCoro::Task<> ConnectionService::loadTunnelProperties() { co_return; }

QCoro::Task<> ConnectionService::sendTokenToNative() { co_return; }

std::optional<QString> ConnectionService::storedSplitFilter() const {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return std::nullopt;
  try {
    return prefs->find(pref::kSplitModeFilter);
  } catch (const PreferenceTypeError&) {
    return std::nullopt;
  }
}

void ConnectionService::setSplitFilter(const QString& filter) {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  // An unset filter differs from an empty one, so a first empty filter is still written and
  // announced.
  if (!prefs || storedSplitFilter() == filter) return;
  prefs->set(pref::kSplitModeFilter, filter);
  Q_EMIT changed();
}

QCoro::Task<> ConnectionService::applyRoutingMode() { co_return; }

bool ConnectionService::isGlobalMode() const {
  // No store, no entry, an entry of the wrong type and an empty filter all mean global mode.
  return storedSplitFilter().value_or(QString()).isEmpty();
}

}  // namespace app
