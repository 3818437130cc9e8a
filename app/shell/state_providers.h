#pragma once
// The app-wide state holders that every view reads: `LocaleModel` (app/core) and the five
// declared here, each offered to QML as a singleton of Plenvik.Shell and created at its first
// read. The shell declares what it reads of each; the folder that builds a holder derives from
// its class and registers the factory with `StateProvider<T>::setFactory` before the start-up.
// Until then the declared class itself stands in, holding nothing (no user, no nodes, no plans,
// no bookmarks).

#include "app/core/user_state.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

// Creates one holder of type T at its first read and keeps it for the process.
template <typename T>
class StateProvider {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  static void setFactory(Factory factory) { slot().factory = std::move(factory); }
  static T& get() {
    auto& s = slot();
    // The declared class stands in (its constructor is for derived classes only, so that QML
    // asks create() for the one holder instead of making its own).
    struct StandIn : T {};
    if (!s.instance) s.instance = s.factory ? s.factory() : std::make_unique<StandIn>();
    return *s.instance;
  }
  static bool isCreated() { return slot().instance != nullptr; }
  // Forgets the holder and the factory (tests).
  static void reset() {
    slot().instance.reset();
    slot().factory = {};
  }

 private:
  struct Slot {
    Factory factory;
    std::unique_ptr<T> instance;
  };
  static Slot& slot() {
    static Slot s;
    return s;
  }
};

// The app-wide user state. The sign-in subsystem derives from it.
class UserModel : public QObject, public UserStateView {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool signedIn READ isSignedIn NOTIFY changed)
  Q_PROPERTY(QString userType READ userType NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
  Q_PROPERTY(int unreadMessages READ unreadMessages NOTIFY changed)
 public:
  static UserModel* create(QQmlEngine*, QJSEngine*);

  const UserRecord* currentUser() const override { return nullptr; }
  bool isSignedIn() const override { return false; }
  // "anonymous" (no record), "guest" (a record, not signed in), "new", "free",
  // "free_purchased" or the record's access type.
  virtual QString userType() const;
  // The signed-in user's roles contain the role ("admin", "tester").
  Q_INVOKABLE virtual bool hasRole(const QString& role) const;
  // The name, else the e-mail, else the phone; may be empty.
  virtual QString displayName() const;
  virtual int unreadMessages() const { return 0; }
  virtual std::optional<QDateTime> nextCheckInTime() const { return std::nullopt; }
  // Signs the user out; `navigate` starts it without awaiting it.
  virtual QCoro::Task<> signOut();

 Q_SIGNALS:
  void changed();
  // The user kind changed: the menus reload their audience decisions.
  void userTypeChanged();
 protected:
  UserModel() = default;
};

// The node catalogue and selection. The connection subsystem derives from it.
class NodeState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QVariantMap selection READ selection NOTIFY changed)
 public:
  static NodeState* create(QQmlEngine*, QJSEngine*);
  // {"selected", "type", "region"} of the chosen node; empty without a choice.
  virtual QVariantMap selection() const { return {}; }

 Q_SIGNALS:
  void changed();

 protected:
  NodeState() = default;
};

// The plan catalogue. The plans subsystem derives from it.
class StoreModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static StoreModel* create(QQmlEngine*, QJSEngine*);

 Q_SIGNALS:
  void changed();

 protected:
  StoreModel() = default;
};

// The user's owned plans and orders. The plans subsystem derives from it.
class AccessModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static AccessModel* create(QQmlEngine*, QJSEngine*);

 Q_SIGNALS:
  void changed();

 protected:
  AccessModel() = default;
};

// The bookmark list. The content subsystem derives from it.
class BookmarkStore : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static BookmarkStore* create(QQmlEngine*, QJSEngine*);

 Q_SIGNALS:
  void changed();

 protected:
  BookmarkStore() = default;
};

// The process's holders, created at their first read.
inline UserModel& userModel() { return StateProvider<UserModel>::get(); }
inline NodeState& nodeState() { return StateProvider<NodeState>::get(); }
inline StoreModel& storeModel() { return StateProvider<StoreModel>::get(); }
inline AccessModel& accessModel() { return StateProvider<AccessModel>::get(); }
inline BookmarkStore& bookmarkStore() { return StateProvider<BookmarkStore>::get(); }

// Forgets every holder and factory (tests).
void resetStateProvidersForTests();

}  // namespace app
