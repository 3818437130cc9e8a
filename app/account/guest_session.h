#pragma once
// Guest sessions: the backend hands this device a guest record (login token, user id, access
// type, plan end and data allowance) when the request carries the two values of the tunnel
// core. The request, the parse of its answer, the user-state operation that makes the record
// current and stores it, and the texts a refusal is shown with. The offer on the home screen,
// its dialogs and the connect after a started session belong to the home screen.

#include "app/core/json.h"
#include "app/core/models/user_record.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;
class UserModel;

// UserRecord.fromGuestData: fills the record from the guest answer's "data" object. A level
// that is not a map ends the parse silently, keeping the fields read so far.
void fillFromGuestData(UserRecord& record, const Json& data);
UserRecord userRecordFromGuestData(const Json& data);

// POST "/api/v3/guest/get" (no legacy path), unsigned, with the tunnel core's two values (read
// first through the connection service when one is missing, waiting at most 5 seconds).
// Throws ApiException for a transport "error", AccountRefusal with the server's reason (empty
// when there is none) when data.status is not "ok".
QCoro::Task<UserRecord> requestGuestSession(BackendApiClient& api);

// UserModel.startGuestSession: requests a guest record (through the registered backend client),
// makes it the current record, stores it (secure key "user"), notifies and gives it. A failure
// leaves the current record unchanged and is thrown as handleApiError (without notifying) made
// it.
QCoro::Task<UserRecord> startGuestSession(UserModel& state);

// The text a refused guest session is shown with, from the raw message by exact comparison.
struct GuestRefusal {
  QString message;
  bool deviceLimitReached = false;  // "over limit guest": the preference "guest" is set
};
GuestRefusal guestRefusalFor(const QString& rawMessage);

// The bookkeeping of the two outcomes: the preference "guest" (set after a started session and
// when the device reached its guest limit) and the analytics event "guest_mode". Returns the
// text to show for a refusal.
QCoro::Task<> recordGuestSessionStarted();
QCoro::Task<QString> recordGuestSessionRefused(QString rawMessage);

}  // namespace app
