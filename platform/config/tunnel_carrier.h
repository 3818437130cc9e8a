#pragma once
// Which back end carries the tunnel, answered in one place for the host and the library: the
// packet-tunnel extension when the plug-ins folder holds PacketTunnel.appex (put there by
// scripts/install-extension), else the privileged helper.

#include "settings.h"

#include <QString>

namespace platform {

enum class TunnelCarrier { Helper, PacketTunnelExtension };

// The plug-ins folder: the setting "host.plugins_dir", by default "../plugins" beside the
// executable.
QString pluginsFolder();
// The packet-tunnel extension's path in the plug-ins folder, whether it is there or not.
QString packetTunnelExtensionPath();
// Asked anew at each call (one look at the file system), so that a changed setting counts.
TunnelCarrier tunnelCarrier();

}  // namespace platform
