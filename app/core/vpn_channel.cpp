/*
 * Carries calls to the native host in layers. callVpnMethod sends one over the channel,
 * invokeVpnMethod turns its reply into a VpnAnswer and prints platform errors, and
 * invokeVpnMethodWithin adds a time limit. nativePrint uses the lowest layer, so a print that
 * fails does not cause another print.
 */
#include "vpn_channel.h"

#include "core_settings.h"

#include "app_config.h"
#include "async.h"
#include "prod_log.h"
#include "service_locator.h"
#include "toolkit.h"

namespace app {

QCoro::Task<platform::MethodReply> callVpnMethod(QString method,
                                                 platform::MethodArguments arguments) {
  platform::ChannelRegistry* registry = service<Toolkit>().channels();
  if (!registry) co_return platform::MethodReply::notImplemented();
  platform::MethodChannel* channel = registry->libraryChannel(kVpnChannelName);
  platform::MethodReply reply = co_await channel->call(std::move(method), std::move(arguments));
  co_return reply;
}

// A reply that is neither success nor error, such as not implemented, keeps the default outcome
// OtherFailure.
VpnAnswer VpnAnswer::fromReply(const platform::MethodReply& reply) {
  VpnAnswer a;
  if (reply.isSuccess()) {
    a.outcome = Outcome::Value;
    a.value = reply.value;
  } else if (reply.isError()) {
    a.outcome = Outcome::PlatformError;
    a.errorCode = reply.code;
    a.errorMessage = reply.message;
  }
  return a;
}

QCoro::Task<VpnAnswer> invokeVpnMethod(QString method, platform::MethodArguments arguments) {
  // Copied first, because the method is moved into the call and its name is still needed for the
  // printed text.
  const QString name = method;
  const platform::MethodReply reply =
      co_await callVpnMethod(std::move(method), std::move(arguments));
  VpnAnswer answer = VpnAnswer::fromReply(reply);
  if (answer.isPlatformError() && name != QLatin1String("get_status")) {
    // Code timeout with message no reply from a method named start prints as start: timeout no
    // reply; without a message the code stands alone. The print is not awaited, so it does not
    // hold up the answer.
    QString text = answer.errorCode;
    if (!answer.errorMessage.isEmpty()) text += QLatin1Char(' ') + answer.errorMessage;
    nativePrint(name + QStringLiteral(": ") + text);
  }
  co_return answer;
}

QCoro::Task<std::optional<VpnAnswer>> invokeVpnMethodWithin(QString method,
                                                            platform::MethodArguments arguments,
                                                            std::chrono::milliseconds limit) {
  auto call = invokeVpnMethod(std::move(method), std::move(arguments));
  // An empty result means the limit passed; a call that failed in time still gives an answer with
  // its outcome.
  std::optional<VpnAnswer> answer = co_await awaitWithin(std::move(call), limit);
  co_return answer;
}

QCoro::Task<> nativePrint(QString message) {
  platform::MethodArguments arguments;
  arguments.insert(QStringLiteral("message"), message);
  const QString printMethod = QStringLiteral("print");
  co_await callVpnMethod(printMethod, arguments);
}

QString mapNativeErrorCode(const QString& code) {
  if (code == QLatin1String("symbol_not_found")) return QStringLiteral("2000");
  if (code == QLatin1String("file_not_found")) return QStringLiteral("2012");
  if (code == QLatin1String("timeout")) return QStringLiteral("3000");
  if (code == QLatin1String("xpc_connection_error")) return QStringLiteral("1000");
  return code;
}

bool helperRunsAsUser() { return read(settings::kHelperUserMode); }

}  // namespace app
