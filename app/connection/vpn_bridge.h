#pragma once
// The calls of the tunnel bridge: every method of the native host's channel
// "com.quorvane.app/vpn" goes through invokeVpnMethod, which reports a platform error to the
// host's log and hands its caller an answer that says whether the call succeeded.

#include "app/core/clock.h"
#include "platform/channel/method_channel.h"

#include <QString>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

inline const QString kVpnChannelName = QStringLiteral("com.quorvane.app/vpn");

// The library end of the bridge channel, or none while no registry is attached.
platform::MethodChannel* vpnChannel();

// What a bridge call gave: a value (possibly none) on success; otherwise the failure.
struct VpnAnswer {
  enum class Outcome { Value, PlatformError, OtherFailure };
  Outcome outcome = Outcome::OtherFailure;
  QVariant value;      // the host's answer (invalid: the host answered nothing)
  QString errorCode;   // platform error
  QString errorMessage;

  bool ok() const { return outcome == Outcome::Value; }
  bool isPlatformError() const { return outcome == Outcome::PlatformError; }
  bool hasValue() const { return ok() && value.isValid() && !value.isNull(); }
  static VpnAnswer fromReply(const platform::MethodReply& reply);
};

// Sends one method straight on the channel, without reports (the host's reply as it came;
// no channel counts as "not implemented").
QCoro::Task<platform::MethodReply> callVpnChannel(QString method, platform::MethodArguments arguments = {});

// Sends one method through the wrapper: a platform error of any method but "get_status" is
// printed to the host log as "<method>: <error>"; the answer tells the caller whether the call
// went through, so that values sent are recorded only after a successful send.
QCoro::Task<VpnAnswer> invokeVpnMethod(QString method, platform::MethodArguments arguments = {});

// The same with a time limit of the current clock: nothing when the limit passes first.
QCoro::Task<std::optional<VpnAnswer>> invokeVpnMethodWithin(QString method, platform::MethodArguments arguments,
                                                           Milliseconds limit);

// Sends "print" {"message"}; every failure is swallowed. Not awaited by callers that do not
// need the order.
QCoro::Task<> nativePrint(QString message);

// The host's error codes as the application names them; other codes pass unchanged.
QString mapNativeErrorCode(const QString& code);

}  // namespace app
