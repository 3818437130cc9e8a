#pragma once
// The state of the home screen (route "home"): follows the connection through its change
// notifications, derives the status word and the status text, guards taps of the connect
// control and runs the connect action (`toggleConnection`). The view only lays out and binds.

#include "app/content/notices/notices.h"
#include "app/core/clock.h"
#include "app/shell/lifecycle.h"
#include "home_status.h"

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace app {

class HomeConnection;

class HomeScreenState : public ScreenState, public HomeNoticeHost {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString statusWord READ statusWord NOTIFY statusChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY statusChanged)
  Q_PROPERTY(bool tunnelUp READ tunnelUpSeen NOTIFY statusChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY statusChanged)
  Q_PROPERTY(bool internetUnverified READ internetUnverified NOTIFY statusChanged)
  Q_PROPERTY(bool globalMode READ globalModeSeen NOTIFY imageChanged)
  Q_PROPERTY(QString connectionImage READ connectionImage NOTIFY imageChanged)
  Q_PROPERTY(QString expiryNotice READ expiryNotice NOTIFY expiryNoticeChanged)
 public:
  explicit HomeScreenState(QObject* parent = nullptr);
  ~HomeScreenState() override;

  QString statusWord() const { return statusWord_; }
  QString statusText() const;
  bool busy() const { return busy_; }
  bool tunnelUpSeen() const { return tunnelUpSeen_; }
  bool connected() const;
  bool internetUnverified() const;
  bool globalModeSeen() const { return globalModeSeen_; }
  QString connectionImage() const { return connectionImage_; }
  // The plan-expiry message while it shows (10 s), else empty.
  QString expiryNotice() const { return expiryNotice_; }
  void showExpiryNotice();

  // The tap guard of the connect control (also Enter while the control has focus).
  Q_INVOKABLE void onConnectPressed();
  // The toolbar's login control (shown while nobody is signed in): without a record or plan
  // time the guest offer, else the guest's status prompt.
  Q_INVOKABLE void onLoginPressed();
  // The connect action: connect, or disconnect when the tunnel is up. A call while one runs
  // returns at once.
  QCoro::Task<> toggleConnection();
  void updateStatusWord();
  QStringList statusTextKeys() const;
  void onConnectionChanged();
  void startUserRefreshTimer();
  void showConnectionError();
  // The application came back to the foreground (its state became active): the wake-up ad,
  // the launch time, the tunnel's status, the host, the user and the configuration.
  void onResumed();
  QCoro::Task<> resume();

  // The home notice's flags (HomeNoticeHost).
  bool isNoticeHostMounted() const override { return isMounted(); }
  bool noticeShowing() const override { return noticeShowing_; }
  void setNoticeShowing(bool showing) override { noticeShowing_ = showing; }
  bool dontShowAgain() const override { return dontShowAgain_; }
  void setDontShowAgain(bool value) override { dontShowAgain_ = value; }

  // How many toggles started (tests and the benchmark).
  int toggleCount() const { return toggleCount_; }
  // The longest wait for the internet verification after a connect.
  static constexpr Milliseconds kInternetWaitLimit{30000};

 Q_SIGNALS:
  void statusChanged();
  void imageChanged();
  void expiryNoticeChanged();
  // A toggle ended (its direction: true for a connect).
  void toggleFinished(bool connect);

 protected:
  void init() override;

 private:
  void setBusy(bool busy, ToggleDirection direction);
  void finishToggle();
  // Clears the busy mark and re-derives the word before a prompt that ends the action.
  void endBeforePrompt();
  void chooseConnectionImage();
  QCoro::Task<> runToggle();

  HomeConnection& connection_;
  bool busy_ = false;
  ToggleDirection direction_ = ToggleDirection::None;
  QString statusWord_;
  bool tunnelUpSeen_ = false;
  int internetStateSeen_ = 0;
  bool reconnectingSeen_ = false;
  bool globalModeSeen_ = false;
  QString connectionImage_;
  QString expiryNotice_;
  QString themeSeen_;
  QDateTime lastToggleAt_;
  ClockTimer* userRefreshTimer_ = nullptr;
  bool accessRecheckPending_ = false;
  bool noticeShowing_ = false;
  bool dontShowAgain_ = false;
  int toggleCount_ = 0;
};

}  // namespace app
