/*
 * Ties six sign-in route names to their QML pages and, for each, to a function that turns the
 * route's arguments into the page's initial properties. The arguments can come from a link's query
 * or from an extra map handed over inside the application, so these functions filter as well as
 * copy: known choices are checked against a fixed list, and "prev" and the password are taken from
 * an extra map only. They hold no page state, and registerAccountRoutes() passes them to the
 * router.
 */
#include "account_routes.h"

#include "app/shell/route_args.h"
#include "app/shell/router.h"

#include <QRegularExpression>
#include <QUrl>

namespace app {

namespace {

// "prev" is read only from an extra map; a link's query cannot set it.
QString prevOf(const QVariantMap& args, const RouterState& state, const QString& fallback) {
  if (!state.argumentsFromExtra()) return fallback;
  return argText(args, QStringLiteral("prev")).value_or(fallback);
}

// A missing or unknown "type" becomes "register", so the pages receive one of two values.
// Comparing an empty optional with a text gives false, which is why *type is read only when it is
// set.
QString codeType(const QVariantMap& args) {
  const auto type = argText(args, QStringLiteral("type"));
  if (type == QLatin1String("register") || type == QLatin1String("pass_set")) return *type;
  return QStringLiteral("register");
}

// Leaves the "phone" key out altogether when no phone can be read, so the page property keeps its
// own default.
void putPhone(QVariantMap& props, const QVariantMap& args) {
  if (auto phone = phoneArgument(args))
    props.insert(QStringLiteral("phone"), QVariant::fromValue(*phone));
}

QVariantMap loginProperties(const QVariantMap& a, const RouterState& s) {
  QVariantMap p;
  putArgument(p, QStringLiteral("name"), argText(a, QStringLiteral("name")));
  // A password comes only from the application itself, never from a link's query.
  if (s.argumentsFromExtra())
    putArgument(p, QStringLiteral("password"), argText(a, QStringLiteral("password")));
  // Each page passes its own route name as the fallback, so a login page opened from a link gets
  // "login" as its "prev".
  p.insert(QStringLiteral("prev"), prevOf(a, s, QStringLiteral("login")));
  putArgument(p, QStringLiteral("mode"), argText(a, QStringLiteral("mode")));
  return p;
}

QVariantMap codeProperties(const QVariantMap& a, const RouterState& s) {
  QVariantMap p;
  p.insert(QStringLiteral("type"), codeType(a));
  p.insert(QStringLiteral("name"), argText(a, QStringLiteral("name")).value_or(QString()));
  p.insert(QStringLiteral("prev"), prevOf(a, s, QStringLiteral("code")));
  putPhone(p, a);
  return p;
}

QVariantMap registerProperties(const QVariantMap& a, const RouterState& s) {
  QVariantMap p;
  p.insert(QStringLiteral("type"), codeType(a));
  // Unlike "type", an unknown "accType" has no fallback: the key is left out.
  const auto accType = argText(a, QStringLiteral("accType"));
  if (accType == QLatin1String("email") || accType == QLatin1String("phone") ||
      accType == QLatin1String("username"))
    p.insert(QStringLiteral("accType"), *accType);
  p.insert(QStringLiteral("name"), argText(a, QStringLiteral("name")).value_or(QString()));
  p.insert(QStringLiteral("username"), argText(a, QStringLiteral("username")).value_or(QString()));
  p.insert(QStringLiteral("prev"), prevOf(a, s, QStringLiteral("register")));
  putPhone(p, a);
  if (auto code = argText(a, QStringLiteral("code"))) {
    static const QRegularExpression nonDigit(QStringLiteral("\\D"));
    // Drops everything but digits, so a code pasted as "12-34 56" arrives as "123456". A code
    // without digits is still inserted, as an empty text.
    p.insert(QStringLiteral("code"), QString(*code).remove(nonDigit));
  }
  putArgument(p, QStringLiteral("referral"), argText(a, QStringLiteral("referral")));
  putArgument(p, QStringLiteral("sub"), argTruthIfPresent(a, QStringLiteral("sub")));
  return p;
}

}  // namespace

void registerAccountRoutes(AppRouter& router) {
  router.registerPage(QStringLiteral("login"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Account/LoginPage.qml")),
                      loginProperties);
  router.registerPage(QStringLiteral("code"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Account/CodeRequestPage.qml")),
                      codeProperties);
  router.registerPage(QStringLiteral("register"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Account/RegisterPage.qml")),
                      registerProperties);
  const QString base = QStringLiteral("qrc:/qt/qml/Plenvik/Account/");
  router.registerPage(QStringLiteral("recoverUsername"),
                      QUrl(base + QStringLiteral("RecoverUsernamePage.qml")),
                      [](const QVariantMap& a, const RouterState&) {
                        QVariantMap p;
                        const QVariant v = a.value(QStringLiteral("setRecoveredCred"));
                        // The value is passed on only when it is a callback, so a plain text under
                        // this key never reaches the page.
                        if (isCallback(v)) p.insert(QStringLiteral("setRecoveredCred"), v);
                        return p;
                      });
  router.registerPage(QStringLiteral("qrLoginScanner"),
                      QUrl(base + QStringLiteral("QrLoginScannerPage.qml")),
                      [](const QVariantMap& a, const RouterState&) {
                        // "returnToken" is set on every opening, unlike the optional arguments of
                        // the other routes.
                        return QVariantMap{{QStringLiteral("returnToken"),
                                            argTruth(a, QStringLiteral("returnToken"))}};
                      });
  router.registerPage(QStringLiteral("qrLoginDisplay"),
                      QUrl(base + QStringLiteral("QrLoginDisplayPage.qml")),
                      [](const QVariantMap&, const RouterState&) { return QVariantMap(); });
}

}  // namespace app
