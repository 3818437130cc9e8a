/*
 * Carries method calls to the native host in layers. callVpnChannel returns the raw reply,
 * invokeVpnMethod turns it into a VpnAnswer and logs platform errors, and invokeVpnMethodWithin
 * adds a time limit. nativePrint uses the lowest layer directly, so a failed print is not reported
 * by another print.
 */
#include "vpn_bridge.h"

#include "app/core/async.h"
#include "app/core/toolkit.h"

namespace app {

platform::MethodChannel* vpnChannel() {
  platform::ChannelRegistry* registry = Toolkit::instance().channels();
  return registry ? registry->libraryChannel(kVpnChannelName) : nullptr;
}

VpnAnswer VpnAnswer::fromReply(const platform::MethodReply& reply) {
  VpnAnswer a;
  if (reply.isSuccess()) {
    a.outcome = Outcome::Value;
    a.value = reply.value;
  } else if (reply.isError()) {
    a.outcome = Outcome::PlatformError;
    a.errorCode = reply.code;
    a.errorMessage = reply.message;
  } else {
    // A missing channel ends here too, since callVpnChannel answers "not implemented" for it.
    a.outcome = Outcome::OtherFailure;
  }
  return a;
}

QCoro::Task<platform::MethodReply> callVpnChannel(QString method, platform::MethodArguments arguments) {
  platform::MethodChannel* channel = vpnChannel();
  if (!channel) co_return platform::MethodReply::notImplemented();
  platform::MethodReply reply = co_await channel->call(method, arguments);
  co_return reply;
}

QCoro::Task<VpnAnswer> invokeVpnMethod(QString method, platform::MethodArguments arguments) {
  const platform::MethodReply reply = co_await callVpnChannel(method, arguments);
  VpnAnswer answer = VpnAnswer::fromReply(reply);
  if (answer.isPlatformError() && method != QLatin1String("get_status")) {
    QString text = answer.errorCode;
    if (!answer.errorMessage.isEmpty()) text += QStringLiteral(" ") + answer.errorMessage;
    // Code "timeout" with message "no reply" from method "start" prints "start: timeout no reply".
    // The print is not awaited, so the caller's answer does not depend on the host's reply to it.
    nativePrint(method + QStringLiteral(": ") + text);
  }
  co_return answer;
}

QCoro::Task<std::optional<VpnAnswer>> invokeVpnMethodWithin(QString method, platform::MethodArguments arguments,
                                                           Milliseconds limit) {
  auto call = invokeVpnMethod(method, arguments);
  // An empty result means only that the limit passed; a call that failed in time gives an answer
  // whose ok() is false.
  std::optional<VpnAnswer> answer = co_await awaitWithin(std::move(call), limit);
  co_return answer;
}

QCoro::Task<> nativePrint(QString message) {
  platform::MethodArguments arguments;
  arguments.insert(QStringLiteral("message"), message);
  co_await callVpnChannel(QStringLiteral("print"), arguments);
}

QString mapNativeErrorCode(const QString& code) {
  if (code == QLatin1String("symbol_not_found")) return QStringLiteral("2000");
  if (code == QLatin1String("file_not_found")) return QStringLiteral("2012");
  if (code == QLatin1String("timeout")) return QStringLiteral("3000");
  if (code == QLatin1String("xpc_connection_error")) return QStringLiteral("1000");
  return code;
}

}  // namespace app
