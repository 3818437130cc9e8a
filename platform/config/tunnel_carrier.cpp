/*
 * Chooses the tunnel's back end by a chain of lookups: the configured folder gives the extension's
 * path, and whether anything exists there decides the carrier.
 */
#include "tunnel_carrier.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace platform {

namespace {
const Setting<QString> kPluginsFolder{"host.plugins_dir", {}};
}  // namespace

QString pluginsFolder() {
  const QString configured = read(kPluginsFolder);
  // A setting given as an empty text counts as absent, so the default folder applies.
  if (!configured.isEmpty()) return configured;
  return QDir(QCoreApplication::applicationDirPath())
      .absoluteFilePath(QStringLiteral("../plugins"));
}

QString packetTunnelExtensionPath() {
  return pluginsFolder() + QStringLiteral("/PacketTunnel.appex");
}

TunnelCarrier tunnelCarrier() {
  return QFileInfo::exists(packetTunnelExtensionPath()) ? TunnelCarrier::PacketTunnelExtension
                                                        : TunnelCarrier::Helper;
}

}  // namespace platform
