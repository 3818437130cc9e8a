#include "vpn_channel.h"

#include "app_config.h"
#include "prod_log.h"
#include "toolkit.h"

#include "platform/config/settings.h"

#include <QFileInfo>

namespace app {

QCoro::Task<platform::MethodReply> callVpnMethod(QString method, platform::MethodArguments arguments) {
  platform::ChannelRegistry* registry = Toolkit::instance().channels();
  if (!registry) co_return platform::MethodReply::notImplemented();
  platform::MethodChannel* channel = registry->libraryChannel(kVpnChannelName);
  platform::MethodReply reply = co_await channel->call(std::move(method), std::move(arguments));
  co_return reply;
}

QCoro::Task<std::optional<QVariant>> invokeVpnMethod(QString method, platform::MethodArguments arguments) {
  const QString name = method;
  const platform::MethodReply reply = co_await callVpnMethod(std::move(method), std::move(arguments));
  if (reply.isSuccess()) co_return reply.value;
  if (reply.isError()) debugLog(QStringLiteral("vpn ") + name + QStringLiteral(" failed: ") + reply.code + QLatin1Char(' ') + reply.message);
  else debugLog(QStringLiteral("vpn ") + name + QStringLiteral(": not implemented"));
  co_return std::nullopt;
}

bool isHelperMode() {
  const QString plugins = platform::Settings::instance().text(
      QStringLiteral("host.plugins_dir"), AppConfigService::executableFolder() + QStringLiteral("../plugins"));
  return !QFileInfo::exists(plugins + QStringLiteral("/PacketTunnel.appex"));
}

}  // namespace app
