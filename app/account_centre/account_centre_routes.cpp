/*
 * Registers the account centre's routes with the router, each with a function that turns the
 * route's arguments into the property map of its page. Each function starts from an empty map and
 * copies only the arguments it names, so other entries do not reach the page through it. Routes
 * added with registerPage carry the URL of a QML file, while those added with registerRoute give
 * only a name and the argument reader.
 */
#include "account_centre_routes.h"

#include "app/core/json.h"
#include "app/core/models/store_credit.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

#include <QUrl>

#include <algorithm>

namespace app {

namespace {

// Both arguments are checked by type before they are passed on, and one that fails is left out of
// the map.
QVariantMap deviceListProperties(const QVariantMap& a, const RouterState&) {
  QVariantMap p;
  const QVariant tokens = a.value(QStringLiteral("tokens"));
  // The type must match exactly, so a QStringList does not pass as a list here.
  if (tokens.typeId() == QMetaType::QVariantList) {
    const QVariantList list = tokens.toList();
    // One element that is not a map drops the whole list. An empty list passes, since all_of is
    // true for it, and reaches the page as an empty list rather than as a missing property.
    const bool maps = std::all_of(list.begin(), list.end(), [](const QVariant& v) {
      return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
    });
    if (maps) p.insert(QStringLiteral("tokens"), list);
  }
  const QVariant login = a.value(QStringLiteral("login"));
  if (isCallback(login)) p.insert(QStringLiteral("login"), login);
  return p;
}

// The card comes either ready-made under "card" or, when "custom" is true, is built from the whole
// argument map encoded as JSON. With neither, the page gets no card property.
QVariantMap giftCodeProperties(const QVariantMap& a, const RouterState&) {
  QVariantMap p;
  const QVariant card = a.value(QStringLiteral("card"));
  // A missing card gives an invalid variant, which fails this test and falls through to the
  // "custom" case, as does a card given as a plain map.
  if (card.metaType() == QMetaType::fromType<StoreCredit>())
    p.insert(QStringLiteral("card"), card);
  else if (argTruth(a, QStringLiteral("custom")))
    p.insert(QStringLiteral("card"),
             QVariant::fromValue(StoreCredit::fromJson(variantToJson(encodeRouteExtra(a)))));
  putArgument(p, QStringLiteral("card_no"), argText(a, QStringLiteral("card_no")));
  putArgument(p, QStringLiteral("gift_link"), argText(a, QStringLiteral("gift_link")));
  return p;
}

QUrl page(const char* file) {
  return QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/") + QLatin1String(file));
}

}  // namespace

void registerAccountCentreRoutes(AppRouter& router) {
  router.registerPage(QStringLiteral("unbind"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/DeviceListPage.qml")),
                      deviceListProperties);
  // Shared by the routes that take no arguments; whatever the caller passes is ignored.
  auto none = [](const QVariantMap&, const RouterState&) { return QVariantMap(); };
  router.registerPage(QStringLiteral("account"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/AccountPage.qml")),
                      none);
  router.registerPage(
      QStringLiteral("accountManage"),
      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/AccountCentre/AccountManagePage.qml")), none);
  for (const char* name : {"refer"}) router.registerRoute(QString::fromLatin1(name), none);
  router.registerPage(QStringLiteral("shareHistory"), page("ShareHistoryPage.qml"), none);
  router.registerPage(
      QStringLiteral("share"), page("SharePage.qml"), [](const QVariantMap& a, const RouterState&) {
        QVariantMap p;
        putArgument(p, QStringLiteral("scrollTo"), argText(a, QStringLiteral("scrollTo")));
        return p;
      });
  router.registerRoute(QStringLiteral("sharePoster"), [](const QVariantMap& a, const RouterState&) {
    QVariantMap p;
    putArgument(p, QStringLiteral("uid"), argText(a, QStringLiteral("uid")));
    putArgument(p, QStringLiteral("referral_link"), argText(a, QStringLiteral("referral_link")));
    return p;
  });
  router.registerRoute(QStringLiteral("giftCode"), giftCodeProperties);
  router.registerPage(QStringLiteral("agentPage"), page("AgentPage.qml"),
                      [](const QVariantMap& a, const RouterState&) {
                        QVariantMap p;
                        const QVariant onBack = a.value(QStringLiteral("onBack"));
                        // "on..." names a signal handler in QML.
                        if (isCallback(onBack)) p.insert(QStringLiteral("backCallback"), onBack);
                        return p;
                      });
}

}  // namespace app
