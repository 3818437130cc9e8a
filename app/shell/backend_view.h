#pragma once
// What the shell's views and services read of the backend access: remote settings and flags,
// the start-page rules of the remote configuration and the host state (whether a host is
// resolved, the chosen API host, whether the hub has answered), and the host refresh that the
// page frame can start. Views bind to it as the singleton HostStatus; it tells them when the
// host state changed (it looks once a second while views use it).

#include "app/core/clock.h"
#include "app/core/service_locator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace app {

class BackendView : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(HostStatus)
  QML_SINGLETON
  Q_PROPERTY(bool domainsResolved READ domainsResolved NOTIFY changed)
  Q_PROPERTY(bool hubConfirmed READ hubConfirmed NOTIFY changed)
  Q_PROPERTY(QString chosenApiHost READ chosenApiHost NOTIFY changed)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  BackendView() = default;

 public:
  static BackendView* create(QQmlEngine*, QJSEngine*);

  // A remote setting of the current key map; none when the configuration lacks it.
  std::optional<QString> remoteValue(const QString& key) const;
  bool isRemoteFlagOn(const QString& key) const;
  QString anonymousStartPage() const;
  bool regionMaskingEnabled() const;

  bool domainsResolved() const;
  QString chosenApiHost() const;
  // False until the host resolution has taken in an answer of the hub with a non-empty host
  // list.
  bool hubConfirmed() const;

  // Starts a host refresh: with the progress overlay unless silent; the reset run without the
  // host check. The host-refresh subsystem provides it.
  Q_INVOKABLE void refreshHubHosts(bool silent = false, bool hostCheck = true);
  std::function<void(bool silent, bool hostCheck)> refreshHubHostsHook;

  // Tells the views now (instead of at the next look).
  void notifyHostState();

 Q_SIGNALS:
  void changed();

 private:
  void watch();
  bool lastResolved_ = false;
  bool lastConfirmed_ = false;
  QString lastHost_;
  QPointer<ClockTimer> timer_;
};

inline BackendView& backendView() { return service<BackendView>(); }

}  // namespace app
