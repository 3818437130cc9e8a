#pragma once
// The tunnel's carrier for a test: the packet-tunnel extension is "installed" in a plug-ins
// folder of the test's own HOME (the setting "host.plugins_dir" points there), or not.

#include "platform/config/settings.h"
#include "platform/config/tunnel_carrier.h"

#include <QDir>
#include <QFile>

namespace testsupport {

inline void setTunnelCarrier(platform::TunnelCarrier carrier) {
  const QString folder = QDir::home().filePath(QStringLiteral("plugins"));
  QDir().mkpath(folder);
  platform::Settings::instance().set(QStringLiteral("host.plugins_dir"), folder.toStdString());
  QFile extension(platform::packetTunnelExtensionPath());
  if (carrier == platform::TunnelCarrier::PacketTunnelExtension)
    extension.open(QIODevice::WriteOnly);
  else
    extension.remove();
}

}  // namespace testsupport
