#pragma once
// The pure parts of the home screen: the status word, the candidate keys of the status text,
// the traffic text the connect checks compare (byte sizes: app/shell/byte_size.h), and the
// decision on a tap of the connect control.

#include "app/core/models/user_record.h"
#include "app/shell/byte_size.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace app {

inline const QString kUnlimitedTraffic = QStringLiteral("\u221E");

// The data left of a user: "0 B" without a record, "∞" for an unlimited allowance, the byte
// size of an allowance above 0, else "0 B".
QString remainingTrafficText(const UserRecord* user);
// Whether the user has no data left, decided on the number (not on the text).
bool trafficExhausted(const UserRecord* user);
// Plan time left at `now`: none below zero, zero without a record or an end time.
std::chrono::milliseconds remainingPlanTime(const UserRecord* user, const QDateTime& now);

// Which way a running connect action goes.
enum class ToggleDirection { None, Connect, Disconnect };

struct StatusInputs {
  bool reconnecting = false;  // the service holds a reconnect token
  bool tunnelUp = false;
  bool busy = false;
  ToggleDirection direction = ToggleDirection::None;  // of the running action, when busy
  bool isConnected = false;
  int internetState = 0;
  bool packetTunnel = false;  // the packet-tunnel extension is the back end
};

// "connecting", "connected", "disconnecting", "disconnected" or "reconnecting". While an action
// runs the word follows its direction: a connect never shows "disconnecting" and a disconnect
// never shows "connected".
QString statusWordFor(const StatusInputs& in);

struct StatusKeyInputs {
  QString statusWord;
  QString modeTextKey;  // routingModeTextKey of the current mode
  bool globalMode = false;
  bool usesProxy = false;
  bool extensionPresent = false;
};

// The four candidate keys of the status text, most specific first; the last is the bare word.
QStringList statusTextKeys(const StatusKeyInputs& in);

// What a tap of the connect control leads to.
enum class TapOutcome { Toggle, Debounced, OfferGuest, AccountRequired };

struct TapInputs {
  bool signedIn = false;
  const UserRecord* user = nullptr;
  std::chrono::milliseconds planTimeLeft{0};
  qint64 msSinceLastToggle = 0;
};

// Signed in, or a record with at least 1 s of plan time and data left: a toggle, unless the last
// one ended 100 ms ago or less. Without a record or plan time: the guest offer; with plan time
// but no data: the account-required prompt.
TapOutcome decideTap(const TapInputs& in);

}  // namespace app
