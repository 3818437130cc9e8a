// The page builder: every named route's page and how it reads its arguments. Arguments come
// from the navigation's extra when that is a map, else from the location's query; values are
// read leniently, and a value that is absent (or unreadable where the route says "none")
// is left out of the page's properties.

#include "route_args.h"
#include "router.h"
#include "shell_logging.h"

#include "app/core/brand_assets.h"
#include "app/core/clock.h"

#include <QRegularExpression>

namespace app {

namespace {

using Reader = std::function<QVariantMap(const QVariantMap& args, const RouterState& state)>;

void put(QVariantMap& props, const QString& key, const std::optional<QString>& value) {
  if (value) props.insert(key, *value);
}
void put(QVariantMap& props, const QString& key, const std::optional<qint64>& value) {
  if (value) props.insert(key, *value);
}
void put(QVariantMap& props, const QString& key, const std::optional<bool>& value) {
  if (value) props.insert(key, *value);
}

bool fromExtraMap(const RouterState& state) {
  return state.extra.typeId() == QMetaType::QVariantMap ||
         state.extra.typeId() == QMetaType::QVariantHash;
}

// "prev" is read only from an extra map; a link's query cannot set it.
QString prevOf(const QVariantMap& args, const RouterState& state, const QString& fallback) {
  if (!fromExtraMap(state)) return fallback;
  return argText(args, QStringLiteral("prev")).value_or(fallback);
}

QString codeType(const QVariantMap& args) {
  const auto type = argText(args, QStringLiteral("type"));
  if (type == QLatin1String("register") || type == QLatin1String("pass_set")) return *type;
  return QStringLiteral("register");
}

void putPhone(QVariantMap& props, const QVariantMap& args) {
  if (auto phone = phoneArgument(args))
    props.insert(QStringLiteral("phone"), QVariant::fromValue(*phone));
}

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

QVariantMap paymentPendingProperties(const QVariantMap& args) {
  QVariantMap texts;
  for (const char* key : {"oid", "method", "amount", "expire", "mode"})
    put(texts, QString::fromLatin1(key), argText(args, QString::fromLatin1(key)));
  if (auto payurl = argText(args, QStringLiteral("payurl")))
    texts.insert(QStringLiteral("payurl"), *payurl);
  else
    put(texts, QStringLiteral("payurl"), argText(args, QStringLiteral("url")));

  QVariantMap payment = texts;
  const QVariant given = args.value(QStringLiteral("payment"));
  if (given.typeId() == QMetaType::QVariantMap || given.typeId() == QMetaType::QVariantHash) {
    payment = given.toMap();
    for (auto it = payment.begin(); it != payment.end(); ++it)
      if (texts.contains(it.key())) it.value() = texts.value(it.key());
  }
  QVariantMap props;
  props.insert(QStringLiteral("payment"), payment);
  bool qrMode = argTruth(args, QStringLiteral("qrcode")) ||
                texts.value(QStringLiteral("mode")).toString().toLower() == QLatin1String("qrcode");
  put(props, QStringLiteral("fromOid"), argText(args, QStringLiteral("fromOid")));
  std::optional<Access> upgrade;
  for (const char* key : {"currentOrder", "upgradeOrder"}) {
    const QVariant v = args.value(QString::fromLatin1(key));
    if (v.metaType() == QMetaType::fromType<Access>()) {
      props.insert(QString::fromLatin1(key), v);
      if (QLatin1String(key) == QLatin1String("upgradeOrder")) upgrade = v.value<Access>();
    }
  }
  std::optional<QString> oid = argumentText(payment.value(QStringLiteral("oid")));
  if (!oid && upgrade && !upgrade->oid.is_null()) oid = toQString(upgrade->oid);
  put(props, QStringLiteral("oid"), oid);
  const QString payurl = argumentText(payment.value(QStringLiteral("payurl"))).value_or(QString());
  props.insert(QStringLiteral("payurl"), payurl);
  props.insert(QStringLiteral("qrMode"), !payurl.isEmpty() && qrMode);
  props.insert(QStringLiteral("method"),
               argumentText(payment.value(QStringLiteral("method"))).value_or(QString()).toLower());
  bool ok = false;
  const qint64 amount = argumentText(payment.value(QStringLiteral("amount")))
                            .value_or(QStringLiteral("0"))
                            .toLongLong(&ok);
  props.insert(QStringLiteral("amount"), ok ? amount : 0);
  std::optional<qint64> expire;
  if (auto text = argumentText(payment.value(QStringLiteral("expire")))) {
    const qint64 v = text->toLongLong(&ok);
    if (ok) expire = v;
  }
  put(props, QStringLiteral("expire"), expire);
  return props;
}

const QHash<QString, Reader>& readers() {
  static const QHash<QString, Reader> table = [] {
    QHash<QString, Reader> t;
    auto none = [](const QVariantMap&, const RouterState&) { return QVariantMap(); };
    for (const char* name :
         {"init",         "home",        "menu",         "account",       "accountManage",
          "shareHistory", "refer",       "contact",      "checkIp",       "topSites",
          "setting",      "routingMode", "languages",    "country",       "myPlans",
          "accountMenu",  "helpMenu",    "inAppMessage", "liveChatInApp", "qrLoginDisplay",
          "luckySpin"})
      t.insert(QString::fromLatin1(name), none);

    t.insert(QStringLiteral("login"), [](const QVariantMap& a, const RouterState& s) {
      QVariantMap p;
      put(p, QStringLiteral("name"), argText(a, QStringLiteral("name")));
      // A password comes only from the application itself, never from a link's query.
      if (fromExtraMap(s))
        put(p, QStringLiteral("password"), argText(a, QStringLiteral("password")));
      p.insert(QStringLiteral("prev"), prevOf(a, s, QStringLiteral("login")));
      put(p, QStringLiteral("mode"), argText(a, QStringLiteral("mode")));
      return p;
    });
    t.insert(QStringLiteral("code"), [](const QVariantMap& a, const RouterState& s) {
      QVariantMap p;
      p.insert(QStringLiteral("type"), codeType(a));
      p.insert(QStringLiteral("name"), argText(a, QStringLiteral("name")).value_or(QString()));
      p.insert(QStringLiteral("prev"), prevOf(a, s, QStringLiteral("code")));
      putPhone(p, a);
      return p;
    });
    t.insert(QStringLiteral("register"), [](const QVariantMap& a, const RouterState& s) {
      QVariantMap p;
      p.insert(QStringLiteral("type"), codeType(a));
      const auto accType = argText(a, QStringLiteral("accType"));
      if (accType == QLatin1String("email") || accType == QLatin1String("phone") ||
          accType == QLatin1String("username"))
        p.insert(QStringLiteral("accType"), *accType);
      p.insert(QStringLiteral("name"), argText(a, QStringLiteral("name")).value_or(QString()));
      p.insert(QStringLiteral("username"),
               argText(a, QStringLiteral("username")).value_or(QString()));
      p.insert(QStringLiteral("prev"), prevOf(a, s, QStringLiteral("register")));
      putPhone(p, a);
      if (auto code = argText(a, QStringLiteral("code"))) {
        static const QRegularExpression nonDigit(QStringLiteral("\\D"));
        p.insert(QStringLiteral("code"), QString(*code).remove(nonDigit));
      }
      put(p, QStringLiteral("referral"), argText(a, QStringLiteral("referral")));
      put(p, QStringLiteral("sub"), argTruthIfPresent(a, QStringLiteral("sub")));
      return p;
    });
    t.insert(QStringLiteral("nodes"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      const auto type = argText(a, QStringLiteral("type"));
      put(p, QStringLiteral("type"), type);
      p.insert(QStringLiteral("kind"), type == QLatin1String("regular") ? 1
                                       : type == QLatin1String("vip")   ? 2
                                                                        : 0);
      return p;
    });
    t.insert(QStringLiteral("planUpgrade"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      put(p, QStringLiteral("pid"), argText(a, QStringLiteral("pid")));
      const QVariant devices = a.value(QStringLiteral("devices"));
      if (isIntegerValue(devices))
        p.insert(QStringLiteral("devices"), devices.toLongLong());
      else
        put(p, QStringLiteral("devices"), argInteger(a, QStringLiteral("devices")));
      return p;
    });
    t.insert(QStringLiteral("store"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      for (const char* key : {"type", "coupon"})
        put(p, QString::fromLatin1(key), argText(a, QString::fromLatin1(key)));
      // "id" cannot name a property of a view.
      put(p, QStringLiteral("planId"), argText(a, QStringLiteral("id")));
      put(p, QStringLiteral("planPid"), argText(a, QStringLiteral("pid")));
      put(p, QStringLiteral("devices"), argInteger(a, QStringLiteral("devices")));
      return p;
    });
    t.insert(QStringLiteral("paymentPending"),
             [](const QVariantMap& a, const RouterState&) { return paymentPendingProperties(a); });
    t.insert(QStringLiteral("paymentStatus"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      p.insert(QStringLiteral("status"),
               argText(a, QStringLiteral("status")).value_or(QStringLiteral("not_receive")));
      auto link = argText(a, QStringLiteral("link"));
      put(p, QStringLiteral("link"), link ? link : argText(a, QStringLiteral("url")));
      put(p, QStringLiteral("success"), argTruthIfPresent(a, QStringLiteral("success")));
      return p;
    });
    t.insert(QStringLiteral("couponCenter"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      p.insert(QStringLiteral("tab"), argInteger(a, QStringLiteral("tab")).value_or(0));
      put(p, QStringLiteral("code"), argText(a, QStringLiteral("code")));
      return p;
    });
    t.insert(QStringLiteral("redeem"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      p.insert(QStringLiteral("tab"), 1);
      put(p, QStringLiteral("code"), argText(a, QStringLiteral("code")));
      return p;
    });
    t.insert(QStringLiteral("share"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      put(p, QStringLiteral("scrollTo"), argText(a, QStringLiteral("scrollTo")));
      return p;
    });
    t.insert(QStringLiteral("sharePoster"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      put(p, QStringLiteral("uid"), argText(a, QStringLiteral("uid")));
      put(p, QStringLiteral("referral_link"), argText(a, QStringLiteral("referral_link")));
      return p;
    });
    t.insert(QStringLiteral("giftCode"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      const QVariant card = a.value(QStringLiteral("card"));
      if (card.metaType() == QMetaType::fromType<StoreCredit>())
        p.insert(QStringLiteral("card"), card);
      else if (argTruth(a, QStringLiteral("custom")))
        p.insert(QStringLiteral("card"),
                 QVariant::fromValue(StoreCredit::fromJson(variantToJson(encodeRouteExtra(a)))));
      put(p, QStringLiteral("card_no"), argText(a, QStringLiteral("card_no")));
      put(p, QStringLiteral("gift_link"), argText(a, QStringLiteral("gift_link")));
      return p;
    });
    auto callbackOnly = [](const char* key) {
      return [key](const QVariantMap& a, const RouterState&) {
        QVariantMap p;
        const QVariant v = a.value(QString::fromLatin1(key));
        if (isCallback(v)) p.insert(QString::fromLatin1(key), v);
        return p;
      };
    };
    t.insert(QStringLiteral("agentPage"), callbackOnly("onBack"));
    t.insert(QStringLiteral("recoverUsername"), callbackOnly("setRecoveredCred"));
    t.insert(QStringLiteral("faq"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      put(p, QStringLiteral("title"), argText(a, QStringLiteral("title")));
      p.insert(QStringLiteral("contain"), argTruth(a, QStringLiteral("contain")));
      return p;
    });
    t.insert(QStringLiteral("unbind"), [](const QVariantMap& a, const RouterState&) {
      QVariantMap p;
      const QVariant tokens = a.value(QStringLiteral("tokens"));
      if (tokens.typeId() == QMetaType::QVariantList) {
        const QVariantList list = tokens.toList();
        const bool maps = std::all_of(list.begin(), list.end(), [](const QVariant& v) {
          return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
        });
        if (maps) p.insert(QStringLiteral("tokens"), list);
      }
      const QVariant login = a.value(QStringLiteral("login"));
      if (isCallback(login)) p.insert(QStringLiteral("login"), login);
      return p;
    });
    t.insert(QStringLiteral("about"), [](const QVariantMap&, const RouterState&) {
      return QVariantMap{
          {QStringLiteral("logo"),
           resolveAssetOrIcon(QStringLiteral("assets/images/alias/{{source}}/logo{{lang}}.png"))}};
    });
    t.insert(QStringLiteral("webPage"), [](const QVariantMap& a, const RouterState&) {
      return QVariantMap{
          {QStringLiteral("initUrl"), argText(a, QStringLiteral("initUrl")).value_or(QString())}};
    });
    t.insert(QStringLiteral("qrLoginScanner"), [](const QVariantMap& a, const RouterState&) {
      return QVariantMap{
          {QStringLiteral("returnToken"), argTruth(a, QStringLiteral("returnToken"))}};
    });
    return t;
  }();
  return table;
}

}  // namespace

PageSpec AppRouter::buildPage(const QString& name, const RouterState& state) const {
  try {
    const auto& table = readers();
    auto reader = table.constFind(name);
    if (reader == table.constEnd()) return {kNotFoundPageUrl, {}, false};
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
