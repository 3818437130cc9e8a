#pragma once
// The tunnel state that the core services see of the connection subsystem: what the host last
// reported of the tunnel, the internet verification's outcome and the host's access answer,
// one derived `State`, and the `changed` signal. The connection subsystem derives its
// `ConnectionService` behaviour from this class and sets the factory in serviceFactories();
// only the service itself writes its state.

#include "clock.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The machine's public-IP facts as the connection subsystem knows them: the address seen with
// the tunnel down and its ISP (empty while unknown), and the last known ones (also from the
// cache of an earlier run).
struct PublicIpFacts {
  QString ip, isp, ispKeyword;
  QString lastIp, lastIsp, lastIspKeyword;
};

class ConnectionService : public QObject {
  Q_OBJECT
  Q_PROPERTY(State state READ state NOTIFY changed)
 public:
  // The tunnel as the host last reported it, with the internet verification's outcome.
  enum class State {
    Down,      // no tunnel
    Up,        // up; the internet is not verified yet (a test may be running)
    Verified,  // up, and an internet test answered (or none is configured)
    Failed,    // up, and the internet verification failed
  };
  Q_ENUM(State)
  // The state of a tunnel flag and an internet state (-1 failed, 0 not yet tested, 1 verified).
  static State stateOf(bool tunnelUp, int internetState);

  ConnectionService() = default;
  ~ConnectionService() override = default;

  State state() const { return stateOf(tunnelUp_, internetState_); }
  bool tunnelUp() const { return tunnelUp_; }
  // -1 failed, 0 not yet tested, 1 verified; 0 whenever the tunnel went down.
  int internetState() const { return internetState_; }
  // How many internet verifications run now.
  virtual int internetTestRuns() const { return 0; }
  // The host's last answer to "access": none without one, else its code ("0": granted).
  std::optional<QString> accessCode() const { return accessCode_; }
  // The two tunnel-property texts the guest request carries (empty until loaded).
  virtual QString securityVersion() const { return {}; }
  virtual QString signature() const { return {}; }

  // Waits until `settled` holds for the state, looking again at each `changed` (never by
  // polling), at most `limit` of the application clock; whether it held in time. For example
  // the end of the verification after a connect: waitForState(s != State::Up, limit).
  QCoro::Task<bool> waitForState(std::function<bool(State)> settled, Milliseconds limit);

  // What the start-up screen and the host refresh ask of the tunnel. The core's versions talk
  // to the tunnel bridge directly (channel "com.quorvane.app/vpn"); the connection subsystem
  // overrides them with its locks, rules and state.
  //
  // Never fails: stage 24.0, "access" on the tunnel bridge, the answer's text as accessCode
  // (none without answer; the error's code for an error answer, "2000" for any other failure),
  // stage 25.0.
  virtual QCoro::Task<> requestAccess();
  // Stops the tunnel ("off"); failures are swallowed.
  virtual QCoro::Task<> disconnect();
  // Hands the current user's credentials to the native side ("set_token"); the user state
  // calls it when the signed-in user changes. Here it does nothing.
  virtual QCoro::Task<> sendTokenToNative();
  // "get_status": a boolean answer sets tunnelUp; otherwise (and on a failure) the fallback
  // when given. With checkInternet and the tunnel up, the internet state is verified.
  virtual QCoro::Task<> refreshStatus(std::optional<bool> fallback, bool checkInternet = false,
                                      bool notify = false);
  // Loads the tunnel's property texts (security version, signature); not awaited by callers.
  virtual QCoro::Task<> loadTunnelProperties();
  // The stored split filter (preference "splitModeFilter"), none when never set.
  virtual std::optional<QString> storedSplitFilter() const;
  // Stores the split filter ("" is global mode) when it changed and notifies.
  virtual void setSplitFilter(const QString& filter);
  // Sends the routing mode and split rules to the tunnel core.
  virtual QCoro::Task<> applyRoutingMode();
  // True unless split mode is available and a split filter is chosen.
  virtual bool isGlobalMode() const;
  // The public-IP facts; none here.
  virtual PublicIpFacts publicIpFacts() const { return {}; }
  // A lookup outside the connection subsystem found the machine's country (source "ping": the
  // backend's answer); the public-IP facts note where and when. Here nothing is kept.
  virtual void noteCountrySource(const QString& source) { Q_UNUSED(source); }
  // Looks the public address (and its country) up; the sign-up starts it when it knows none.
  // Here it does nothing.
  virtual QCoro::Task<> lookupPublicIp();

  // Tells the listeners (changed).
  void notify() { Q_EMIT changed(); }

 Q_SIGNALS:
  // After each operation that changed what listeners see: a connect or disconnect that ended,
  // a status refresh asked to notify, an internet verification's outcome, a reconnect mark, the
  // routing mode. The steps inside a node or routing-mode restart (down, then up again) are
  // not announced, nor is a failed recheck of a verified tunnel during its first 5 s.
  void changed();

 protected:
  // The service's own records of what the host and the verification reported.
  void storeTunnelUp(bool up) { tunnelUp_ = up; }
  void storeInternetState(int value) { internetState_ = value; }
  void storeAccessCode(std::optional<QString> code) { accessCode_ = std::move(code); }

 private:
  bool tunnelUp_ = false;
  int internetState_ = 0;
  std::optional<QString> accessCode_;
};

}  // namespace app
