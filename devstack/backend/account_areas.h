#pragma once
// What the account-maintenance areas of the development backend keep in memory: the
// verification codes, the sign-up settings, the QR tokens, the user-name recovery's settings,
// and the refusals a test has armed. They load from backend.json ("signup", "qr", "contacts")
// and go back to it on /control/reset; the controls are account_control.h's.

#include "codes.h"
#include "json.h"
#include "qr_store.h"
#include "router.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

namespace devstack {

class BackendState;

struct AccountAreas {
  explicit AccountAreas(AccountStore& accounts) : qr(accounts) {}

  CodeStore codes;
  QrStore qr;

  // Sign-up.
  QStringList invitationCodes;  // the "invitation_code" values that name a referrer
  int signupDeviceLimit = 10;   // sign-ups per device before "over limit users"
  int suggestionCount = 3;      // user names per suggestion answer
  // The accounts each device made (sign-up) or is linked to (control), by uid.
  QHash<QString, QList<qint64>> accountsByDevice;
  QHash<QString, int> signupsByDevice;

  // User-name recovery: names shown masked, and the requests allowed per device and window.
  QStringList maskedNames;
  int contactRateRequests = 5;
  qint64 contactRateWindowMs = 60000;
  QHash<QString, std::deque<qint64>> contactRequestsByDevice;

  // Refusals armed by a test: the current path of an operation -> its reason, for `times`
  // requests (negative: until cleared).
  struct Armed {
    QString reason;
    int times = -1;
  };
  QHash<QString, Armed> refusals;
  // The current paths whose answers the refusal control can replace (filled as routes are
  // added; kept across resets).
  QStringList armablePaths;

  // The time codes, QR tokens and rate limits count in (tests may replace it).
  std::function<qint64()> now;

  // The armed refusal of an operation, counted down; none when nothing is armed.
  std::optional<ApiReply> takeRefusal(const QString& path);
};

// (Re)loads the areas of `state` from the stack's configuration.
void loadAccountAreas(BackendState& state, const Json& config);

// Adds `handler` under its current path and its legacy twin (none: null), behind the refusal
// control of the current path.
using AreaHandler = ApiReply (*)(BackendState&, const ApiRequest&);
void addAreaRoute(Router& router, BackendState& state, const char* current, const char* legacy,
                  AreaHandler handler);

// "invalid code" or "expired code" for a code that was not taken.
ApiReply codeRefusal(CodeStore::Check check);

// Whether `name` is an account of its kind ("email", "phone" in international digits,
// "username").
bool fitsKind(const QString& name, const QString& kind);

// A flag parameter as clients send it: true, "true" or "1".
bool flagParam(const Json& params, const char* key);

}  // namespace devstack
