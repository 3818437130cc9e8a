#pragma once
// Every screen is reached through one router with named routes. The root navigator shows the
// start-up screen, the error page or the shell (whose own navigator holds the routed pages)
// and, above them, every dialog. Navigations are redirected to the start-up screen until
// initialisation is complete; observers log each shown route ("nav " + name), record it in the
// session trail and report screen views.

#include "app/core/async.h"

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

class Navigator;

// One route of a navigator: a page (of a named route, the shell or the error page) or a dialog.
class RouteEntry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the router")
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString location READ location CONSTANT)
  Q_PROPERTY(QString path READ path CONSTANT)
  Q_PROPERTY(QUrl pageUrl READ pageUrl CONSTANT)
  Q_PROPERTY(QVariantMap pageProperties READ pageProperties CONSTANT)
  Q_PROPERTY(QVariantMap viewProperties READ viewProperties CONSTANT)
  Q_PROPERTY(bool dialog READ isDialog CONSTANT)
  Q_PROPERTY(bool barrierDismissible READ barrierDismissible CONSTANT)
  Q_PROPERTY(bool refusesBack READ refusesBack CONSTANT)
  Q_PROPERTY(bool current READ isCurrent NOTIFY stateChanged)
  Q_PROPERTY(bool covered READ isCovered NOTIFY stateChanged)
  Q_PROPERTY(app::Navigator* navigator READ navigator CONSTANT)
 public:
  enum class Kind { Page, Dialog };
  struct Spec {
    Kind kind = Kind::Page;
    QString name;      // the route name; empty for unnamed pages and dialogs
    QString key;       // pages with equal keys and locations are the same page
    QString location;  // path and query
    QString path;
    QVariant extra;
    QVariantMap arguments;
    QUrl pageUrl;
    QVariantMap pageProperties;
    // The route's page is not built yet: the pending page stands in, told the route's name and
    // what it would have been given.
    bool pending = false;
    bool barrierDismissible = true;
    // Neither the back action nor the escape key closes the dialog.
    bool refusesBack = false;
  };

  RouteEntry(Spec spec, Navigator* navigator);
  ~RouteEntry() override;

  const Spec& spec() const { return spec_; }
  QString name() const { return spec_.name; }
  QString key() const { return spec_.key; }
  QString location() const { return spec_.location; }
  QString path() const { return spec_.path; }
  QVariant extra() const { return spec_.extra; }
  QVariantMap arguments() const { return spec_.arguments; }
  QUrl pageUrl() const { return spec_.pageUrl; }
  QVariantMap pageProperties() const { return spec_.pageProperties; }
  bool isPending() const { return spec_.pending; }
  // What the view is created with.
  QVariantMap viewProperties() const;
  bool isDialog() const { return spec_.kind == Kind::Dialog; }
  bool isPage() const { return !isDialog(); }
  bool barrierDismissible() const { return spec_.barrierDismissible; }
  bool refusesBack() const { return spec_.refusesBack; }
  Navigator* navigator() const { return navigator_; }

  // The top route of its navigator.
  bool isCurrent() const { return current_; }
  // A page lies above this one.
  bool isCovered() const { return covered_; }
  // Still in its navigator.
  bool isActive() const { return active_; }

  // Completes with the route's result when it leaves its navigator.
  QCoro::Task<QVariant> result();
  QVariant resultValue() const { return *result_; }

 Q_SIGNALS:
  void stateChanged();
  void closed(const QVariant& result);

 private:
  friend class Navigator;
  void setState(bool current, bool covered);
  void finish(const QVariant& result);

  Spec spec_;
  QPointer<Navigator> navigator_;
  bool current_ = false;
  bool covered_ = false;
  bool active_ = true;
  std::shared_ptr<AsyncEvent> done_ = std::make_shared<AsyncEvent>();
  std::shared_ptr<QVariant> result_ = std::make_shared<QVariant>();
};

// What a navigator reports to its observers.
class NavigatorObserver {
 public:
  virtual ~NavigatorObserver() = default;
  virtual void didPush(RouteEntry* route, RouteEntry* previous) {}
  // `previous` is the route that is shown again.
  virtual void didPop(RouteEntry* route, RouteEntry* previous) {}
  virtual void didReplace(RouteEntry* newRoute, RouteEntry* oldRoute) {}
  virtual void didRemove(RouteEntry* route, RouteEntry* previous) {}
};

// Screens that need to know when their route is covered or shown again.
class RouteAware {
 public:
  virtual ~RouteAware() = default;
  virtual void didPush() {}
  virtual void didPopNext() {}
  virtual void didPop() {}
  virtual void didPushNext() {}
};

// Tells subscribed screens about the routes they subscribed with.
class RouteObserver : public NavigatorObserver {
 public:
  void subscribe(RouteAware* aware, RouteEntry* route);
  void unsubscribe(RouteAware* aware);
  int subscriberCount() const;

  void didPush(RouteEntry* route, RouteEntry* previous) override;
  void didPop(RouteEntry* route, RouteEntry* previous) override;
  void didReplace(RouteEntry* newRoute, RouteEntry* oldRoute) override;

 private:
  void each(RouteEntry* route, const std::function<void(RouteAware*)>& f);
  std::vector<std::pair<QPointer<RouteEntry>, RouteAware*>> subscriptions_;
};

// Writes "nav " + name and records the route in the session trail for every pushed route,
// route shown again after a pop and new route of a replacement that has a name.
class NavigationLogger : public NavigatorObserver {
 public:
  void didPush(RouteEntry* route, RouteEntry* previous) override;
  void didPop(RouteEntry* route, RouteEntry* previous) override;
  void didReplace(RouteEntry* newRoute, RouteEntry* oldRoute) override;

 private:
  static void report(RouteEntry* route);
};

// Reports page routes as the analytics event "screen_view".
class AnalyticsRouteObserver : public NavigatorObserver {
 public:
  void didPush(RouteEntry* route, RouteEntry* previous) override;
  void didPop(RouteEntry* route, RouteEntry* previous) override;
  void didReplace(RouteEntry* newRoute, RouteEntry* oldRoute) override;

 private:
  static void report(RouteEntry* route);
};
// One screen-view observer when the analytics service has a back end, else none.
std::vector<std::shared_ptr<NavigatorObserver>> analyticsRouteObservers();

// A stack of routes, bottom first, as a model for the views.
class Navigator : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the router")
  Q_PROPERTY(int depth READ depth NOTIFY changed)
  Q_PROPERTY(QString name READ name CONSTANT)
 public:
  enum Roles { EntryRole = Qt::UserRole + 1 };

  explicit Navigator(QString name, QObject* parent = nullptr);
  ~Navigator() override;

  QString name() const { return name_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int depth() const { return static_cast<int>(entries_.size()); }
  const QList<RouteEntry*>& entries() const { return entries_; }
  QList<RouteEntry*> pages() const;
  RouteEntry* top() const { return entries_.isEmpty() ? nullptr : entries_.last(); }
  RouteEntry* topPage() const;

  Q_INVOKABLE bool canPop() const { return entries_.size() > 1; }
  // Removes the top route with `result`; false when it is the only one.
  Q_INVOKABLE bool pop(const QVariant& result = {});
  // Removes one route wherever it stands (a dialog closed by its own handle).
  bool remove(RouteEntry* route, const QVariant& result = {});

  RouteEntry* push(RouteEntry::Spec spec);
  RouteEntry* pushReplacement(RouteEntry::Spec spec);
  // Replaces the pages: the leading pages that are the same are kept with the dialogs above
  // them; the others go (with the dialogs above them) and the new ones are pushed.
  void setPages(const QList<RouteEntry::Spec>& pages);

  void addObserver(std::shared_ptr<NavigatorObserver> observer);
  void clearObservers() { observers_.clear(); }

 Q_SIGNALS:
  void changed();

 private:
  void insertEntry(RouteEntry* entry);
  RouteEntry* takeAt(int index, const QVariant& result);
  void refreshStates();
  template <typename F>
  void notify(F&& f) {
    auto observers = observers_;
    for (auto& o : observers) f(*o);
  }

  QString name_;
  QList<RouteEntry*> entries_;
  std::vector<std::shared_ptr<NavigatorObserver>> observers_;
};

// The state of one navigation as a page builder sees it.
struct RouterState {
  QString name;
  QString location;
  QString path;
  QVariantMap query;
  QVariant extra;
  // The extra when it is a map, else the query parameters.
  QVariantMap arguments() const;
  // True when the arguments are the extra map: they come from the application itself, never
  // from a link's query.
  bool argumentsFromExtra() const;
};

// Reads a route's page properties from its arguments (`RouterState::arguments`: the extra when
// it is a map, else the query), leniently: an absent or unreadable value is left out.
using RouteReader = std::function<QVariantMap(const QVariantMap& args, const RouterState& state)>;

// What a page builder produces.
struct PageSpec {
  QUrl url;
  QVariantMap properties;
  bool pending = false;
};

// A route argument that a page cannot be built from.
class RouteArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline const QUrl kShellFrameUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Shell/ShellFrame.qml")};
inline const QUrl kNotFoundPageUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Shell/NotFoundPage.qml")};
inline const QUrl kPendingPageUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Shell/PendingPage.qml")};

// The canonical name of a route alias ("nodes-vip" gives "nodesVip"); other texts unchanged.
QString normalizeRouteName(const QString& name);

class AppRouter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(app::Navigator* rootNavigator READ rootNavigator CONSTANT)
  Q_PROPERTY(app::Navigator* shellNavigator READ shellNavigator CONSTANT)
  Q_PROPERTY(bool initialized READ isInitialized NOTIFY initializedChanged)
  Q_PROPERTY(QString location READ currentLocation NOTIFY locationChanged)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  AppRouter();

 public:
  // The child routes of "/" in their order ("/" + name, named name).
  static const QStringList kChildRoutes;
  // The names that `navigate` opens as routes.
  static const QStringList kNavigableRoutes;

  static AppRouter* create(QQmlEngine*, QJSEngine*);

  Navigator* rootNavigator() const { return root_; }
  Navigator* shellNavigator() const { return shell_; }
  RouteObserver& rootRouteObserver() { return *rootObserver_; }
  RouteObserver& shellRouteObserver() { return *shellObserver_; }

  // The root navigator's context: the root view while it is shown.
  QObject* rootContext() const { return rootContext_; }
  void setRootContext(QObject* context);
  // Without a root context: it was never there (or taken away), or it went with its view.
  bool rootContextWentAway() const { return hadRootContext_ && !rootContext_; }

  // Completed once by the start-up screen after its first navigation.
  bool isInitialized() const { return init_->isSet(); }
  void completeInit();
  QCoro::Task<> initDone();
  // The link the application was opened with; "/" by default.
  QString initialLink() const { return initialLink_; }
  void setInitialLink(const QString& link) { initialLink_ = link; }

  // Builds the navigators and shows the initial location ("/init", or the platform's initial
  // route when it is another than "/").
  void start(const QString& platformInitialRoute = {});
  bool isStarted() const { return started_; }
  static QString initialLocation(const QString& platformInitialRoute);

  void go(const QString& location, const QVariant& extra = {});
  void push(const QString& location, const QVariant& extra = {});
  void pushReplacement(const QString& location, const QVariant& extra = {});
  void goNamed(const QString& name, const QVariant& extra = {}) { go(locationOf(name), extra); }
  void pushNamed(const QString& name, const QVariant& extra = {}) { push(locationOf(name), extra); }
  void replaceNamed(const QString& name, const QVariant& extra = {}) {
    pushReplacement(locationOf(name), extra);
  }
  // The location of a named route: "/init", "/" for home, "/" + name for the others.
  static QString locationOf(const QString& name);

  // The location of the page the router shows (path and query), and its path.
  QString currentLocation() const;
  QString currentPath() const;
  // The navigator a context belongs to: the one holding the route whose view contains it;
  // the shell's (or the root's) without one.
  Navigator* navigatorOf(const QObject* context) const;
  RouteEntry* routeOf(const QObject* context) const;

  // The page of a route name for a navigation; any failure gives the not-found page.
  PageSpec buildPage(const QString& name, const RouterState& state) const;
  // Where redirects send a location, after the start-up redirect and the routes' own.
  QString resolveLocation(const QString& location, const QVariant& extra) const;
  // The start-up redirect: "/init" while initialisation is not complete, unless the extra is a
  // map whose "initialized" is true; none otherwise.
  std::optional<QString> initRedirect(const QString& location, const QVariant& extra) const;
  std::optional<QString> redirectFor(const QString& name, const QVariant& extra) const;

  // A feature registers the page of its route with the reader of its arguments; a route whose
  // page is not built yet registers its reader alone and opens the pending page. The shell's
  // own table reads the routes that no feature registered a reader for.
  void registerPage(const QString& name, const QUrl& url, RouteReader reader = {});
  void registerRoute(const QString& name, RouteReader reader);
  bool hasPage(const QString& name) const { return pages_.contains(name); }
  // Views other than pages that later folders provide (the backup-domain panel).
  void registerView(const QString& name, const QUrl& url) { views_.insert(name, url); }
  QUrl view(const QString& name) const { return views_.value(name); }
  // The same as text for views; empty when the view is not there.
  Q_INVOKABLE QString viewSource(const QString& name) const {
    return views_.value(name).toString();
  }

  // The route information the router reports for the shown page: the codec's form of its
  // extra, {"codec": "custom", "encoded": ...}; and the page opened again from it.
  QVariantMap routeInformationState() const;
  void restoreRouteInformation(const QString& location, const QVariantMap& state);

  // Dialogs, always on the root navigator.
  RouteEntry* showDialog(const QUrl& content, const QVariantMap& properties = {},
                         bool barrierDismissible = true, bool refusesBack = false);
  QCoro::Task<QVariant> showDialogAndWait(QUrl content, QVariantMap properties = {},
                                          bool barrierDismissible = true);

  // For views: `navigate` with options {go, allowExternal, replace, extra}.
  Q_INVOKABLE void navigate(const QString& name, QObject* context, const QVariantMap& options = {});
  Q_INVOKABLE void goTo(const QString& location, const QVariant& extra = {}) {
    go(location, extra);
  }
  // Closes the top route of the root navigator (dialogs): with true for main actions.
  Q_INVOKABLE bool closeDialog(const QVariant& result = {});
  // Closes every route of the root navigator above its first page (the dialogs).
  Q_INVOKABLE void closeAllDialogs();
  // Closes the route that holds `context`, when it is the top one of its navigator.
  Q_INVOKABLE bool popFrom(QObject* context, const QVariant& result = {});

 Q_SIGNALS:
  void initializedChanged();
  void locationChanged();

 private:
  struct Match {
    bool found = false;
    bool inShell = false;
    QStringList chain;  // route names of the pages, "" for the unnamed "/home"
    QString path;
  };
  static Match match(const QString& path);
  QList<RouteEntry::Spec> pagesFor(const Match& m, const RouterState& state) const;
  RouteEntry::Spec pageSpec(const QString& name, const QString& key,
                            const RouterState& state) const;
  RouterState stateFor(const QString& location, const QVariant& extra) const;
  void ensureStarted();
  void afterNavigation();
  // Whether the root navigator's top page is the shell; the page on top of them both.
  bool shellShown() const;
  RouteEntry* topPage() const;

  Navigator* root_;
  Navigator* shell_;
  std::shared_ptr<RouteObserver> rootObserver_ = std::make_shared<RouteObserver>();
  std::shared_ptr<RouteObserver> shellObserver_ = std::make_shared<RouteObserver>();
  QPointer<QObject> rootContext_;
  bool hadRootContext_ = false;
  std::unique_ptr<AsyncEvent> init_ = std::make_unique<AsyncEvent>();
  QString initialLink_ = QStringLiteral("/");
  QHash<QString, QUrl> pages_;
  QHash<QString, RouteReader> readers_;
  QHash<QString, QUrl> views_;
  bool started_ = false;
  QString lastLocation_;
};

}  // namespace app
