/*
 * Opens pages of the application from link URLs. openAppLink() first picks the link or its
 * fallback by version range, then turns the path into a router location, and last runs the pages
 * named by `push` in the query. Each of those is started as a followUp() coroutine that waits on a
 * shared gate, so it comes after a delayed navigation. The route filters limit which pages a link
 * may reach, by path as well as by `push`.
 */
#include "app_links.h"

#include "backend_view.h"
#include "menus.h"
#include "navigate.h"
#include "router.h"
#include "shell_logging.h"
#include "state_providers.h"

#include "app/core/clock.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "platform/applinks/app_links.h"

#include <QPointer>
#include <QUrlQuery>

namespace app {

// Gives nullopt for a missing, empty or malformed link. The service is held by reference across
// the await and must outlive the task.
QCoro::Task<std::optional<QUrl>> fetchInitialAppLink(platform::AppLinkService& service) {
  const std::optional<QString> text = co_await service.initialLink();
  if (!text || text->isEmpty()) co_return std::nullopt;
  const QUrl url(*text, QUrl::StrictMode);
  if (!url.isValid()) co_return std::nullopt;
  co_return url;
}

bool isAppLinkRoute(const QString& rawName) {
  const QString name = normalizeRouteName(rawName);
  // Tested before the allowed names, so these two stay closed to links even if the navigable
  // routes contain them.
  if (name == QLatin1String("paymentPending") || name == QLatin1String("webPage")) return false;
  if (name == QLatin1String("home") || name == QLatin1String("notice") ||
      name == QLatin1String("liveChat"))
    return true;
  if (name == QLatin1String("nodesRegular") || name == QLatin1String("nodesVip") ||
      name == QLatin1String("storeVip"))
    return true;
  return AppRouter::kNavigableRoutes.contains(name);
}

namespace {

QString firstValue(const QUrlQuery& query, const QString& key) {
  return query.queryItemValue(key, QUrl::FullyDecoded);
}

bool hasValue(const QUrlQuery& query, const QString& key) { return query.hasQueryItem(key); }

// Keeps an absent key (nullopt) apart from a key with an empty value.
std::optional<QString> optionalValue(const QUrlQuery& query, const QString& key) {
  if (!hasValue(query, key)) return std::nullopt;
  return firstValue(query, key);
}

bool isPasswordKey(const QString& key) {
  return key.contains(QStringLiteral("password"), Qt::CaseInsensitive);
}

// The main navigation's route when a link may open it, else home.
QString allowedPath(const QString& path) {
  // The first segment decides: "/webPage/x" is judged as "webPage" and sent home.
  const QString name = path.mid(1).section(QLatin1Char('/'), 0, 0);
  if (name.isEmpty()) return path;
  if (name == QLatin1String("liveChat")) return QStringLiteral("/liveChatInApp");
  if (name == QLatin1String("paymentPending") || name == QLatin1String("webPage")) {
    qCDebug(lcShell) << "an app link may not open" << name;
    return QStringLiteral("/");
  }
  return path;
}

// Arguments are taken by value because the coroutine outlives the loop that starts it; references
// would dangle after the wait.
QCoro::Task<> followUp(QString name, QVariantMap extra, bool allowExternal,
                       std::shared_ptr<AsyncEvent> gate) {
  co_await gate->wait();
  // Looked up after the wait, since the root context may have gone in the meantime.
  QObject* context = service<AppRouter>().rootContext();
  if (!context) co_return;
  NavigateOptions options;
  options.extra = extra;
  options.allowExternal = allowExternal;
  navigate(name, context, options);
}

}  // namespace

void openAppLink(const QString& linkText, bool init) {
  AppRouter& router = service<AppRouter>();
  QObject* context = router.rootContext();
  if (!context) {
    const QString error =
        QStringLiteral("navigator context %1 for %2 (init: %3)")
            .arg(
                router.rootContextWentAway() ? QStringLiteral("unmounted") : QStringLiteral("null"),
                linkText, init ? QStringLiteral("true") : QStringLiteral("false"));
    runGuarded(reportAppError(QStringLiteral("open_app_link_no_context"), error));
    return;
  }
  QUrl link(linkText);
  QUrlQuery q(link);

  // Without a `fallback` the home path is used. If the fallback is not a valid URL, the version
  // check is skipped and the link opens as given.
  const QUrl fallback(hasValue(q, QStringLiteral("fallback"))
                          ? firstValue(q, QStringLiteral("fallback"))
                          : QStringLiteral("/"),
                      QUrl::StrictMode);
  if (fallback.isValid() &&
      isOutsideVersionRange(optionalValue(q, QStringLiteral("max_version")),
                            optionalValue(q, QStringLiteral("min_version")))) {
    link = fallback;
    // The query is replaced too, so `push` and its arguments are then read from the fallback and
    // not from the link.
    q = QUrlQuery(link);
  }

  // Only one leading launch word is dropped: "/open/a/b" becomes "/a/b", and "/open" alone becomes
  // "/".
  QStringList segments = link.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (!segments.isEmpty() &&
      (segments.first() == QLatin1String("open") || segments.first() == QLatin1String("launch") ||
       segments.first() == QLatin1String("launchapp")))
    segments.removeFirst();
  QString path = QLatin1Char('/') + segments.join(QLatin1Char('/'));

  // Set from the start, so follow-ups need not wait unless the delayed branch below swaps in an
  // unset event.
  auto gate = std::make_shared<AsyncEvent>();
  gate->set();

  // In a running application "/push" leaves the current page as it is and only the follow-ups run.
  // At startup there is no page yet, so it falls through and becomes home.
  if (!(path == QLatin1String("/push") && !init)) {
    const QString s =
        link.hasQuery() ? QLatin1Char('?') + link.query(QUrl::FullyEncoded) : QString();
    const QString f =
        link.hasFragment() ? QLatin1Char('#') + link.fragment(QUrl::FullyEncoded) : QString();
    const QString current = router.currentPath();
    if (path == QLatin1String("/push") || (init && path == QLatin1String("/init")))
      path = QStringLiteral("/");
    path = allowedPath(path);
    BackendView& backend = backendView();
    const QString anonymous = backend.anonymousStartPage();
    QString target = QLatin1Char('/') + anonymous;
    // The anonymous start page replaces the path only with region masking on, nobody signed in and
    // a page configured. The link's query and fragment are then dropped; if the link names that
    // page itself, they stay.
    if (!backend.regionMaskingEnabled() || userModel().isSignedIn() || anonymous.isEmpty() ||
        path == target)
      target = path + s + f;
    const QVariant extra =
        init ? QVariant(QVariantMap{{QStringLiteral("initialized"), true}}) : QVariant();
    const bool canGoBack = router.shellNavigator()->canPop() || router.rootNavigator()->canPop();
    // The link names the page already shown, with something to go back to: go home first and to
    // the target 50 ms later. The gate is exchanged before the follow-ups are started and set only
    // after the second step, so they land on top of the target.
    if (current == path && canGoBack) {
      router.goNamed(QStringLiteral("home"), extra);
      auto delayed = std::make_shared<AsyncEvent>();
      gate = delayed;
      singleShot(Milliseconds(50), &router, [target, extra, delayed] {
        service<AppRouter>().go(target, extra);
        delayed->set();
      });
    } else {
      router.go(target, extra);
    }
  }

  // Looks at the first `push` only: if it is absent or empty, later ones are ignored as well.
  if (firstValue(q, QStringLiteral("push")).isEmpty()) return;
  const QList<QPair<QString, QString>> items = q.queryItems(QUrl::FullyDecoded);
  for (const QString& value : q.allQueryItemValues(QStringLiteral("push"), QUrl::FullyDecoded)) {
    QVariantMap extra;
    const QString prefix = value + QLatin1Char('-');
    // Arguments belong to a page by prefix: push=a&a-id=5 gives page "a" the argument id = 5. Of
    // duplicate keys the first wins.
    for (const auto& [key, v] : items)
      if (key.startsWith(prefix) && !extra.contains(key.mid(prefix.size())))
        extra.insert(key.mid(prefix.size()), v);
    // A link's arguments never carry a password.
    for (auto it = extra.begin(); it != extra.end();)
      it = isPasswordKey(it.key()) ? extra.erase(it) : std::next(it);

    QString name = value;
    bool external = false;
    // For a name with an external link, the menu code resolves the route. An empty result keeps
    // the name, which must then pass the filter below like any other.
    if (externalLinkKey(normalizeRouteName(value))) {
      QVariantMap item{{QStringLiteral("route"), value}};
      normalizeMenuItem(item);
      const QString route = item.value(QStringLiteral("route")).toString();
      if (!route.isEmpty()) {
        name = route;
        // The configured link of the application itself may open outside.
        external = route != normalizeRouteName(value);
      }
    }
    if (!external && !isAppLinkRoute(name)) {
      qCDebug(lcShell) << "an app link may not run" << name;
      // Skips this page alone; the remaining `push` values are still handled.
      continue;
    }
    followUp(name, extra, external, gate);
  }
}

}  // namespace app
