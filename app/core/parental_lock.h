#pragma once
// The parental-lock flag, kept in two places (the secure value and the preference
// "parentalLockEnabled"), and their reconciliation at start-up: either place holding true
// leaves both true. The shell derives its `ParentalLockService` (site filter, availability)
// from this class and sets the factory in serviceFactories().

#include <QObject>

#include <memory>

#include <qcoro/qcorotask.h>

namespace app {

class PreferenceStore;

class ParentalLockService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ isEnabled NOTIFY changed)
 public:
  explicit ParentalLockService(std::shared_ptr<PreferenceStore> preferences);
  bool isEnabled() const { return enabled_; }

  // Brings the two places together; any failure ends it silently.
  QCoro::Task<> reconcile();

 Q_SIGNALS:
  void changed();

 protected:
  std::shared_ptr<PreferenceStore> preferences_;
  bool enabled_ = false;
};

}  // namespace app
