#pragma once
// What the shell reads of the backend access: remote settings, remote flags, the start page
// rules of the remote configuration and the host state (whether hosts are resolved, the
// chosen API host, whether the hub answered), and the host refresh it can start. The backend
// folder provides the real one; until then remote settings come from the configuration map of
// app/core and the host state is what was last set.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace app {

class BackendView : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(HostState)
  QML_SINGLETON
  Q_PROPERTY(bool domainsResolved READ domainsResolved NOTIFY changed)
  Q_PROPERTY(bool hubConfirmed READ hubConfirmed NOTIFY changed)
  Q_PROPERTY(QString chosenApiHost READ chosenApiHost NOTIFY changed)
 public:
  static BackendView* create(QQmlEngine*, QJSEngine*);

  // A remote setting of the current key map, as text; none when the configuration lacks it.
  virtual std::optional<QString> remoteValue(const QString& key) const;
  // The remote flag object's "status" is a truth text and one of its rules matches this
  // application.
  virtual bool isRemoteFlagOn(const QString& key) const;
  virtual QString anonymousStartPage() const { return anonymousStartPage_; }
  virtual bool regionMaskingEnabled() const { return regionMasking_; }

  virtual bool domainsResolved() const { return domainsResolved_; }
  virtual bool hubConfirmed() const { return hubConfirmed_; }
  virtual QString chosenApiHost() const { return chosenApiHost_; }
  // Starts a host refresh: with the progress overlay unless silent; the reset run without the
  // host check.
  Q_INVOKABLE virtual void refreshHubHosts(bool silent = false, bool hostCheck = true);

  // The state as the backend (or a test) last set it.
  void setHostState(bool domainsResolved, bool hubConfirmed, const QString& chosenApiHost);
  void setStartPageRules(const QString& anonymousStartPage, bool regionMasking);
  int refreshRequests() const { return refreshRequests_; }

 Q_SIGNALS:
  void changed();

 protected:
  bool domainsResolved_ = false;
  bool hubConfirmed_ = false;
  QString chosenApiHost_;
  QString anonymousStartPage_;
  bool regionMasking_ = false;
  int refreshRequests_ = 0;
};

BackendView& backendView();
void setBackendView(std::unique_ptr<BackendView> view);

}  // namespace app
