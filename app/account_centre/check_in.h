#pragma once
// The daily check-in: the request (status only, or a check-in), and the home
// screen's check-in card with its dialogs. The counters live on the user record
// (`checkedInCount`, `checkInLimit`); the user model's `applyCheckInStatus`,
// `refreshCheckInStatus` and `checkIn` are in check_in.cpp. The limits and the
// counting are the backend's: the card shows what the answers say.

#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The freshness and in-flight key of the check-in status.
inline const QString kCheckInStatusKey = QStringLiteral("checkin_stat");

// "/api/v3/user/checkin" (legacy "/light/dispatch/v2?cmd=checkin") with "token"
// and "skip_checkin". The answer's "data" when its "status" is "ok" or `skip`
// is set; otherwise ApiException built from the data map itself (its "reason",
// "error_key", counters and next time, with the data's "message", else the
// translated "error_503"); ApiException for an answer with "error".
QCoro::Task<Json> requestCheckIn(QString token, bool skip = false);

// A server time of a check-in answer when it is a real one: none for none, a
// text that does not parse, or a year of 1 or less (the zero time).
std::optional<QDateTime> checkInTime(const Json& value);

// What the failure dialog of a refused check-in says: a warning ("not access", "already
// checkin") or an error, its title keys (the first that exists is the title; for "already
// checkin" the answer's "error_key" followed by "_checked_in_title" first, but only with a
// usable next time), its message and the analytics type. Applies the refusal's counters.
struct CheckInFailure {
  bool warning = false;
  QStringList titleKeys;
  QString message;
  std::optional<QString> type;
};
CheckInFailure describeCheckInFailure(std::exception_ptr error);

// The check-in card's state. A press shows the check-in pop-up ad, then checks
// in (one at a time): a user who is not signed in gets the account-required
// prompt; with "checkin_status" off the off dialog shows and nothing is sent.
class CheckInButtonState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString countText READ countText NOTIFY changed)
  Q_PROPERTY(bool checkedIn READ checkedIn NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
 public:
  explicit CheckInButtonState(QObject* parent = nullptr);

  // "3/5" (the "checkin_count_status" text) when both the count and the limit
  // are at least 1.
  QString countText() const;
  // At least one check-in counted: the card takes the theme's button colours.
  bool checkedIn() const;
  bool busy() const { return busy_; }

  Q_INVOKABLE void press();
  // The press handler without the pop-up ad; completes when the outcome dialog
  // is shown.
  QCoro::Task<> checkIn();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void onCheckedIn(const Json& answer);
  QCoro::Task<> onCheckInFailed(std::exception_ptr error);
  void showCheckInOff();

  bool busy_ = false;
};

}  // namespace app
