// The plan catalogue and the pay call, with the payment gateway pages on the pages host.
//
// "/api/v3/plan/get" (legacy "/light/dispatch/v2?cmd=price") answers the catalogue of the kind
// asked for: "point" the points plans, "" every plan, anything else the plans bought with
// money. "/api/v3/pay" (legacy "/light/spy/pay/v2") makes an order for the token's user; the
// total is the backend's own: the plan's price for the devices ordered ("link": the devices
// above the plan's own), less what valid coupons take off, or the upgrade quote's price with
// "upgrading_from_oid". Whatever amount a client sends is not read. Refusals: "not found pid",
// "not found payment" (a method the gateway does not have), "invalid input" (a currency other
// than rmb, a device count out of range), "too many payments" (open orders), "not found" (an
// upgraded order that is not an enabled order of the user), "not found coupon", "found
// duplicate coupon", "invalid coupon", and "invalid amount" ("free" for anything but a total of
// 0, a paid method for a total of 0, an upgrade below "plan_upgrade_min_amount").
//
// The answer: "oid", "method", "amount" (hundredths; a "usdt" order's in millionths of a USDT,
// converted at `store.usdt_rate` and rounded once to a hundredth), "expire" (minutes) and
// "payurl": for a web method the gateway page, for a QR method the same address as the text of
// the code ("mode": "qrcode"), for "usdt" a wallet address, for "free" an empty text (a free
// order is paid at once).

#include "coupons.h"
#include "orders.h"
#include "routes.h"
#include "store_routes.h"

#include <QRandomGenerator>

#include <algorithm>

namespace devstack {

namespace {

const QString kGatewayPrefix = QStringLiteral("/pay/");

ApiReply catalogue(BackendState& state, const ApiRequest& request) {
  // Signed out, the catalogue comes without a token; a token that was sent must be valid.
  if (!textOf(request.params, "token").isEmpty()) {
    Account* account = nullptr;
    if (auto refused = sessionOf(state, request, account)) return *refused;
  }
  const QString kind = textOf(request.params, "method");
  Json prices = Json::array();
  for (const CataloguePlan& p : state.accounts.plans())
    if (kind.isEmpty() || (kind == QLatin1String("point")) == p.isPointsPlan())
      prices.push_back(p.entry());
  return ApiReply::ok(Json{{"status", "ok"}, {"prices", prices}});
}

QString randomText(int bytes) {
  QByteArray b(bytes, Qt::Uninitialized);
  for (char& c : b) c = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(b.toHex());
}

// A TRON-style wallet address: "T" and 33 base58 characters.
QString walletAddress() {
  static const char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  QString a = QStringLiteral("T");
  for (int i = 0; i < 33; ++i) a += QLatin1Char(kBase58[QRandomGenerator::system()->bounded(58)]);
  return a;
}

ApiReply pay(BackendState& state, const ApiRequest& request) {
  Account* account = nullptr;
  if (auto refused = sessionOf(state, request, account)) return *refused;
  const Json& p = request.params;
  StoreAreas& store = state.store;

  const CataloguePlan* plan = state.accounts.plan(textOf(p, "pid"));
  if (!plan || plan->isPointsPlan()) return ApiReply::refusal(QStringLiteral("not found pid"));
  const QString method = textOf(p, "method");
  const bool free = method == QLatin1String("free");
  if (!free && !store.methods.contains(method))
    return ApiReply::refusal(QStringLiteral("not found payment"));
  const std::optional<qint64> ordered = orderDevices(state, *plan, p);
  if (!ordered) return ApiReply::refusal(QStringLiteral("invalid input"));
  const qint64 devices = *ordered;

  // An upgrade replaces a pending upgrade of the same order.
  const QString from = textOf(p, "upgrading_from_oid");
  Order* upgraded = nullptr;
  if (!from.isEmpty()) {
    upgraded = state.accounts.orderOf(account->uid, from);
    if (!upgraded || upgraded->state != QLatin1String("enable"))
      return ApiReply::refusal(QStringLiteral("not found"));
  }
  const std::vector<Order*> replaced =
      upgraded ? state.accounts.pendingUpgradesOf(*upgraded) : std::vector<Order*>{};
  const std::vector<Order*> orders = state.accounts.ordersOf(account->uid);
  const qint64 open = std::count_if(orders.begin(), orders.end(), [](const Order* o) {
    return o->state == QLatin1String("paying");
  });
  if (open - qint64(replaced.size()) >= store.maxOpenOrders)
    return ApiReply::refusal(QStringLiteral("too many payments"));

  const QStringList codes = couponCodes(p.value("coupons", Json()));
  qint64 total = 0;
  qint64 extraMinutes = 0;
  if (upgraded) {
    if (!codes.isEmpty()) return ApiReply::refusal(QStringLiteral("invalid coupon"));
    total = quoteUpgrade(*upgraded, *plan, devices, store.now()).price;
    if (total < configNumber(state, "plan_upgrade_min_amount", 1000))
      return ApiReply::refusal(QStringLiteral("invalid amount"));
  } else {
    const CouponOutcome c = applyCoupons(state, *account, *plan, devices, codes);
    if (!c.reason.isEmpty())
      return ApiReply::refusal(c.unknownCode ? QStringLiteral("not found coupon")
                               : c.reason == QLatin1String("found duplicate coupon")
                                   ? c.reason
                                   : QStringLiteral("invalid coupon"));
    total = c.final;
    extraMinutes = c.finalMinutes - plan->time;
  }
  if (free != (total == 0)) return ApiReply::refusal(QStringLiteral("invalid amount"));

  for (Order* o : replaced) expireOrder(state, *o);
  Order o = orderOfPlan(*account, *plan);
  o.rmb = total;
  o.link = int(devices);
  o.upgradingFrom = from;
  Order& order = state.accounts.insertOrder(std::move(o));

  PaymentRecord r;
  r.oid = order.oid;
  r.method = method;
  r.kind = free ? QStringLiteral("free") : store.methods.value(method);
  r.created = store.now();
  r.expireMinutes = store.expireMinutes;
  r.payBy = r.created.addSecs(qint64(r.expireMinutes) * 60);
  r.key = randomText(16);
  r.coupons = codes;
  r.extraMinutes = extraMinutes;
  const QString gateway =
      state.pagesUrl + kGatewayPrefix + order.oid + QStringLiteral("?k=") + r.key;
  r.amount = total;
  if (r.kind == QLatin1String("usdt")) {
    // Rounded once, to a hundredth of a USDT, then written in millionths.
    r.amount = roundedQuotient(total * 100, store.usdtRate) * 10000;
    r.payUrl = walletAddress();
  } else if (!free) {
    r.payUrl = gateway;
  }
  store.payments[order.oid] = r;
  if (free) markPaid(state, order);

  Json data = {{"status", "ok"},     {"oid", ss(order.oid)},      {"method", ss(method)},
               {"amount", r.amount}, {"expire", r.expireMinutes}, {"payurl", ss(r.payUrl)}};
  if (r.kind == QLatin1String("qrcode")) data["mode"] = "qrcode";
  return ApiReply::ok(std::move(data));
}

// The gateway pages: "/pay/OID?k=KEY" shows the order with a pay and a cancel button, which
// post to "/pay/OID/pay?k=KEY" and "/pay/OID/cancel?k=KEY".

QByteArray htmlPage(const QString& title, const QString& body) {
  return (QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>") +
          title.toHtmlEscaped() +
          QStringLiteral(
              "</title></head>\n<body style=\"font-family:sans-serif;margin:2em\"><h1>") +
          title.toHtmlEscaped() + QStringLiteral("</h1>\n") + body +
          QStringLiteral("\n</body></html>\n"))
      .toUtf8();
}
ApiReply html(const QString& title, const QString& body, int status = 200) {
  return ApiReply::page(htmlPage(title, body), QByteArrayLiteral("text/html; charset=utf-8"),
                        status);
}

QString nameText(const Json& name) {
  if (name.is_object()) return textOf(name, "en", textOf(name, "cn"));
  return name.is_string() ? qs(name.get<std::string>()) : QString();
}

QString amountText(const PaymentRecord& r) {
  const bool usdt = r.kind == QLatin1String("usdt");
  const qint64 unit = usdt ? 1000000 : 100;
  return QStringLiteral("%1 %2.%3")
      .arg(usdt ? QStringLiteral("USDT") : QStringLiteral("CNY"))
      .arg(r.amount / unit)
      .arg(usdt ? (r.amount % unit) / 10000 : r.amount % unit, 2, 10, QLatin1Char('0'));
}

ApiReply gatewayPage(BackendState& state, const ApiRequest& request) {
  const QStringList parts = request.path.mid(kGatewayPrefix.size()).split(QLatin1Char('/'));
  const auto payment = state.store.payments.find(parts.value(0));
  const QString key = textOf(request.params, "k");
  Order* order = state.accounts.findOrder(parts.value(0));
  if (parts.size() > 2 || payment == state.store.payments.end() || !order || key.isEmpty() ||
      key != payment->second.key)
    return html(QStringLiteral("Payment not found"), QStringLiteral("<p>No such payment.</p>"),
                404);
  const PaymentRecord& r = payment->second;
  const QString action = parts.value(1);
  if (!action.isEmpty()) {
    const bool paying = action == QLatin1String("pay");
    if (!paying && action != QLatin1String("cancel"))
      return html(QStringLiteral("Payment not found"), QStringLiteral("<p>No such page.</p>"), 404);
    // Only the buttons act: a link that is merely opened (or fetched ahead) never pays.
    if (request.method != QLatin1String("POST"))
      return html(QStringLiteral("Not allowed"), QStringLiteral("<p>Use the buttons.</p>"), 405);
    if (!(paying ? markPaid(state, *order) : expireOrder(state, *order)))
      return html(QStringLiteral("Payment closed"),
                  QStringLiteral("<p>This payment is %1.</p>").arg(order->state.toHtmlEscaped()),
                  409);
  } else if (Account* a = state.accounts.byUid(order->uid)) {
    settleAccount(state, *a);
  }
  const QString query = QStringLiteral("?k=") + r.key;
  QString body = QStringLiteral(
                     "<p>Order <b id=\"oid\">%1</b>: %2</p>\n<p>Amount: <b>%3</b> (%4)</p>\n"
                     "<p>State: <b id=\"state\">%5</b></p>\n")
                     .arg(order->oid.toHtmlEscaped(), nameText(order->name).toHtmlEscaped(),
                          amountText(r), r.method.toHtmlEscaped(), order->state.toHtmlEscaped());
  if (order->state == QLatin1String("paying"))
    body += QStringLiteral(
                "<form method=\"post\" action=\"%1/pay%2\"><button id=\"pay\">Pay</button></form>\n"
                "<form method=\"post\" action=\"%1/cancel%2\"><button id=\"cancel\">Cancel</button>"
                "</form>")
                .arg(kGatewayPrefix + order->oid, query);
  return html(action.isEmpty() ? QStringLiteral("Payment") : QStringLiteral("Payment ") + action,
              body);
}

// The pages links of the remote configuration lead to: the payment inquiry, the referral
// invitation and the gift card.
ApiReply staticPage(const QString& title, const QString& text, const ApiRequest& request,
                    const QStringList& shown) {
  QString body = QStringLiteral("<p>%1</p>\n").arg(text.toHtmlEscaped());
  for (const QString& key : shown)
    body += QStringLiteral("<p>%1: <b id=\"%1\">%2</b></p>\n")
                .arg(key, textOf(request.params, ss(key).c_str()).toHtmlEscaped());
  return html(title, body);
}

}  // namespace

void addCatalogueRoutes(Router& router, BackendState& state) {
  addAreaRoute(router, state, "/api/v3/plan/get", "/light/dispatch/v2?cmd=price", catalogue);
  addAreaRoute(router, state, "/api/v3/pay", "/light/spy/pay/v2", pay);
}

void addGatewayPageRoutes(Router& router, BackendState& state) {
  const Router::Options open{.requireSign = false};
  router.addPrefix(
      kGatewayPrefix, [&state](const ApiRequest& r) { return gatewayPage(state, r); }, open);
  router.add(
      QStringLiteral("/support/payment"),
      [](const ApiRequest& r) {
        return staticPage(QStringLiteral("Payment inquiry"),
                          QStringLiteral("Tell us about a payment that did not arrive."), r,
                          {QStringLiteral("oid")});
      },
      open);
  router.add(
      QStringLiteral("/r"),
      [](const ApiRequest& r) {
        return staticPage(QStringLiteral("Invitation"),
                          QStringLiteral("You were invited to Plenvik."), r, {QStringLiteral("u")});
      },
      open);
  router.add(
      QStringLiteral("/gift"),
      [](const ApiRequest& r) {
        return staticPage(QStringLiteral("Gift card"),
                          QStringLiteral("Redeem this code in Plenvik."), r,
                          {QStringLiteral("sc"), QStringLiteral("u")});
      },
      open);
}

}  // namespace devstack
