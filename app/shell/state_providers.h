#pragma once
// The app-wide state holders that every view reads: `LocaleModel` (app/core) and the five
// declared here, each offered to QML as a singleton of Plenvik.Shell and created at its first
// read. The shell declares what it reads of each; the folder that builds a holder derives from
// its class and registers the factory with `StateProvider<T>::setFactory` before the start-up.
// Until then the declared class itself stands in, holding nothing (no user, no nodes, no plans,
// no bookmarks).

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/core/models/access.h"
#include "app/core/models/plan.h"
#include "app/core/service_locator.h"
#include "app/core/user_state.h"

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

// The holder of type T in the process's locator, made at its first read: the folder that
// builds it registers its builder (setFactory, from its register<Folder>); until then the
// declared class itself stands in. The locator's reset lets the holder and its builder go.
template <typename T>
class StateProvider {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  // A builder set after the holder was made is not used: the holder stays.
  static void setFactory(Factory factory) {
    ServiceLocator& locator = ServiceLocator::instance();
    if (locator.isMade<T>()) return;
    locator.forget<T>();
    locator.registerLazy<T>(
        [factory = std::move(factory)] { return std::shared_ptr<T>(factory()); });
  }
  static T& get() {
    ServiceLocator& locator = ServiceLocator::instance();
    if (!locator.isRegistered<T>()) {
      // The declared class stands in (its constructor is for derived classes only, so that QML
      // asks create() for the one holder instead of making its own).
      struct StandIn : T {};
      locator.registerSingleton<T>(std::make_shared<StandIn>());
    }
    return *locator.get<T>();
  }
  static bool isCreated() { return ServiceLocator::instance().isMade<T>(); }
};

// How a user status refresh runs (the start-up screen, the host refresh, the sign-in pages).
struct StatusRefreshOptions {
  bool devices = false;                // ask for the device list too
  std::optional<Milliseconds> maxAge;  // asks only when the status is older
  std::optional<QString> token;        // the login token to send; the record's by default
  std::optional<Milliseconds> timeout;
  bool newUser = false;               // sign-up: marks the user new and never purchased
  bool sessionRejectionCheck = true;  // off: every failure is thrown as it is
  bool used = false;                  // sends "used": true
  std::optional<QString> node;        // sends "node"
  // Runs with `result`, the caller's own answer (a check-in's), once the new record is in
  // place and before the listeners hear of it, so that they see what it changed; a failure it
  // throws is the refresh's.
  std::function<void(const Json& result)> onSuccess;
  Json result;
};

// How UserModel::handleApiError reports a failed user call.
struct ApiErrorOptions {
  bool checkSession = true;  // "invalid token" and "invalid user" end a signed-in session
  bool notify = true;        // the listeners hear of the failure
};

// The failure of a user call that ended the session: the user model shows the logged-out dialog
// and signs out, so the caller shows nothing more. Its text is the server's ("invalid token").
class SessionEnded : public AppError {
 public:
  using AppError::AppError;
};

// The app-wide user state: every folder reads and changes the user through it. The account
// centre implements it; until it registers its model this class stands in, holding no user.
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

  // Queries.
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
  // Roles remembered from a stored record without server data ("admin" counts at start-up).
  virtual QStringList rememberedRoles() const { return {}; }
  // Zero without a record, without an end time, or under one second.
  virtual Milliseconds remainingPlanTime() const { return Milliseconds(0); }
  // "0 B" without a user, the infinity sign when unlimited, else the remaining bytes.
  virtual QString remainingTrafficText() const { return QStringLiteral("0 B"); }

  // Changes. Each operation that changes the record tells the listeners itself; setUser does
  // not, so that its callers notify once they are done.
  // Makes the record current (none: nobody); a new record without a device count keeps the
  // previous one's.
  virtual void setUser(std::optional<UserRecord> record) { Q_UNUSED(record); }
  // Writes the current record's stored form (none deletes it); false when the store failed.
  virtual QCoro::Task<bool> storeUser() { co_return false; }
  // Signs the user out; `navigate` starts it without awaiting it.
  virtual QCoro::Task<> signOut();
  // After the server deleted the account: forgets everything this device kept of it (the
  // record, the stored user with any remembered roles, the saved sign-in name and password,
  // "lastOid", the chat token, the node selection, the owned plans and the catalogue) and takes
  // the tunnel down, whether or not a backend host is chosen or the root is mounted. Never fails.
  virtual QCoro::Task<> forgetDeletedAccount() { co_return; }
  // Tells the listeners (screens) that the state changed.
  void notifyListeners() { Q_EMIT changed(); }

  // Backend and storage.
  // Completes once the stored user has been loaded (the model's ready result); never fails.
  virtual QCoro::Task<> ready() { co_return; }
  // Reads the stored user record (secure key "user"); none when there is none.
  virtual QCoro::Task<std::optional<UserRecord>> loadStoredUser() { co_return std::nullopt; }
  // Refreshes the user status from the backend and gives the record. A failure is reported
  // through handleApiError and then thrown (SessionEnded when it ended the session).
  virtual QCoro::Task<UserRecord> refreshStatus(StatusRefreshOptions options);
  // The status refresh of a sign-in: for the login token, with the device list, adopting and
  // storing the record. The failure is thrown as it is: the sign-in reports it.
  virtual QCoro::Task<UserRecord> refreshStatusWithDevices(QString token);
  // Refreshes the daily check-in status.
  virtual QCoro::Task<> refreshCheckInStatus() { co_return; }
  // Checks the typed password against the account's (the parental lock's unlock): the saved
  // sign-in password, else the backend's account check, with a growing wait after the third
  // failure in a row. Throws the failure, already reported through handleApiError (without
  // notifying); its message is ready to show.
  virtual QCoro::Task<> verifyAccountPassword(QString password);
  // Reports a failed user call and gives the failure its caller throws: a failure without a
  // text becomes "unexpected_error"; "invalid token" and "invalid user" of a signed-in user
  // end the session (one logged-out dialog, then sign-out and the home route) and come back as
  // SessionEnded; otherwise the listeners hear of it.
  virtual std::exception_ptr handleApiError(std::exception_ptr error,
                                            ApiErrorOptions options = {}) {
    Q_UNUSED(options);
    return error;
  }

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

  struct LoadOptions {
    std::optional<Milliseconds> timeout;
    bool hasPlanTime = false;  // the user has at least one second of plan time left
    bool force = false;        // bypasses the node state's own cache
  };
  // Loads the node list and the regions; failures are caught inside.
  virtual QCoro::Task<> loadNodes(LoadOptions options) {
    Q_UNUSED(options);
    co_return;
  }
  // Drops the selection (a new account starts without one); failures are caught inside.
  virtual QCoro::Task<> clearSelectionAsync() { co_return; }

 Q_SIGNALS:
  void changed();

 protected:
  NodeState() = default;
};

// How a catalogue load ended.
struct PlansLoad {
  enum class Outcome {
    skipped,   // fresh enough, or the same kind is loading: nothing was asked
    loaded,    // the lists hold the answer
    failed,    // `error` is for the caller's error handling; the lists are as they were
    rejected,  // the session was rejected; the user state's road took over
  };
  Outcome outcome = Outcome::skipped;
  QList<Plan> plans;  // loaded: the points plans, then the regular, then the VIP plans
  std::exception_ptr error;
};

// How a rewards action of the user ended (a store-credit or points redemption, a withdrawal,
// an agent application or profile change).
struct RewardOutcome {
  enum class Outcome {
    done,      // the server took it: `data` is its answer
    failed,    // `error` carries the text to show; nothing changed on the server
    rejected,  // the session was rejected; the user state's road took over
  };
  Outcome outcome = Outcome::failed;
  Json data = Json::object();
  std::exception_ptr error;
  // Done, but the status refresh after it failed: the action's success still stands and this
  // is only worth a passing notice.
  std::exception_ptr refreshError;
  bool isDone() const { return outcome == Outcome::done; }
};

// The plan catalogue: the regular, VIP and points plans, each list sorted. The plans subsystem
// derives from it and loads it; views and other folders read it.
class StoreModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool paying READ paying NOTIFY payingChanged)
 public:
  static StoreModel* create(QQmlEngine*, QJSEngine*);

  const QList<Plan>& regularPlans() const { return regularPlans_; }
  const QList<Plan>& vipPlans() const { return vipPlans_; }
  const QList<Plan>& pointPlans() const { return pointPlans_; }
  // A catalogue request is under way.
  bool loading() const { return loading_; }
  // An order request is under way (one at a time in the application).
  bool paying() const { return paying_; }

  // Loads the catalogue of a kind ("buy" or "point"; any other text is "buy") with the login
  // token, unless the last fetch of the kind in this language is younger than `maxAge` (none:
  // always) or one of the same kind runs. A success tells the listeners.
  virtual QCoro::Task<PlansLoad> loadPlans(QString kind, std::optional<QString> token,
                                           std::optional<Milliseconds> maxAge = std::nullopt) {
    Q_UNUSED(kind);
    Q_UNUSED(token);
    Q_UNUSED(maxAge);
    co_return PlansLoad{};
  }
  // Empties the catalogue without notifying (sign-out, account deletion).
  virtual void reset() {}
  // Redeems a store-credit code (already trimmed) for the signed-in user and then refreshes the
  // user status. "invalid token" and "invalid user" take the user state's session road.
  virtual QCoro::Task<RewardOutcome> redeemStoreCredit(QString code) {
    Q_UNUSED(code);
    co_return RewardOutcome{};
  }

 Q_SIGNALS:
  void changed();
  void loadingChanged();
  void payingChanged();

 protected:
  StoreModel() = default;
  void setLoading(bool loading);
  void setPaying(bool paying);

  QList<Plan> regularPlans_, vipPlans_, pointPlans_;

 private:
  bool loading_ = false;
  bool paying_ = false;
};

// The user's owned plans and orders. The plans subsystem derives from it.
class AccessModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static AccessModel* create(QQmlEngine*, QJSEngine*);
  // The first enabled access with that order id, else the first disabled one; none.
  virtual std::optional<Access> accessForOrder(const QString& oid) const {
    Q_UNUSED(oid);
    return std::nullopt;
  }
  // The active ("enable") accesses, latest payment first; none before the plans exist.
  virtual QList<Access> enabledAccesses() const { return {}; }
  // Empties the owned plans without notifying (sign-out, account deletion).
  virtual void reset() {}

  // Loads the user's plan accesses and orders with the login token; failures are handled
  // inside.
  virtual QCoro::Task<> loadAccesses(std::optional<QString> token,
                                     std::optional<Milliseconds> timeout) {
    Q_UNUSED(token);
    Q_UNUSED(timeout);
    co_return;
  }

 Q_SIGNALS:
  void changed();

 protected:
  AccessModel() = default;
};

// The bookmark list and the bookmark editing mode that the bookmarks section, the site views
// and the popular-sites panel share. The content subsystem derives from it; until it registers
// its store this class stands in, holding no bookmarks.
class BookmarkStore : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // [{"key", "title", "link", "logo", "default"}] in list order.
  Q_PROPERTY(QVariantList bookmarks READ bookmarkList NOTIFY changed)
  Q_PROPERTY(bool editing READ editing WRITE setEditing NOTIFY changed)
  // The links whose logo is being fetched.
  Q_PROPERTY(QStringList pendingLinks READ pendingLinks NOTIFY changed)
 public:
  static BookmarkStore* create(QQmlEngine*, QJSEngine*);

  virtual QVariantList bookmarkList() const { return {}; }
  virtual QStringList pendingLinks() const { return {}; }
  bool editing() const { return editing_; }
  // Sets the editing mode; the listeners hear only of a change.
  Q_INVOKABLE void setEditing(bool value) {
    if (editing_ == value) return;
    editing_ = value;
    Q_EMIT changed();
  }
  // Reads the stored bookmarks and merges the configured defaults, once per process.
  virtual QCoro::Task<> load() { co_return; }
  // True when the bookmark was added (a new, non-empty link); a drop ends the editing mode.
  Q_INVOKABLE virtual bool add(const QString& link, const QString& title, const QString& logo = {},
                               bool fromDrop = false) {
    Q_UNUSED(link);
    Q_UNUSED(title);
    Q_UNUSED(logo);
    if (fromDrop) setEditing(false);
    return false;
  }
  Q_INVOKABLE virtual bool containsLink(const QString& link) const {
    Q_UNUSED(link);
    return false;
  }
  Q_INVOKABLE virtual void removeAt(int index) { Q_UNUSED(index); }
  Q_INVOKABLE virtual void removeLink(const QString& link) { Q_UNUSED(link); }

 Q_SIGNALS:
  void changed();

 protected:
  BookmarkStore() = default;

 private:
  bool editing_ = false;
};

// The process's holders, created at their first read.
inline UserModel& userModel() { return StateProvider<UserModel>::get(); }
inline NodeState& nodeState() { return StateProvider<NodeState>::get(); }
inline StoreModel& storeModel() { return StateProvider<StoreModel>::get(); }
inline AccessModel& accessModel() { return StateProvider<AccessModel>::get(); }
inline BookmarkStore& bookmarkStore() { return StateProvider<BookmarkStore>::get(); }

}  // namespace app
