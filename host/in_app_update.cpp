/*
 * Answers the "inAppUpdate" channel method by handing an installer path to the helper.
 * handleMethodCall checks the call, ensureHelperConnection installs the helper if its file is
 * missing and connects to it, and handleInAppUpdate sends the request and answers from whichever
 * comes first: the helper's reply, a connection error or a timeout. The connection is kept for
 * later calls until it is lost.
 */
#include "in_app_update.h"

#include "main_queue.h"

#include "shared/helper_protocol.h"

#include <QCoreApplication>

#include <unistd.h>

#include <chrono>

namespace host {

namespace {
const QString kXpcConnectionError = QStringLiteral("xpc_connection_error");
}

InAppUpdate::InAppUpdate(ZELTXPC xpcService) : xpcService_(std::move(xpcService)) {}

// Tasks still waiting for the main queue hold their own reference to this flag; once it is false
// they return before touching a member.
InAppUpdate::~InAppUpdate() { alive_->store(false); }

InAppUpdate* InAppUpdate::registerWithRegistrar(platform::ChannelRegistry* registry) {
  platform::MethodChannel* channel =
      registry->hostChannel(QStringLiteral("com.quorvane.app/inAppUpdate"));
  auto bridge = std::make_shared<InAppUpdate>();
  InAppUpdate* raw = bridge.get();
  // The bridge lives as long as the channel's handler.
  channel->setMethodCallHandler(
      [bridge](const platform::MethodCall& call, platform::MethodResult result) {
        bridge->handleMethodCall(call, std::move(result));
      });
  // The returned pointer owns nothing and must not be used once the channel's handler is gone.
  return raw;
}

void InAppUpdate::handleMethodCall(const platform::MethodCall& call,
                                   platform::MethodResult result) {
  if (call.method != QLatin1String("inAppUpdate")) {
    result.notImplemented();
    return;
  }
  if (!call.hasArgument(QStringLiteral("installerPath"))) {
    result.error(QStringLiteral("INVALID_ARGUMENT"), QStringLiteral("Invalid arguments"));
    return;
  }
  handleInAppUpdate(call.argument(QStringLiteral("installerPath")), std::move(result));
}

// When this returns false the result has already been answered, so the caller just returns.
bool InAppUpdate::ensureHelperConnection(const platform::MethodResult& result) {
  if (xpcConnection_) return true;
  if (!xpcService_.helperFileExists()) {
    if (auto error = xpcService_.installHelper()) {
      result.error(QStringLiteral("XPC_CONNECTION_ERROR"),
                   QString::fromStdString(error->errorDescription()));
      return false;
    }
  }
  auto alive = alive_;
  auto weak = std::make_shared<std::weak_ptr<platform::xpc::Connection>>();
  // The link-lost handler: the next call connects anew.
  auto lost = [this, alive, weak] {
    onMain([this, alive, weak] {
      if (!*alive) return;
      auto lostConnection = weak->lock();
      // A late report about a connection that has since been replaced must not tear down the new
      // one.
      if (!lostConnection || lostConnection != xpcConnection_) return;
      xpcConnection_->invalidate();
      xpcConnection_.reset();
    });
  };
  xpcConnection_ = xpcService_.connectHelper(lost, lost);
  *weak = xpcConnection_;
  return true;
}

void InAppUpdate::handleInAppUpdate(const QString& installerPath, platform::MethodResult result) {
  // The three closures below share this guard, so the result is answered once even when the helper
  // replies after the timeout.
  const AttemptGuard guard;
  if (!ensureHelperConnection(result)) return;
  if (!xpcConnection_) {
    result.error(kXpcConnectionError, QStringLiteral("Failed to get XPC proxy"));
    return;
  }
  auto proxy = shared::remoteHelper(
      platform::xpc::RemoteProxy(xpcConnection_, [guard, result](const platform::xpc::Error& e) {
        if (guard.claim()) result.error(kXpcConnectionError, QString::fromStdString(e.text()));
      }));
  const std::int32_t processID = static_cast<std::int32_t>(::getpid());
  proxy->inAppUpdateWithPath(installerPath.toStdString(), processID,
                             [guard, result](std::optional<shared::HelperError> error) {
                               if (!guard.claim()) return;
                               if (!error)
                                 result.success();
                               else
                                 result.error(QStringLiteral("INSTALL_FAILED"),
                                              QStringLiteral("Installer failed"),
                                              QString::fromStdString(error->text()));
                             });
  // The timeout answers the caller but does not stop the installer. A helper reply at 45 s, for
  // example, finds the guard claimed and is dropped.
  afterOnMain(std::chrono::seconds(40), [guard, result] {
    if (guard.claim())
      result.error(QStringLiteral("TIMEOUT"), QStringLiteral("Installer operation timed out"));
  });
}

}  // namespace host
