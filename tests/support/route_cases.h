#pragma once
// Cases of how a route's page reads its arguments: the location (with the query the page reads
// when the extra is no map), the extra, and the properties the page must and must not get.
// expectRouteCases builds each page as the router does for a navigation.

#include "app/core/service_locator.h"
#include "app/shell/router.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <QVariantMap>

#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

struct RouteCase {
  const char* location;
  QVariant extra;
  const char* name;
  QVariantMap expected;  // these properties, with these values
  QStringList absent;    // and none of these
};

inline QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries) {
  QVariantMap m;
  for (const auto& [k, v] : entries) m.insert(k, v);
  return m;
}

// The navigation's state for a location such as "/store?type=vip".
inline app::RouterState routeState(const QString& location, const QVariant& extra = {}) {
  const QUrl url(location);
  app::RouterState state;
  state.location = location;
  state.path = url.path();
  state.name = state.path.mid(1);
  for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
    state.query.insert(key, value);
  state.extra = extra;
  return state;
}

// The properties of a location's page as the router builds it.
inline QVariantMap pageProperties(const app::AppRouter& router, const QString& location,
                                  const QVariant& extra = {}) {
  const app::RouterState state = routeState(location, extra);
  return router.buildPage(state.name, state).properties;
}

// Each case's page as the router builds it: its properties match, and `pending` says whether
// the route's page is still to be built.
inline void expectRouteCases(const app::AppRouter& router, const std::vector<RouteCase>& cases,
                             bool pending) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.location);
    const app::RouterState state = routeState(QString::fromLatin1(c.location), c.extra);
    ASSERT_EQ(state.name, QString::fromLatin1(c.name));
    const app::PageSpec page = router.buildPage(state.name, state);
    EXPECT_NE(page.url, app::kNotFoundPageUrl);
    EXPECT_EQ(page.pending, pending);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      EXPECT_TRUE(page.properties.contains(it.key())) << it.key().toStdString();
      EXPECT_EQ(page.properties.value(it.key()).toString(), it.value().toString())
          << it.key().toStdString();
    }
    for (const QString& key : c.absent)
      EXPECT_FALSE(page.properties.contains(key)) << key.toStdString();
  }
}

// A folder's test world that reads the pages of the process's router.
template <typename World>
class RouteReading : public World {
 protected:
  app::AppRouter& router() { return app::service<app::AppRouter>(); }
  QVariantMap properties(const QString& location, const QVariant& extra = {}) {
    return pageProperties(router(), location, extra);
  }
};

}  // namespace testsupport
