#pragma once
// The library's end of the tunnel bridge: the method channel "com.quorvane.app/vpn" that the
// native host answers, and where the tunnel runs (privileged helper or packet-tunnel
// extension).

#include "platform/channel/method_channel.h"

#include <QString>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

inline const QString kVpnChannelName = QStringLiteral("com.quorvane.app/vpn");

// The answer of one call. A missing channel (no host bound) answers "not implemented".
QCoro::Task<platform::MethodReply> callVpnMethod(QString method, platform::MethodArguments arguments = {});
// The answer's value; an error answer or a missing method is logged and gives none.
QCoro::Task<std::optional<QVariant>> invokeVpnMethod(QString method, platform::MethodArguments arguments = {});

// True when the tunnel runs through the privileged helper: the plug-ins folder (setting
// "host.plugins_dir", default the executable's "../plugins") holds no PacketTunnel.appex.
bool isHelperMode();

}  // namespace app
