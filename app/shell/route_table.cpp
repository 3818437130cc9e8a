// The page builder: every named route's page and how it reads its arguments. A feature
// registers its routes with their readers (AppRouter::registerPage, registerRoute); the table
// below names every route and reads those of the shell and the screens. Arguments
// come from the navigation's extra when that is a map, else from the location's query; values
// are read leniently, and a value that is absent (or unreadable where the route says "none")
// is left out of the page's properties.

#include "route_args.h"
#include "router.h"
#include "shell_logging.h"

#include "app/core/brand_assets.h"

namespace app {

namespace {

const QHash<QString, RouteReader>& shellReaders() {
  static const QHash<QString, RouteReader> table = [] {
    QHash<QString, RouteReader> t;
    // Every named route is known here ("init", "home" and the child routes of "/"); those of
    // the features read nothing until the feature registers its reader.
    auto none = [](const QVariantMap&, const RouterState&) { return QVariantMap(); };
    t.insert(QStringLiteral("init"), none);
    t.insert(QStringLiteral("home"), none);
    for (const QString& name : AppRouter::kChildRoutes) t.insert(name, none);
    t.insert(QStringLiteral("about"), [](const QVariantMap&, const RouterState&) {
      return QVariantMap{
          {QStringLiteral("logo"),
           resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/logo{{lang}}.png"))}};
    });
    t.insert(QStringLiteral("webPage"), [](const QVariantMap& a, const RouterState&) {
      return QVariantMap{
          {QStringLiteral("initUrl"), argText(a, QStringLiteral("initUrl")).value_or(QString())}};
    });
    return t;
  }();
  return table;
}

}  // namespace

PageSpec AppRouter::buildPage(const QString& name, const RouterState& state) const {
  try {
    const RouteReader* reader = nullptr;
    if (auto registered = readers_.constFind(name); registered != readers_.constEnd())
      reader = &*registered;
    else if (auto own = shellReaders().constFind(name); own != shellReaders().constEnd())
      reader = &*own;
    if (!reader) return {kNotFoundPageUrl, {}, false};
    QVariantMap properties = (*reader)(state.arguments(), state);
    if (name == QLatin1String("luckySpin")) return {kNotFoundPageUrl, {}, false};
    // The redeem route is the coupon centre opened on its second tab.
    const QString pageName =
        name == QLatin1String("redeem") ? QStringLiteral("couponCenter") : name;
    if (!pages_.contains(pageName)) return {kPendingPageUrl, properties, true};
    return {pages_.value(pageName), properties, false};
  } catch (const std::exception& e) {
    qCWarning(lcShell) << "page" << name << "cannot be built:" << e.what();
    return {kNotFoundPageUrl, {}, false};
  }
}

}  // namespace app
