/*
 * Keeps two stacks of routes and turns locations into their contents: the root stack holds the
 * shell frame, full-window pages and dialogs, the shell stack the pages inside the frame. go, push
 * and pushReplacement settle redirects, match the resulting path, build page specs and hand them
 * to a Navigator. The Navigator changes its list model first, then the entries' states, and tells
 * its observers last. An entry that leaves its stack is finished with a result, which releases the
 * coroutines waiting on it.
 */
#include "router.h"

#include "route_args.h"
#include "shell_logging.h"
#include "state_providers.h"

#include "app/core/analytics.h"
#include "app/core/service_locator.h"
#include "app/core/session_trail.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrlQuery>

namespace app {

namespace {

// The locator's objects go at exit, after the application object: a route still open then
// leaves its waiters where they are, since resumed there they would run their next steps among
// objects already destroyed (the log, the locale model, the preferences).
bool waitersMayResume() { return QCoreApplication::instance() != nullptr; }

}  // namespace

// ---- RouteEntry ----

RouteEntry::RouteEntry(Spec spec, Navigator* navigator)
    : QObject(navigator), spec_(std::move(spec)), navigator_(navigator) {}

RouteEntry::~RouteEntry() {
  // An entry never leaves a waiter behind while the application runs.
  if (!done_->isSet() && waitersMayResume()) done_->set();
}

// A pending route has no registered page yet, so its properties cannot be set one by one; the
// placeholder page gets them as a single map together with the route's name.
QVariantMap RouteEntry::viewProperties() const {
  if (!spec_.pending) return spec_.pageProperties;
  return {{QStringLiteral("routeName"), spec_.name},
          {QStringLiteral("routeArguments"), spec_.pageProperties}};
}

QCoro::Task<QVariant> RouteEntry::result() {
  // Both are copied before the wait because the entry may be deleted while the coroutine is
  // suspended; nothing after co_await may read a member.
  auto done = done_;
  auto value = result_;
  co_await done->wait();
  QVariant out = *value;
  co_return out;
}

void RouteEntry::setState(bool current, bool covered) {
  // Navigator::refreshStates calls this for every entry after each change, so the early return
  // keeps untouched entries from signalling.
  if (current == current_ && covered == covered_) return;
  current_ = current;
  covered_ = covered;
  Q_EMIT stateChanged();
}

void RouteEntry::finish(const QVariant& result) {
  active_ = false;
  *result_ = result;
  setState(false, covered_);
  Q_EMIT closed(result);
  // This comes last because a released waiter reads *result_ straight away, so the value has to be
  // stored before.
  done_->set();
}

// ---- Observers ----

void RouteObserver::subscribe(RouteAware* aware, RouteEntry* route) {
  if (!aware || !route) return;
  for (auto& [r, a] : subscriptions_)
    if (a == aware && r == route) return;
  subscriptions_.emplace_back(route, aware);
}

void RouteObserver::unsubscribe(RouteAware* aware) {
  // This drops the listener from all its routes and also sweeps out pairs whose route has been
  // deleted, which subscriberCount merely skips.
  std::erase_if(subscriptions_,
                [aware](const auto& s) { return s.second == aware || s.first.isNull(); });
}

int RouteObserver::subscriberCount() const {
  int n = 0;
  for (const auto& s : subscriptions_)
    if (!s.first.isNull()) ++n;
  return n;
}

void RouteObserver::each(RouteEntry* route, const std::function<void(RouteAware*)>& f) {
  if (!route) return;
  // The targets are collected first because a callback may subscribe or unsubscribe, which would
  // invalidate a loop running over subscriptions_.
  std::vector<RouteAware*> targets;
  for (auto& [r, a] : subscriptions_)
    if (r == route) targets.push_back(a);
  for (RouteAware* a : targets) {
    // A listener may unsubscribe others while we run.
    const bool still =
        std::any_of(subscriptions_.begin(), subscriptions_.end(),
                    [&](const auto& s) { return s.second == a && s.first == route; });
    if (still) f(a);
  }
}

void RouteObserver::didPush(RouteEntry* route, RouteEntry* previous) {
  // The route being covered hears of the push before the new one does; didPop keeps the same
  // order, with the uncovered route first.
  each(previous, [](RouteAware* a) { a->didPushNext(); });
  each(route, [](RouteAware* a) { a->didPush(); });
}

void RouteObserver::didPop(RouteEntry* route, RouteEntry* previous) {
  each(previous, [](RouteAware* a) { a->didPopNext(); });
  each(route, [](RouteAware* a) { a->didPop(); });
}

void RouteObserver::didReplace(RouteEntry* newRoute, RouteEntry* oldRoute) {
  each(oldRoute, [](RouteAware* a) { a->didPop(); });
  each(newRoute, [](RouteAware* a) { a->didPush(); });
}

void NavigationLogger::report(RouteEntry* route) {
  // Entries without a name are passed over, which covers the shell frame, the error page, dialogs
  // from showDialog and the page at "/home".
  if (!route || route->name().isEmpty()) return;
  qCInfo(lcShell).noquote() << QStringLiteral("nav ") + route->name();
  service<SessionTrail>().setRoute(route->name());
}

void NavigationLogger::didPush(RouteEntry* route, RouteEntry*) { report(route); }
// After a pop the user is on the route below, so that one is logged and becomes the session
// trail's route.
void NavigationLogger::didPop(RouteEntry*, RouteEntry* previous) { report(previous); }
void NavigationLogger::didReplace(RouteEntry* newRoute, RouteEntry*) { report(newRoute); }

void AnalyticsRouteObserver::report(RouteEntry* route) {
  if (!route || !route->isPage() || route->name().isEmpty()) return;
  // A failing analytics call is logged and swallowed, so it cannot break the navigation that
  // triggered it.
  try {
    if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
      analytics->logEvent(QStringLiteral("screen_view"),
                          Json{{"screen_name", toStd(route->name())}});
  } catch (const std::exception& e) {
    qCWarning(lcShell) << "screen view not reported:" << e.what();
  }
}

void AnalyticsRouteObserver::didPush(RouteEntry* route, RouteEntry*) { report(route); }
void AnalyticsRouteObserver::didPop(RouteEntry* route, RouteEntry* previous) {
  // Closing a dialog brings no new screen: the page beneath was already counted when it was
  // opened. Only a popped page makes the one below count as viewed again.
  if (route && route->isPage()) report(previous);
}
void AnalyticsRouteObserver::didReplace(RouteEntry* newRoute, RouteEntry*) { report(newRoute); }

std::vector<std::shared_ptr<NavigatorObserver>> analyticsRouteObservers() {
  auto analytics = ServiceLocator::instance().find<AnalyticsService>();
  // The backend is checked at this moment, and AppRouter::start asks only once per stack, so
  // analytics needs its backend before the first navigation.
  if (!analytics || !analytics->hasBackend()) return {};
  return {std::make_shared<AnalyticsRouteObserver>()};
}

// ---- Navigator ----

Navigator::Navigator(QString name, QObject* parent)
    : QAbstractListModel(parent), name_(std::move(name)) {}

Navigator::~Navigator() {
  if (!waitersMayResume()) return;
  // The entries are children that the QObject base deletes after this body, so here they are still
  // whole. Finishing them gives their waiters an empty result.
  for (RouteEntry* e : entries_) e->finish({});
}

int Navigator::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant Navigator::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= entries_.size() || role != EntryRole) return {};
  return QVariant::fromValue(entries_[index.row()]);
}

QHash<int, QByteArray> Navigator::roleNames() const { return {{EntryRole, "entry"}}; }

QList<RouteEntry*> Navigator::pages() const {
  QList<RouteEntry*> out;
  for (RouteEntry* e : entries_)
    if (e->isPage()) out << e;
  return out;
}

RouteEntry* Navigator::topPage() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if ((*it)->isPage()) return *it;
  return nullptr;
}

void Navigator::addObserver(std::shared_ptr<NavigatorObserver> observer) {
  if (observer) observers_.push_back(std::move(observer));
}

void Navigator::insertEntry(RouteEntry* entry) {
  const int row = static_cast<int>(entries_.size());
  beginInsertRows({}, row, row);
  entries_.append(entry);
  endInsertRows();
}

RouteEntry* Navigator::takeAt(int index, const QVariant& result) {
  beginRemoveRows({}, index, index);
  RouteEntry* e = entries_.takeAt(index);
  endRemoveRows();
  // The row is already out of the model here, so whoever reacts to the closing sees the stack
  // without this entry. deleteLater keeps the object alive until control returns to the event
  // loop, which lets callers still pass the returned pointer to observers.
  e->finish(result);
  e->deleteLater();
  return e;
}

void Navigator::refreshStates() {
  // Walking from the top down, an entry is covered once a page lies above it; dialogs do not
  // cover. With page A, page B and a dialog on top, the dialog is current, B is neither current
  // nor covered, and A is covered.
  bool pageAbove = false;
  for (qsizetype i = entries_.size() - 1; i >= 0; --i) {
    RouteEntry* e = entries_[i];
    e->setState(i == entries_.size() - 1, pageAbove);
    if (e->isPage()) pageAbove = true;
  }
  Q_EMIT changed();
}

RouteEntry* Navigator::push(RouteEntry::Spec spec) {
  RouteEntry* previous = top();
  auto* entry = new RouteEntry(std::move(spec), this);
  insertEntry(entry);
  refreshStates();
  // Observers are told only after the model and the states are settled, so they can query the
  // finished stack.
  notify([&](NavigatorObserver& o) { o.didPush(entry, previous); });
  return entry;
}

RouteEntry* Navigator::pushReplacement(RouteEntry::Spec spec) {
  if (entries_.isEmpty()) return push(std::move(spec));
  // The old route's waiters get an empty result. Its pointer stays usable for the notification
  // below, since takeAt only schedules the deletion, and observers hear one didReplace instead of
  // a pop and a push.
  RouteEntry* old = takeAt(static_cast<int>(entries_.size()) - 1, {});
  auto* entry = new RouteEntry(std::move(spec), this);
  insertEntry(entry);
  refreshStates();
  notify([&](NavigatorObserver& o) { o.didReplace(entry, old); });
  return entry;
}

bool Navigator::pop(const QVariant& result) {
  if (!canPop()) return false;
  RouteEntry* route = takeAt(static_cast<int>(entries_.size()) - 1, result);
  refreshStates();
  RouteEntry* shown = top();
  notify([&](NavigatorObserver& o) { o.didPop(route, shown); });
  return true;
}

bool Navigator::remove(RouteEntry* route, const QVariant& result) {
  const int index = static_cast<int>(entries_.indexOf(route));
  if (index < 0) return false;
  // The top entry goes through pop, so the canPop rule applies and observers hear didPop; an entry
  // further down is reported as didRemove with its lower neighbour.
  if (index == entries_.size() - 1) {
    if (!canPop()) return false;
    return pop(result);
  }
  takeAt(index, result);
  refreshStates();
  RouteEntry* below = index > 0 ? entries_[index - 1] : nullptr;
  notify([&](NavigatorObserver& o) { o.didRemove(route, below); });
  return true;
}

namespace {
bool samePage(const RouteEntry* e, const RouteEntry::Spec& s) {
  // The extra is part of the identity, so the same location with other data builds a new page.
  // Computed page properties are not compared.
  return e->key() == s.key && e->location() == s.location && e->extra() == s.extra &&
         e->pageUrl() == s.pageUrl;
}
}  // namespace

// Keeps the longest run of leading pages that are unchanged and rebuilds the rest. Going from home
// and store to home and account keeps the home entry with its state, removes store and pushes
// account.
void Navigator::setPages(const QList<RouteEntry::Spec>& pages) {
  const QList<RouteEntry*> old = this->pages();
  qsizetype kept = 0;
  while (kept < old.size() && kept < pages.size() && samePage(old[kept], pages[kept])) ++kept;
  // Everything from the first differing page upwards is taken out, dialogs included. If all the
  // old pages match, the cut lies at the end: dialogs stay open and additional pages land above
  // them.
  const qsizetype cut = kept < old.size() ? entries_.indexOf(old[kept]) : entries_.size();
  RouteEntry* oldTop = top();

  QList<RouteEntry*> removed;
  while (entries_.size() > cut) removed << takeAt(static_cast<int>(entries_.size()) - 1, {});
  QList<std::pair<RouteEntry*, RouteEntry*>> pushed;
  for (qsizetype i = kept; i < pages.size(); ++i) {
    RouteEntry* previous = top();
    auto* entry = new RouteEntry(pages[i], this);
    insertEntry(entry);
    // The previous entry is remembered for each push because the observers are told only once the
    // whole new stack stands.
    pushed.append(std::make_pair(entry, previous));
  }
  refreshStates();

  RouteEntry* newTop = top();
  if (pushed.isEmpty() && !removed.isEmpty()) {
    // The old top went and a route below is shown again: a pop; the others were removed.
    for (RouteEntry* r : removed)
      if (r != oldTop) notify([&](NavigatorObserver& o) { o.didRemove(r, newTop); });
    notify([&](NavigatorObserver& o) { o.didPop(oldTop, newTop); });
    return;
  }
  for (RouteEntry* r : removed) notify([&](NavigatorObserver& o) { o.didRemove(r, nullptr); });
  for (auto& [entry, previous] : pushed)
    notify([&](NavigatorObserver& o) { o.didPush(entry, previous); });
}

// ---- RouterState ----

QVariantMap RouterState::arguments() const { return argumentsFromExtra() ? extra.toMap() : query; }

bool RouterState::argumentsFromExtra() const {
  // An empty map counts too, and the query is then ignored.
  return extra.typeId() == QMetaType::QVariantMap || extra.typeId() == QMetaType::QVariantHash;
}

// ---- AppRouter ----

const QStringList AppRouter::kChildRoutes = {
    "login",         "code",          "register",       "nodes",         "menu",
    "account",       "accountManage", "planUpgrade",    "store",         "paymentPending",
    "paymentStatus", "couponCenter",  "redeem",         "share",         "shareHistory",
    "sharePoster",   "giftCode",      "agentPage",      "luckySpin",     "refer",
    "contact",       "faq",           "checkIp",        "topSites",      "setting",
    "routingMode",   "languages",     "country",        "unbind",        "about",
    "webPage",       "myPlans",       "accountMenu",    "helpMenu",      "recoverUsername",
    "inAppMessage",  "liveChatInApp", "qrLoginScanner", "qrLoginDisplay"};

// These are the child routes without "qrLoginScanner" and "qrLoginDisplay". match goes by
// kChildRoutes, so a location can still open those two.
const QStringList AppRouter::kNavigableRoutes = {
    "login",         "code",          "register",    "nodes",     "menu",
    "account",       "accountManage", "planUpgrade", "store",     "paymentPending",
    "paymentStatus", "couponCenter",  "redeem",      "share",     "shareHistory",
    "sharePoster",   "giftCode",      "agentPage",   "luckySpin", "refer",
    "contact",       "faq",           "checkIp",     "topSites",  "setting",
    "routingMode",   "languages",     "country",     "unbind",    "about",
    "webPage",       "myPlans",       "accountMenu", "helpMenu",  "recoverUsername",
    "inAppMessage",  "liveChatInApp"};

AppRouter::AppRouter()
    : root_(new Navigator(QStringLiteral("root"), this)),
      shell_(new Navigator(QStringLiteral("shell"), this)) {}

AppRouter* AppRouter::create(QQmlEngine*, QJSEngine*) {
  AppRouter* r = &service<AppRouter>();
  // The service locator holds the router; without this mark the QML engine could take ownership
  // and delete it.
  QQmlEngine::setObjectOwnership(r, QQmlEngine::CppOwnership);
  return r;
}

void AppRouter::setRootContext(QObject* context) {
  rootContext_ = context;
  hadRootContext_ = context != nullptr;
}

void AppRouter::completeInit() {
  if (init_->isSet()) return;
  init_->set();
  Q_EMIT initializedChanged();
}

QCoro::Task<> AppRouter::initDone() { co_await init_->wait(); }

QString AppRouter::initialLocation(const QString& platformInitialRoute) {
  if (platformInitialRoute.isEmpty() || platformInitialRoute == QLatin1String("/"))
    return QStringLiteral("/init");
  return platformInitialRoute;
}

void AppRouter::start(const QString& platformInitialRoute) {
  if (started_) return;
  // Set before the call to go below, which runs ensureStarted and would otherwise enter start
  // again without end. The observers are added before that call too, so the very first page is
  // reported.
  started_ = true;
  for (auto& o : analyticsRouteObservers()) root_->addObserver(o);
  root_->addObserver(rootObserver_);
  root_->addObserver(std::make_shared<NavigationLogger>());
  shell_->addObserver(shellObserver_);
  for (auto& o : analyticsRouteObservers()) shell_->addObserver(o);
  shell_->addObserver(std::make_shared<NavigationLogger>());
  go(initialLocation(platformInitialRoute));
}

void AppRouter::ensureStarted() {
  if (!started_) start();
}

QString AppRouter::locationOf(const QString& name) {
  if (name == QLatin1String("init")) return QStringLiteral("/init");
  if (name == QLatin1String("home")) return QStringLiteral("/");
  return QLatin1Char('/') + name;
}

// The chain lists page names from bottom to top: "/store" gives "home" and "store", so going back
// from a child leads to home. Paths have to match exactly, so "/store/" is not found. "/home"
// yields an empty name, which callers read as "home" when they need a reader or a redirect.
AppRouter::Match AppRouter::match(const QString& rawPath) {
  Match m;
  const QString path = rawPath.isEmpty() ? QStringLiteral("/") : rawPath;
  m.path = path;
  if (path == QLatin1String("/init")) {
    m.found = true;
    m.chain = {QStringLiteral("init")};
    return m;
  }
  m.inShell = true;
  if (path == QLatin1String("/home")) {
    m.found = true;
    m.chain = {QString()};
    return m;
  }
  if (path == QLatin1String("/")) {
    m.found = true;
    m.chain = {QStringLiteral("home")};
    return m;
  }
  const QString child = path.mid(1);
  if (path.startsWith(QLatin1Char('/')) && kChildRoutes.contains(child)) {
    m.found = true;
    m.chain = {QStringLiteral("home"), child};
    return m;
  }
  m.inShell = false;
  return m;
}

RouterState AppRouter::stateFor(const QString& location, const QVariant& extra) const {
  RouterState s;
  const QUrl url(location.isEmpty() ? QStringLiteral("/") : location);
  s.location = location.isEmpty() ? QStringLiteral("/") : location;
  s.path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
  // The first of several equal keys wins: "?a=1&a=2" gives a = 1.
  for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
    if (!s.query.contains(k)) s.query.insert(k, v);
  s.extra = extra;
  return s;
}

std::optional<QString> AppRouter::initRedirect(const QString& location,
                                               const QVariant& extra) const {
  if (isInitialized()) return std::nullopt;
  const QVariant initialized = extra.toMap().value(QStringLiteral("initialized"));
  // Only a real truth value counts; the text "true" does not get past the init page.
  if (initialized.typeId() == QMetaType::Bool && initialized.toBool()) return std::nullopt;
  if (QUrl(location).path() == QLatin1String("/init")) return std::nullopt;
  return QStringLiteral("/init");
}

std::optional<QString> AppRouter::redirectFor(const QString& name, const QVariant& extra) const {
  if (name == QLatin1String("init")) {
    const QVariant initialized = extra.toMap().value(QStringLiteral("initialized"));
    if (isInitialized() || (initialized.typeId() == QMetaType::Bool && initialized.toBool()))
      return QStringLiteral("/");
    return std::nullopt;
  }
  if (name == QLatin1String("login") || name == QLatin1String("code") ||
      name == QLatin1String("register")) {
    if (userModel().isSignedIn()) return locationOf(QStringLiteral("account"));
  }
  return std::nullopt;
}

// Follows redirects until a location stands. For a signed-in user after initialization, "/login"
// becomes "/account" in the first round and is returned in the second. An unknown path comes back
// as it is, and go turns it into the error page.
QString AppRouter::resolveLocation(const QString& location, const QVariant& extra) const {
  QString current = location.isEmpty() ? QStringLiteral("/") : location;
  // Redirects settle within a few steps; a loop ends on the error page.
  for (int step = 0; step < 8; ++step) {
    if (auto r = initRedirect(current, extra)) {
      current = *r;
      continue;
    }
    const Match m = match(QUrl(current).path());
    if (!m.found) return current;
    std::optional<QString> next;
    // The chain is asked from parent to child and the first redirect wins.
    for (const QString& name : m.chain)
      if ((next = redirectFor(name.isEmpty() ? QStringLiteral("home") : name, extra))) break;
    // A redirect to the path already reached counts as settled; following it would only use up the
    // steps.
    if (!next || QUrl(*next).path() == QUrl(current).path()) return current;
    current = *next;
  }
  qCWarning(lcShell) << "redirect loop for" << location;
  // No route has this path, so match fails on it and go shows the error page.
  return QStringLiteral("/__redirect_loop__");
}

RouteEntry::Spec AppRouter::pageSpec(const QString& name, const QString& key,
                                     const RouterState& state) const {
  RouteEntry::Spec spec;
  spec.kind = RouteEntry::Kind::Page;
  spec.name = name;
  spec.key = key;
  spec.location = state.location;
  spec.path = state.path;
  spec.extra = state.extra;
  spec.arguments = state.arguments();
  // The empty name of "/home" borrows the page of "home", while the spec keeps the empty name.
  const PageSpec page = buildPage(name.isEmpty() ? QStringLiteral("home") : name, state);
  spec.pageUrl = page.url;
  spec.pageProperties = page.properties;
  spec.pending = page.pending;
  return spec;
}

QList<RouteEntry::Spec> AppRouter::pagesFor(const Match& m, const RouterState& state) const {
  QList<RouteEntry::Spec> out;
  for (qsizetype i = 0; i < m.chain.size(); ++i) {
    const QString& name = m.chain[i];
    const bool last = i == m.chain.size() - 1;
    if (last) {
      // Only the last page sees the query and the extra. "/home" and "/" get different keys, so
      // moving between them rebuilds the page although both show "home".
      out << pageSpec(name, name.isEmpty() ? QStringLiteral("/home") : locationOf(name), state);
    } else {
      // A parent page takes no arguments: it stays the same page whatever its child gets.
      out << pageSpec(name, locationOf(name), stateFor(locationOf(name), {}));
    }
  }
  return out;
}

void AppRouter::go(const QString& location, const QVariant& extra) {
  ensureStarted();
  const QString resolved = resolveLocation(location, extra);
  const RouterState state = stateFor(resolved, extra);
  const Match m = match(state.path);
  if (m.found && m.inShell) {
    // The shell's pages are in place before the frame enters the root stack, so the frame finds
    // them when it is created.
    shell_->setPages(pagesFor(m, state));
    RouteEntry::Spec shell;
    // This spec is the same each time, so setPages recognises a frame that is already shown and
    // leaves it, along with any dialogs above it.
    shell.key = QStringLiteral("shell");
    shell.pageUrl = kShellFrameUrl;
    root_->setPages({shell});
  } else {
    shell_->setPages({});
    if (m.found) {
      root_->setPages(pagesFor(m, state));
    } else {
      RouteEntry::Spec error;
      error.key = QStringLiteral("error");
      error.location = state.location;
      error.path = state.path;
      error.extra = extra;
      error.pageUrl = kNotFoundPageUrl;
      root_->setPages({error});
    }
  }
  afterNavigation();
}

void AppRouter::push(const QString& location, const QVariant& extra) {
  ensureStarted();
  const QString resolved = resolveLocation(location, extra);
  const RouterState state = stateFor(resolved, extra);
  const Match m = match(state.path);
  // Stacking needs a shell that is on screen. "/init" is pushed on the root stack instead, and
  // anything else falls back on go, which rebuilds both stacks.
  if (!m.found || !m.inShell || !shellShown()) {
    if (m.found && !m.inShell)
      root_->push(pagesFor(m, state).last());
    else
      go(resolved, extra);
    afterNavigation();
    return;
  }
  // Only the last page of the chain is pushed, so home is not doubled: "/store" pushed over home
  // and faq gives home, faq, store.
  shell_->push(pagesFor(m, state).last());
  afterNavigation();
}

void AppRouter::pushReplacement(const QString& location, const QVariant& extra) {
  ensureStarted();
  const QString resolved = resolveLocation(location, extra);
  const RouterState state = stateFor(resolved, extra);
  const Match m = match(state.path);
  if (!m.found || !m.inShell || !shellShown() || shell_->depth() == 0) {
    go(resolved, extra);
    return;
  }
  shell_->pushReplacement(pagesFor(m, state).last());
  afterNavigation();
}

void AppRouter::afterNavigation() {
  const QString now = currentLocation();
  // Comparing with the last reported location keeps the second call silent when push has gone
  // through go.
  if (now == lastLocation_) return;
  lastLocation_ = now;
  Q_EMIT locationChanged();
}

bool AppRouter::shellShown() const {
  const RouteEntry* rootPage = root_->topPage();
  return rootPage && rootPage->key() == QLatin1String("shell");
}

RouteEntry* AppRouter::topPage() const {
  // With the shell frame on top of the root pages, the visible page is the shell's own top one.
  // Dialogs are no pages, so an open dialog does not alter the current location.
  return shellShown() ? shell_->topPage() : root_->topPage();
}

QString AppRouter::currentLocation() const {
  const RouteEntry* page = topPage();
  return page ? page->location() : QString();
}

QString AppRouter::currentPath() const { return QUrl(currentLocation()).path(); }

RouteEntry* AppRouter::routeOf(const QObject* context) const {
  for (const QObject* o = context; o;) {
    const QVariant v = o->property("routeEntry");
    if (auto* e = v.value<RouteEntry*>()) return e;
    // Items are followed through their visual parent first, since in QML that can differ from the
    // QObject parent; where there is none, the walk continues through the object tree.
    if (auto* item = qobject_cast<const QQuickItem*>(o); item && item->parentItem())
      o = item->parentItem();
    else
      o = o->parent();
  }
  return nullptr;
}

Navigator* AppRouter::navigatorOf(const QObject* context) const {
  // The stack that holds the context's own route wins. A context outside every route gets the
  // shell stack while it is shown and has entries, else the root.
  if (RouteEntry* e = routeOf(context); e && e->navigator()) return e->navigator();
  if (shellShown() && shell_->depth() > 0) return shell_;
  return root_;
}

void AppRouter::registerPage(const QString& name, const QUrl& url, RouteReader reader) {
  pages_.insert(name, url);
  // Registering a page without a reader leaves a reader set earlier through registerRoute in
  // place.
  if (reader) readers_.insert(name, std::move(reader));
}

void AppRouter::registerRoute(const QString& name, RouteReader reader) {
  readers_.insert(name, std::move(reader));
}

QVariantMap AppRouter::routeInformationState() const {
  const RouteEntry* page = topPage();
  const QVariant extra = page ? page->extra() : QVariant();
  return {{QStringLiteral("codec"), QStringLiteral("custom")},
          {QStringLiteral("encoded"), encodeRouteExtra(extra)}};
}

void AppRouter::restoreRouteInformation(const QString& location, const QVariantMap& state) {
  QVariant extra = state.value(QStringLiteral("encoded"));
  // routeInformationState writes the codec "custom", whose typed maps have to be decoded. Only
  // "json" skips this step, so a state without a codec is decoded as well.
  if (state.value(QStringLiteral("codec")).toString() != QLatin1String("json"))
    extra = decodeRouteExtra(extra);
  go(location, extra);
}

RouteEntry* AppRouter::showDialog(const QUrl& content, const QVariantMap& properties,
                                  bool barrierDismissible, bool refusesBack) {
  ensureStarted();
  RouteEntry::Spec spec;
  spec.kind = RouteEntry::Kind::Dialog;
  spec.key = QStringLiteral("dialog");
  spec.pageUrl = content;
  spec.pageProperties = properties;
  spec.barrierDismissible = barrierDismissible;
  spec.refusesBack = refusesBack;
  // Dialogs go on the root stack, so they lie above the shell frame and its pages wherever they
  // were opened.
  return root_->push(std::move(spec));
}

QCoro::Task<QVariant> AppRouter::showDialogAndWait(QUrl content, QVariantMap properties,
                                                   bool barrierDismissible) {
  RouteEntry* entry = showDialog(content, properties, barrierDismissible);
  // The wait also ends when a navigation removes the dialog; the result is then empty, so callers
  // have to treat an empty value as no answer.
  QVariant result = co_await entry->result();
  co_return result;
}

bool AppRouter::closeDialog(const QVariant& result) { return root_->pop(result); }

void AppRouter::closeAllDialogs() {
  while (root_->canPop()) root_->pop();
}

bool AppRouter::popFrom(QObject* context, const QVariant& result) {
  RouteEntry* e = routeOf(context);
  if (!e || !e->navigator()) return false;
  // Only the top route may close itself. A late or repeated request from a page that is covered or
  // already gone would otherwise pop whatever is on top now.
  if (e->navigator()->top() != e) return false;
  return e->navigator()->pop(result);
}

}  // namespace app
