#pragma once
// The account page (route "account"), its summary card, and the account-manage page's own state.
// The page greets the user, leads to the account-manage page, shows the badge of the user's type,
// the summary card and the user's plans (the view "MyPlans", when registered), and offers the
// account deletion when the remote flag "acc_deletion_status" is on. It makes no request of its
// own. A visitor who is not signed in gets the account-required prompt in place of the page, except
// after a deletion confirmed here.
//
// The summary card shows the plan's end or the data left (a tap toggles; it turns by itself to
// what has run out) and the points, which lead to the share page. With less than an hour left
// it counts the time down by the minute and marks the plan ended below 61 seconds.

#include "app/core/clock.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace app {

class AccountPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString userName READ userName NOTIFY changed)
  Q_PROPERTY(QString userType READ userType NOTIFY changed)
  // "vip", "regular" or "free" (every other type).
  Q_PROPERTY(QString badgeKind READ badgeKind NOTIFY changed)
  Q_PROPERTY(bool deletionOffered READ deletionOffered CONSTANT)
  Q_PROPERTY(bool deletionConfirmed READ deletionConfirmed NOTIFY changed)
 public:
  explicit AccountPageState(QObject* parent = nullptr);
  ~AccountPageState() override { dispose(); }

  // The record's name, in the form normalizePhoneNumber gives a phone number; empty without.
  QString userName() const { return userName_; }
  // The record's access type, "free" without one.
  QString userType() const { return userType_; }
  QString badgeKind() const;
  // Read once, when the page is made.
  bool deletionOffered() const { return deletionOffered_; }
  bool deletionConfirmed() const { return deletionConfirmed_; }

  // The first display and every change of the user or the language.
  void onUserChanged();
  Q_INVOKABLE void editAccount();
  // The deletion dialog; a confirmed deletion keeps the prompt away when the sign-out follows.
  Q_INVOKABLE void deleteAccount();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> promptAfterFrame();
  QCoro::Task<> runDeletion();

  QString userName_;
  QString userType_ = QStringLiteral("free");
  bool deletionOffered_ = false;
  bool deletionConfirmed_ = false;
};

// The account-manage page (route "accountManage") around its three forms
// (contact_change_forms.h of app/account): a visitor who is not signed in gets the
// account-required prompt in place of the page.
class AccountManagePageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit AccountManagePageState(QObject* parent = nullptr) : ScreenState(parent) {}
  ~AccountManagePageState() override { dispose(); }
  // The first display and every change of the user or the language.
  void onUserChanged();

 protected:
  void init() override;
};

class AccountSummaryCardState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool expired READ expired NOTIFY changed)
  Q_PROPERTY(bool noData READ noData NOTIFY changed)
  Q_PROPERTY(bool showDataLeft READ showDataLeft NOTIFY changed)
  Q_PROPERTY(QString dataLeft READ dataLeft NOTIFY changed)
  Q_PROPERTY(int points READ points NOTIFY changed)
  // The plan's end, "yyyy-MM-dd " and "HH:mm"; empty without a record or an end.
  Q_PROPERTY(QString endDate READ endDate NOTIFY changed)
  Q_PROPERTY(QString endTime READ endTime NOTIFY changed)
 public:
  explicit AccountSummaryCardState(QObject* parent = nullptr);
  ~AccountSummaryCardState() override { dispose(); }

  bool expired() const { return expired_; }
  bool noData() const { return noData_; }
  bool showDataLeft() const { return showDataLeft_; }
  QString dataLeft() const { return dataLeft_; }
  int points() const { return points_; }
  QString endDate() const;
  QString endTime() const;
  Milliseconds remaining() const { return remaining_; }
  bool minuteTimerRunning() const { return !minuteTimer_.isNull(); }

  // The first display and every change of the user state.
  void onUserChanged();
  // The minute step.
  void tick();
  Q_INVOKABLE void toggle();
  // The points tile: the share page in place of the account page.
  Q_INVOKABLE void openShare();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void stopTimer();

  Milliseconds remaining_{0};
  QString dataLeft_;
  QPointer<ClockTimer> minuteTimer_;
  bool expired_ = false;
  bool noData_ = false;
  bool showDataLeft_ = false;
  int points_ = 0;
};

}  // namespace app
