#pragma once
// The library's end of the tunnel bridge: the method channel "com.quorvane.app/vpn" that the
// native host answers, and where the tunnel runs (privileged helper or packet-tunnel
// extension).

#include "platform/channel/method_channel.h"

#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

inline const QString kVpnChannelName = QStringLiteral("com.quorvane.app/vpn");

// The answer of one call. A missing channel (no host bound) answers "not implemented".
QCoro::Task<platform::MethodReply> callVpnMethod(QString method,
                                                 platform::MethodArguments arguments = {});
// What a wrapped call gave: a value (possibly none) on success; otherwise the failure.
struct VpnAnswer {
  enum class Outcome { Value, PlatformError, OtherFailure };
  Outcome outcome = Outcome::OtherFailure;
  QVariant value;  // the host's answer (invalid: the host answered nothing)
  QString errorCode;
  QString errorMessage;

  bool ok() const { return outcome == Outcome::Value; }
  bool isPlatformError() const { return outcome == Outcome::PlatformError; }
  bool hasValue() const { return ok() && value.isValid() && !value.isNull(); }
  static VpnAnswer fromReply(const platform::MethodReply& reply);
};

// The one wrapper of bridge calls: a platform error of any method but "get_status" is printed
// to the host's log as "<method>: <error>"; the answer tells the caller whether the call went
// through, so that values sent are recorded only after a successful send.
QCoro::Task<VpnAnswer> invokeVpnMethod(QString method, platform::MethodArguments arguments = {});
// The same within a time limit of the current clock: none when the limit passes first.
QCoro::Task<std::optional<VpnAnswer>> invokeVpnMethodWithin(QString method,
                                                            platform::MethodArguments arguments,
                                                            std::chrono::milliseconds limit);
// Sends "print" {"message"}; every failure is swallowed.
QCoro::Task<> nativePrint(QString message);
// The host's error codes as the application names them; other codes pass unchanged.
QString mapNativeErrorCode(const QString& code);

// True when the helper runs as this user rather than root (setting "helper.user_mode", off
// unless a development arrangement sets it): such a helper can make no tunnel device, so
// connections through it use proxy mode.
bool helperRunsAsUser();

}  // namespace app
