#pragma once
// What the home screen uses of the connection and user subsystems, and the prompts it opens.
// The connection folder registers its `HomeConnection` in the ServiceLocator; until then a
// stand-in reads the core's tunnel fields and refuses to connect with "1000" (no helper link).
// The prompts default to the shell's dialogs and `navigate`; tests replace both.

#include "app/core/connection_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class HomeConnection : public QObject {
  Q_OBJECT
 public:
  ~HomeConnection() override = default;

  // The service's state (`ConnectionService`).
  virtual bool tunnelUp() const = 0;
  virtual int internetState() const = 0;  // -1 failed, 0 not yet known, 1 verified
  virtual ConnectionService::State state() const {
    return ConnectionService::stateOf(tunnelUp(), internetState());
  }
  virtual bool isConnected() const = 0;
  virtual bool reconnecting() const = 0;  // a reconnect token is held
  virtual bool isGlobalMode() const = 0;
  virtual bool usesProxy() const = 0;
  // The "default_translation_key" of the current mode's entry, else the mode key.
  virtual QString routingModeTextKey() const = 0;
  // The remote internet test's "on_fail_action" is "disconnect".
  virtual bool disconnectOnInternetFailure() const = 0;
  virtual QString lastErrorCode() const = 0;  // empty when none
  // The selection holds a node record to connect to.
  virtual bool hasSelectedNode() const = 0;
  // "name|type" of the selected node, none without one.
  virtual std::optional<QString> selectedNodeText() const = 0;

  // Disconnects (listeners notified) and completes when the tunnel is down.
  virtual QCoro::Task<> disconnect() = 0;
  // The signed-in user's status refresh before a connect (10-second cap, "used" mark, node).
  virtual QCoro::Task<> refreshUserStatus(std::optional<QString> nodeText) = 0;
  // Token, node and routing mode handed to the tunnel, together.
  virtual QCoro::Task<> prepare() = 0;
  // Switches the tunnel on; the host's code, none when it answered nothing.
  virtual QCoro::Task<std::optional<QString>> connect() = 0;
  // The 60-second refresh while connected: the user status (fresh for 300 s) and the tunnel's.
  virtual QCoro::Task<> periodicRefresh() = 0;
  // The host's access check: a code other than "0" is held; asked again with initAccess.
  virtual bool hasAccessError() const { return false; }
  virtual QString accessCode() const { return {}; }
  virtual QCoro::Task<> initAccess() { co_return; }
  // The application came back: the tunnel's status (with the internet verification, listeners
  // told; a failure ignored), then, unless a network change is being waited for, the public
  // address when it is stale.
  virtual QCoro::Task<> refreshOnResume() { co_return; }
  // While the home screen lives the host's events and the platform's network changes reach the
  // connection; the function given back removes both again.
  virtual std::function<void()> listen() {
    return [] {};
  }

 Q_SIGNALS:
  // After every change of the service's state that its listeners are told of
  // (`ConnectionService::changed`); what waits for the state awaits this signal.
  void changed();
};

// The connection registered in the locator (a test's), else the connection folder's service once
// the start-up has made it, else the stand-in (made once).
HomeConnection& homeConnection();

// The dialogs and routes the home screen's actions open. Each call gets the screen's context.
class HomePrompts {
 public:
  virtual ~HomePrompts() = default;
  virtual void showConnectionError(QObject* context, const QString& code);
  // The host's access check failed with the code.
  virtual void showAccessError(QObject* context, const QString& code);
  // The no-location dialog; true when its button was pressed.
  virtual QCoro::Task<bool> showNoLocation(QPointer<QObject> context);
  // The plan-expired dialog: true, "share" or nothing.
  virtual QCoro::Task<QVariant> showPlanExpired(QPointer<QObject> context, bool signedIn);
  // The account-required dialog.
  virtual QCoro::Task<> showAccountRequired(QPointer<QObject> context);
  // The guest offer (connectAfter: connect once the guest session runs).
  virtual QCoro::Task<> offerGuestMode(QPointer<QObject> context, bool connectAfter);
  // The guest's status prompt (sign up or sign in).
  virtual QCoro::Task<> showGuestStatusPrompt(QPointer<QObject> context);
  virtual void openRoute(QObject* context, const QString& route, const QVariantMap& extra);
  // Pushes a page over the current one (the popular-sites panel after a connect).
  virtual void pushRoute(QObject* context, const QString& route, const QVariantMap& extra);
};

// The prompts registered in the locator (a test's), else the shell's own.
HomePrompts& homePrompts();

// After a plan prompt: true opens "store", "share" opens "share".
void openPlanUpgradeTarget(QObject* context, const QVariant& result);

}  // namespace app
