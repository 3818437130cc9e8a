/*
 * Connects the plan and payment pages to the router: a registration pairs a route name with a page
 * and a function that turns the route's arguments into the properties of that page. The functions
 * hold no state, so a page depends on its arguments alone. Most of them copy or rename a few
 * values; the payment pending page merges several sources first and has its own function for that.
 * Defaults are settled here, such as the first tab or the "not_receive" status.
 */
#include "plans_routes.h"

#include "payment_pages.h"

#include "app/core/json.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"

namespace app {

namespace {

// Tells whether the value is already stored as an integer. A text such as "3" or a real number
// gives false, although QVariant could convert it, so that planUpgrade leaves those to argInteger.
bool isIntegerValue(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
      return true;
    default:
      return false;
  }
}

// Builds the properties in two stages: the loose arguments are gathered as texts and laid over a
// given "payment" map, then the single properties are read from the merged result. A change of the
// merge therefore reaches oid, payurl, method, amount and expire alike.
QVariantMap paymentPendingProperties(const QVariantMap& args) {
  QVariantMap texts;
  for (const char* key : {"oid", "method", "amount", "expire", "mode"})
    putArgument(texts, QString::fromLatin1(key), argText(args, QString::fromLatin1(key)));
  // "payurl" wins; "url" is read when it is absent.
  if (auto payurl = argText(args, QStringLiteral("payurl")))
    texts.insert(QStringLiteral("payurl"), *payurl);
  else
    putArgument(texts, QStringLiteral("payurl"), argText(args, QStringLiteral("url")));

  // Without a payment map the loose texts are the whole payment.
  QVariantMap payment = texts;
  const QVariant given = args.value(QStringLiteral("payment"));
  if (given.typeId() == QMetaType::QVariantMap || given.typeId() == QMetaType::QVariantHash) {
    payment = given.toMap();
    // Loose texts replace values the map already has and add no new keys: {oid: "A"} with the
    // arguments oid "B" and method "x" becomes {oid: "B"}. Assigning values leaves the keys alone,
    // so the iterator stays valid.
    for (auto it = payment.begin(); it != payment.end(); ++it)
      if (texts.contains(it.key())) it.value() = texts.value(it.key());
  }
  QVariantMap props;
  props.insert(QStringLiteral("payment"), payment);
  // Either the flag or the mode, in upper or lower case, asks for the QR form. The mode comes from
  // the loose arguments, not from the payment map.
  bool qrMode = argTruth(args, QStringLiteral("qrcode")) ||
                texts.value(QStringLiteral("mode")).toString().toLower() == QLatin1String("qrcode");
  putArgument(props, QStringLiteral("fromOid"), argText(args, QStringLiteral("fromOid")));
  std::optional<Access> upgrade;
  for (const char* key : {"currentOrder", "upgradeOrder"}) {
    const QVariant v = args.value(QString::fromLatin1(key));
    // The type must be exactly Access: an order passed as a plain map is left out.
    if (v.metaType() == QMetaType::fromType<Access>()) {
      props.insert(QString::fromLatin1(key), v);
      if (QLatin1String(key) == QLatin1String("upgradeOrder")) upgrade = v.value<Access>();
    }
  }
  std::optional<QString> oid = argumentText(payment.value(QStringLiteral("oid")));
  // The payment's own oid goes first; the upgrade order supplies one when the payment has none.
  if (!oid && upgrade && !upgrade->oid.is_null()) oid = toQString(upgrade->oid);
  putArgument(props, QStringLiteral("oid"), oid);
  const QString payurl = argumentText(payment.value(QStringLiteral("payurl"))).value_or(QString());
  props.insert(QStringLiteral("payurl"), payurl);
  // QR mode needs something to encode, so an empty payurl turns it off whatever the arguments ask.
  props.insert(QStringLiteral("qrMode"), !payurl.isEmpty() && qrMode);
  props.insert(QStringLiteral("method"),
               argumentText(payment.value(QStringLiteral("method"))).value_or(QString()).toLower());
  // The amount must read as a whole number: "1999" gives 1999, while "19.99" fails to parse and
  // gives 0, as a missing amount does.
  bool ok = false;
  const qint64 amount = argumentText(payment.value(QStringLiteral("amount")))
                            .value_or(QStringLiteral("0"))
                            .toLongLong(&ok);
  props.insert(QStringLiteral("amount"), ok ? amount : 0);
  // Unlike the amount, an expiry that is missing or unreadable stays unset instead of becoming 0.
  std::optional<qint64> expire;
  if (auto text = argumentText(payment.value(QStringLiteral("expire")))) {
    const qint64 v = text->toLongLong(&ok);
    if (ok) expire = v;
  }
  putArgument(props, QStringLiteral("expire"), expire);
  return props;
}

}  // namespace

void registerPlansRoutes(AppRouter& router) {
  router.registerPage(QStringLiteral("planUpgrade"), kPlanUpgradePageUrl,
                      [](const QVariantMap& a, const RouterState&) {
                        QVariantMap p;
                        putArgument(p, QStringLiteral("pid"), argText(a, QStringLiteral("pid")));
                        const QVariant devices = a.value(QStringLiteral("devices"));
                        if (isIntegerValue(devices))
                          p.insert(QStringLiteral("devices"), devices.toLongLong());
                        else
                          putArgument(p, QStringLiteral("devices"),
                                      argInteger(a, QStringLiteral("devices")));
                        return p;
                      });
  router.registerPage(
      QStringLiteral("store"), kStorePageUrl, [](const QVariantMap& a, const RouterState&) {
        QVariantMap p;
        for (const char* key : {"type", "coupon"})
          putArgument(p, QString::fromLatin1(key), argText(a, QString::fromLatin1(key)));
        // "id" cannot name a property of a view.
        putArgument(p, QStringLiteral("planId"), argText(a, QStringLiteral("id")));
        putArgument(p, QStringLiteral("planPid"), argText(a, QStringLiteral("pid")));
        putArgument(p, QStringLiteral("devices"), argInteger(a, QStringLiteral("devices")));
        return p;
      });
  router.registerPage(
      QStringLiteral("paymentPending"), kPaymentPendingPageUrl,
      [](const QVariantMap& a, const RouterState&) { return paymentPendingProperties(a); });
  router.registerPage(
      QStringLiteral("paymentStatus"), kPaymentResultPageUrl,
      [](const QVariantMap& a, const RouterState&) {
        QVariantMap p;
        // A missing status counts as "not_receive", so the page has a status to show in every
        // case.
        p.insert(QStringLiteral("status"),
                 argText(a, QStringLiteral("status")).value_or(QStringLiteral("not_receive")));
        auto link = argText(a, QStringLiteral("link"));
        putArgument(p, QStringLiteral("link"), link ? link : argText(a, QStringLiteral("url")));
        putArgument(p, QStringLiteral("success"), argTruthIfPresent(a, QStringLiteral("success")));
        return p;
      });
  router.registerPage(QStringLiteral("couponCenter"), kCouponCentreUrl,
                      [](const QVariantMap& a, const RouterState&) {
                        QVariantMap p;
                        p.insert(QStringLiteral("tab"),
                                 argInteger(a, QStringLiteral("tab")).value_or(0));
                        putArgument(p, QStringLiteral("code"), argText(a, QStringLiteral("code")));
                        return p;
                      });
  router.registerRoute(QStringLiteral("redeem"), [](const QVariantMap& a, const RouterState&) {
    QVariantMap p;
    // Tab indexes start at 0, so this is the second tab; couponCenter starts on 0 unless told
    // otherwise.
    p.insert(QStringLiteral("tab"), 1);
    putArgument(p, QStringLiteral("code"), argText(a, QStringLiteral("code")));
    return p;
  });
  router.registerPage(QStringLiteral("myPlans"), kMyPlansPageUrl,
                      [](const QVariantMap&, const RouterState&) { return QVariantMap(); });
  // The account page shows the same view inside its own body.
  router.registerView(QStringLiteral("MyPlans"), kMyPlansViewUrl);
}

}  // namespace app
