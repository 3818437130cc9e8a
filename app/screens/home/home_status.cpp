/*
 * Holds the home screen's decisions as functions of their arguments, with no state kept between
 * calls. The caller gathers the inputs, including the current time, so the rules never read a
 * clock themselves. The tap decision uses the same exhaustion rule that is offered to other
 * callers.
 */
#include "home_status.h"

namespace app {

// An allowance of 0.4 is exhausted here, although remainingTrafficText() still formats it as an
// amount above zero. NaN fails the comparison and so counts as exhausted too.
bool trafficExhausted(const UserRecord* user) {
  if (!user) return true;
  if (!user->flow) return false;  // unlimited
  // Less than one whole byte left (or no number at all) is no data left.
  return !(*user->flow >= 1.0);
}

QString remainingTrafficText(const UserRecord* user) {
  if (!user) return kZeroTraffic;
  if (!user->flow) return kUnlimitedTraffic;
  const double flow = *user->flow;
  return flow > 0 ? formatByteSize(flow) : kZeroTraffic;
}

std::chrono::milliseconds remainingPlanTime(const UserRecord* user, const QDateTime& now) {
  if (!user || !user->endTime || !user->endTime->isValid()) return std::chrono::milliseconds(0);
  const qint64 left = now.msecsTo(*user->endTime);
  return std::chrono::milliseconds(left > 0 ? left : 0);
}

QString statusWordFor(const StatusInputs& in) {
  if (in.reconnecting) return QStringLiteral("reconnecting");
  const auto upWord = [&] {
    // A failed check (-1) also reads "connected", because the check is over; "connecting" is left
    // for a state of 0 that isConnected does not already cover.
    return (in.isConnected || in.internetState != 0) ? QStringLiteral("connected")
                                                     : QStringLiteral("connecting");
  };
  if (!in.busy) return in.tunnelUp ? upWord() : QStringLiteral("disconnected");
  if (in.direction == ToggleDirection::Disconnect) return QStringLiteral("disconnecting");
  if (in.direction == ToggleDirection::Connect) {
    if (!in.tunnelUp || in.packetTunnel) return QStringLiteral("connecting");
    return upWord();
  }
  // Busy without a known direction: the table by the tunnel alone.
  if (!in.tunnelUp) return QStringLiteral("disconnecting");
  return in.packetTunnel ? QStringLiteral("connecting") : upWord();
}

QStringList statusTextKeys(const StatusKeyInputs& in) {
  const QString scope = in.globalMode ? QStringLiteral("global") : QStringLiteral("split");
  const QString method = in.usesProxy          ? QStringLiteral("proxy")
                         : in.extensionPresent ? QStringLiteral("net_ext")
                                               : QStringLiteral("tun");
  const QString w = in.statusWord;
  // For "connected" in global mode over tun with the mode key "global_tun", the list is
  // connected_global_tun twice, then connected_global, then connected.
  return {w + QLatin1Char('_') + in.modeTextKey,
          w + QLatin1Char('_') + scope + QLatin1Char('_') + method, w + QLatin1Char('_') + scope,
          w};
}

TapOutcome decideTap(const TapInputs& in) {
  const bool timeLeft = in.planTimeLeft >= std::chrono::seconds(1);
  const bool accepted = in.signedIn || (in.user && timeLeft && !trafficExhausted(in.user));
  // A tap 100 ms after the last toggle is dropped, one at 101 ms goes through. Signed-in users
  // skip the plan and data checks.
  if (accepted) return in.msSinceLastToggle > 100 ? TapOutcome::Toggle : TapOutcome::Debounced;
  if (!in.user || !timeLeft) return TapOutcome::OfferGuest;
  return TapOutcome::AccountRequired;
}

}  // namespace app
