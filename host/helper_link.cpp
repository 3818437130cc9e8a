// The helper link of VPNPlugin: the one connection, installation when the helper is missing,
// readiness (core loaded and initialised, kept settings sent again) with its queue of waiting
// callers, the setting commands on either back end, invalidation, reconnection after an
// interruption, the notice when the helper cannot be restored, and the reinstall of an
// outdated helper.
//
// All link state is touched on the main queue only: replies that change it hop there first.
// Each readiness attempt is one Readiness record; a link reset abandons it, and its late
// outcomes (its 12 s timer, its replies, its 10 s queue release) find that it is no longer the
// current attempt and do nothing.

#include "vpn_plugin.h"

#include "host_strings.h"
#include "main_queue.h"

#include <chrono>
#include <thread>

namespace host {

namespace {
using namespace std::chrono_literals;
const QString kXpcConnectionError = QStringLiteral("xpc_connection_error");
}  // namespace

VPNPlugin::Proxy VPNPlugin::proxyWithErrorHandler(
    std::function<void(const platform::xpc::Error&)> onError) const {
  return shared::remoteHelper(platform::xpc::RemoteProxy(xpcConnection_, std::move(onError)));
}

// Waiting callers are dropped without running ready or failure, so whoever queued them needs a
// timer of its own to finish. Clearing readiness_ makes the old attempt fail its comparison with
// the current one.
void VPNPlugin::resetLink() {
  helperReady_ = false;
  helperInitializing_ = false;
  pendingCompletions_.clear();
  readiness_.reset();
}

// Returns false after a failed installation, having answered `reply` if one was given, so the
// caller must not answer again. True does not promise a connection: callers test xpcConnection_ as
// well.
bool VPNPlugin::ensureHelperConnection(const platform::MethodResult* reply) {
  if (xpcConnection_) return true;
  resetLink();
  if (!xpcService_.helperFileExists()) {
    if (auto error = xpcService_.installHelper()) {
      if (reply)
        reply->error(kXpcConnectionError, QString::fromStdString(error->errorDescription()));
      return false;
    }
  }
  auto alive = alive_;
  // The handlers must know which connection they belong to, but it exists only once connectHelper
  // returns, so they share a slot that is filled right after.
  auto weak = std::make_shared<std::weak_ptr<platform::xpc::Connection>>();
  xpcConnection_ = xpcService_.connectHelper(
      [this, alive, weak] {
        // Only the current connection's interruption reconnects (a replaced one is ignored).
        if (*alive && !weak->expired() && weak->lock() == xpcConnection_) reconnectHelper();
      },
      [this, alive, weak] {
        onMain([this, alive, weak] {
          if (*alive) handleHelperInvalidated(*weak);
        });
      });
  *weak = xpcConnection_;
  return true;
}

// Runs `ready` before returning when the helper is ready. Otherwise the caller is queued, and the
// first one starts the attempt that the others share: access, tunnelInit, then
// resyncHelperSettings, with each reply hopping to the main queue before the next step.
void VPNPlugin::ensureHelperReady(const Proxy& proxy, Ready ready, Failure failure) {
  if (helperReady_) {
    ready();
    return;
  }
  pendingCompletions_.push_back(Pending{std::move(ready), std::move(failure)});
  if (helperInitializing_) return;
  helperInitializing_ = true;
  auto attempt = std::make_shared<Readiness>();
  attempt->generation = nextGeneration_++;
  readiness_ = attempt;
  auto alive = alive_;
  afterOnMain(12s, [this, alive, attempt] {
    if (*alive) failPendingCompletions(attempt, QStringLiteral("1000"));
  });
  proxy->access(dylib_, [this, alive, attempt, proxy](bool ok, std::string, std::string) {
    onMain([this, alive, attempt, proxy, ok] {
      if (!*alive) return;
      if (!ok) {
        failPendingCompletions(attempt, QStringLiteral("2000"));
        return;
      }
      // The guard is looked at but not claimed, because resyncHelperSettings still has to claim
      // it. A set guard means the attempt has already ended, for instance by the 12 s timer.
      if (attempt != readiness_ || attempt->guard.isSet()) return;
      proxy->tunnelInit(dylib_, deviceApp_.value_or(""), deviceName_.value_or(""),
                        deviceBrand_.value_or(""), deviceModel_.value_or(""),
                        deviceOsVersion_.value_or(""), [this, alive, attempt, proxy] {
                          onMain([this, alive, attempt, proxy] {
                            if (*alive) resyncHelperSettings(attempt, proxy);
                          });
                        });
    });
  });
}

void VPNPlugin::failPendingCompletions(const std::shared_ptr<Readiness>& attempt,
                                       const QString& code) {
  if (attempt != readiness_) return;  // abandoned by a link reset
  if (!attempt->guard.claim()) return;
  helperInitializing_ = false;
  std::deque<Pending> taken;
  // The queue is emptied first because a failure callback may queue a new caller, which must not
  // land in the list being walked. helperInitializing_ is already false, so such a caller starts a
  // new attempt.
  taken.swap(pendingCompletions_);
  for (auto& p : taken) p.failure(code);
}

// A group of settings goes out only when its required values are complete: a token without a uid,
// for instance, sends no setToken. setForce goes out in every case, so there is a reply to wait
// for even when nothing is kept.
void VPNPlugin::sendKeptSettings(const Proxy& proxy, std::function<void()> allReplied) {
  struct Group {
    int outstanding = 0;
    // Keeps allReplied from running early: if setToken's reply brings the count from 1 back to 0
    // before setHive is counted, the group is not yet sealed and nothing fires.
    bool sealed = false;
    std::function<void()> done;
  };
  auto group = std::make_shared<Group>();
  group->done = std::move(allReplied);
  auto alive = alive_;
  auto leave = [group, alive] {
    onMain([group, alive] {
      if (!*alive) return;
      if (--group->outstanding == 0 && group->sealed && group->done) group->done();
    });
  };
  if (app_ && uid_ && token_ && device_ && version_) {
    ++group->outstanding;
    proxy->setToken(dylib_, *app_, *uid_, *token_, *device_, *version_, leave);
  }
  if (ip_ && port_ && hive_) {
    ++group->outstanding;
    proxy->setHive(dylib_, *ip_, *port_, *hive_, dnsProtocol_.value_or("tls"),
                   uploadSpeedLimit_.value_or("6400"), downloadSpeedLimit_.value_or("0"),
                   ipv6Enable_.value_or("off"), leave);
  }
  ++group->outstanding;
  proxy->setForce(dylib_, state_.value_or("on"), leave);
  if (splitRules_) {
    ++group->outstanding;
    proxy->setSplitRules(dylib_, *splitRules_, leave);
  }
  group->sealed = true;
}

// Claiming the guard shuts out the 12 s timer. helperReady_ turns true before the settings are
// answered, so a command arriving now runs directly, while those already queued wait for the
// replies or for 10 s, whichever comes first.
void VPNPlugin::resyncHelperSettings(const std::shared_ptr<Readiness>& attempt,
                                     const Proxy& proxy) {
  if (attempt != readiness_) return;
  if (!attempt->guard.claim()) return;
  helperReady_ = true;
  helperInitializing_ = false;
  const AttemptGuard release;
  auto alive = alive_;
  auto complete = [this, alive, attempt, release] {
    if (!*alive || !release.claim()) return;
    if (attempt != readiness_) return;  // a link reset dropped the queue meanwhile
    std::deque<Pending> taken;
    taken.swap(pendingCompletions_);
    for (auto& p : taken) p.ready();
  };
  sendKeptSettings(proxy, complete);
  afterOnMain(10s, complete);
}

// The action, the connection's error handler and a timer compete for one guard, and the first to
// claim it answers `reply`. Readiness failures and timeouts go through `done` and so answer
// success; errors come from installation, a missing connection or the error handler.
void VPNPlugin::runOnBackend(platform::MethodResult reply,
                             std::function<void(Done)> packetTunnelAction,
                             std::function<void(const Proxy&, Done)> helperAction) {
  const AttemptGuard guard;
  Done done = [guard, reply] {
    if (guard.claim()) reply.success();
  };
  if (hasPacketTunnel_) {
    packetTunnelAction(done);
    afterOnMain(5s, done);
    return;
  }
  if (!ensureHelperConnection(&reply)) return;
  if (!xpcConnection_) {
    reply.error(kXpcConnectionError, QStringLiteral("Failed to get XPC proxy"));
    return;
  }
  const Proxy proxy = proxyWithErrorHandler([guard, reply](const platform::xpc::Error& e) {
    if (guard.claim()) reply.error(kXpcConnectionError, QString::fromStdString(e.text()));
  });
  ensureHelperReady(
      proxy,
      [guard, helperAction, proxy, done] {
        // A command whose reply has already gone out while it waited in the queue is not sent
        // late.
        if (!guard.isSet()) helperAction(proxy, done);
      },
      [done](const QString&) { done(); });
  // helperReady_ is read after the call above. If it is still false the command is queued, and 15
  // s leaves room for the 12 s readiness limit: a failure at 12 s answers before this timer does.
  afterOnMain(helperReady_ ? 5s : 15s, done);
}

void VPNPlugin::applyVersionCheckResult(std::optional<bool> outdated) {
  hasUpdate_ = outdated;
  if (outdated == true) reinstallHelper();
}

void VPNPlugin::reinstallHelper() {
  auto alive = alive_;
  const ZELTXPC service = xpcService_;
  // The installation blocks while the authorisation dialog is up: off the main queue.
  std::thread([this, alive, service] {
    const auto error = service.installHelper();
    onMain([this, alive, error] {
      if (!*alive) return;
      if (error) {
        consoleLine(error->errorDescription());
        hasUpdate_ = std::nullopt;
        return;
      }
      // With the old connection still in place, ensureHelperConnection would return early and keep
      // using it.
      xpcConnection_.reset();  // released, not invalidated
      reconnectHelper();
    });
  }).detach();
}

void VPNPlugin::handleHelperInvalidated(
    const std::weak_ptr<platform::xpc::Connection>& connection) {
  auto invalidated = connection.lock();
  if (!invalidated || invalidated != xpcConnection_) return;  // a connection already replaced
  xpcConnection_->invalidate();
  xpcConnection_.reset();
  resetLink();
}

// An attempt ends through the ready callback or through finish; both clear reconnectInProgress_,
// which bars a second attempt meanwhile. resetLink leaves xpcConnection_ alone, so an existing
// connection is reused and only its readiness is redone.
void VPNPlugin::reconnectHelper() {
  if (reconnectInProgress_) return;
  reconnectInProgress_ = true;
  const AttemptGuard guard;
  resetLink();
  auto alive = alive_;
  auto finish = [this, alive, guard] {
    if (!*alive || !guard.claim()) return;
    if (vpnOn_) notifyHelperUnavailable();
    reconnectInProgress_ = false;
  };
  if (!ensureHelperConnection(nullptr) || !xpcConnection_) {
    finish();
    return;
  }
  const Proxy proxy =
      proxyWithErrorHandler([finish](const platform::xpc::Error&) { onMain(finish); });
  // A link reset drops the queued callbacks unrun, and this timer then ends the attempt; without
  // it reconnectInProgress_ could stay true and block later reconnects. 30 s lies beyond the 12 s
  // readiness limit plus the 10 s settings wait, 22 s together.
  afterOnMain(30s, finish);
  ensureHelperReady(
      proxy,
      [this, alive, guard, proxy] {
        if (!*alive || !guard.claim()) return;
        if (vpnOn_) sendSwitchOn(proxy, {});
        reconnectInProgress_ = false;
      },
      [finish](const QString&) { finish(); });
}

void VPNPlugin::notifyHelperUnavailable() {
  if (notifications_)
    notifications_->add({QStringLiteral("vpn_helper_unavailable"),
                         localizedString(QStringLiteral("vpn_helper_unavailable_title")),
                         localizedString(QStringLiteral("vpn_helper_unavailable_body"))});
  if (methodChannel_)
    methodChannel_->invokeMethod(QStringLiteral("vpn_helper_unavailable"), {},
                                 [](platform::MethodReply) {});
}

}  // namespace host
