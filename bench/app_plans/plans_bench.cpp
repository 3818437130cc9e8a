// The payment figures:
//   BM_QrEncode500H       a 500-character pay address encoded at level H (the cache cleared
//                         first, so every iteration encodes; target under 10 ms);
//   BM_QrImageKept        the same code's image asked again (kept per text and size);
//   BM_PendingTickWithQr  one second of the payment pending page with a QR code shown: its tick,
//                         the bindings it changes and the next frame's polish, on the GUI thread
//                         (target under 1 ms);
//   BM_CheckoutToPending  an order of the signed-in demo user against the development backend in
//                         this process, from the pay call to the pending page's route (target
//                         under 300 ms locally).
//   BM_CouponListFirstFrame  the coupon centre's list of 1,000 coupons: the cards' values, the
//                         list and its first frame (target under 150 ms);
//   BM_CouponListScroll   the same list scrolled by one screen per iteration, to its next frame
//                         (virtualised: only the cards in view are made; target under 16 ms);
//   BM_StoreCreditListFirstFrame, BM_StoreCreditListScroll  the same for the store-credit tab's
//                         1,000 card tiles.
// Run: build/cmake/bench/bin/plans_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "app/backend/api_client.h"
#include "app/backend/backend_setup.h"
#include "app/backend/host_state.h"
#include "app/core/app_config.h"
#include "app/core/clock.h"
#include "app/core/locale_model.h"
#include "app/core/models/store_credit.h"
#include "app/core/service_locator.h"
#include "app/plans/coupon_centre.h"
#include "app/plans/owned_plans.h"
#include "app/plans/plan_catalogue.h"
#include "app/shell/navigate.h"
#include "app/shell/qr_image.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/state_providers.h"
#include "devstack/backend/stack.h"
#include "platform/config/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <benchmark/benchmark.h>

#include <memory>

extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_AccountCentre();
extern void qml_register_types_Plenvik_Plans();

namespace {

QString address500() {
  QString a = QStringLiteral("https://pay.example/pay/");
  while (a.size() < 500) a += QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
  return a.left(500);
}

void BM_QrEncode500H(benchmark::State& state) {
  const QString text = address500();
  for (auto _ : state) {
    app::clearQrCache();
    benchmark::DoNotOptimize(app::qrImage(text, 200));
  }
}

void BM_QrImageKept(benchmark::State& state) {
  const QString text = address500();
  app::clearQrCache();
  app::qrImage(text, 200);
  const int encoded = app::qrEncodeCount();
  for (auto _ : state) benchmark::DoNotOptimize(app::qrImage(text, 200));
  if (app::qrEncodeCount() != encoded) state.SkipWithError("the code was encoded again");
}

class BenchUser : public app::UserModel {
 public:
  app::UserRecord record;
  const app::UserRecord* currentUser() const override { return &record; }
  bool isSignedIn() const override { return true; }
};

void BM_PendingTickWithQr(benchmark::State& state) {
  app::VirtualClock clock;
  app::setClock(&clock);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQuickWindow window;
  window.resize(420, 720);
  QQmlComponent component(&engine,
                          QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Plans/PaymentPendingPage.qml")));
  // No order id the backend knows is needed: the page's queries fail without a host, and most
  // ticks start none.
  std::unique_ptr<QObject> page(
      component.createWithInitialProperties({{QStringLiteral("oid"), QStringLiteral("bench-1")},
                                             {QStringLiteral("method"), QStringLiteral("alipay")},
                                             {QStringLiteral("qrMode"), true},
                                             {QStringLiteral("expire"), 15},
                                             {QStringLiteral("payurl"), address500()}}));
  if (!page) {
    state.SkipWithError(qPrintable(component.errorString()));
    app::setClock(nullptr);
    return;
  }
  auto* item = qobject_cast<QQuickItem*>(page.get());
  item->setParentItem(window.contentItem());
  item->setSize(QSizeF(420, 720));
  window.grabWindow();  // lays out and loads the code once
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    clock.advance(app::Milliseconds(1000));
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
  }
  page.reset();
  app::setClock(nullptr);
}

struct Store {
  std::unique_ptr<devstack::BackendStack> stack;
  QString token;
  QObject context;
};
Store* g_store = nullptr;

bool startStore(Store& s) {
  s.stack = std::make_unique<devstack::BackendStack>();
  devstack::StackOptions options;
  options.apiMode = QStringLiteral("3");
  QString error;
  if (!s.stack->start(options, &error)) return false;
  const Json client = s.stack->clientConfig();
  auto& settings = platform::Settings::instance();
  for (auto it = client["backend"].begin(); it != client["backend"].end(); ++it)
    settings.set(QStringLiteral("backend.") + QString::fromStdString(it.key()), it.value());
  settings.set(QStringLiteral("app.aes_key"), client["app"]["aes_key"]);
  app::installTrustedRoot();
  const QString hub = settings.list(QStringLiteral("backend.hub_hosts")).value(0);
  app::service<app::AppConfigService>().knownHubHosts() << hub;
  app::chooseDomain(hub);
  app::service<app::HostState>().domainsResolved = true;
  return true;
}

void BM_CheckoutToPending(benchmark::State& state) {
  if (!g_store) {
    state.SkipWithError("the development backend did not start");
    return;
  }
  Store& s = *g_store;
  app::AppRouter& router = app::service<app::AppRouter>();
  for (auto _ : state) {
    state.PauseTiming();
    // At most five unpaid orders: the account starts each round without any.
    s.stack->state().accounts.control(
        QStringLiteral("orders"),
        Json{{"account", "demo"}, {"orders", Json::array()}, {"replace", true}});
    router.goNamed(QStringLiteral("home"));
    state.ResumeTiming();
    bool done = false;
    // Built outside the coroutine (g++ 12 and braced lists in a co_await expression).
    const QString method = QStringLiteral("creditcard");
    const Json params =
        Json{{"pid", "vip-30"}, {"currency", nullptr}, {"link", "0"}, {"coupons", Json::array()}};
    auto checkout = [&]() -> QCoro::Task<> {
      const app::PayOutcome out = co_await app::planCatalogue().pay(&s.context, method, params);
      if (out.outcome == app::PayOutcome::Outcome::ordered) {
        app::NavigateOptions nav;
        nav.extra = QVariantMap{{QStringLiteral("payment"), app::jsonToVariant(out.order)}};
        app::navigate(QStringLiteral("paymentPending"), &s.context, nav);
      }
      done = true;
    };
    auto task = checkout();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (router.currentPath() != QLatin1String("/paymentPending"))
      state.SkipWithError("the order did not reach the pending page");
  }
}

// 1,000 coupons of every kind, a quarter of them used.
QVariantList thousandCouponCards() {
  QVariantList cards;
  const char* kinds[] = {"percentage", "fixed", "extra_days"};
  for (int i = 0; i < 1000; ++i) {
    Json c{{"code", "C" + std::to_string(i)},
           {"desc", "{\"en\": \"Coupon\", \"cn\": \"Coupon\"}"},
           {"discount_type", kinds[i % 3]},
           {"discount_amount", i % 3 == 2 ? 4320.0 : 9.5},
           {"minimum_order_amount", i % 2 ? 30 : 0},
           {"end_time", "2027-01-31 16:00:00"}};
    if (i % 4 == 0) c["used_time"] = "2026-12-01 10:00:00";
    cards << app::couponCard(app::Coupon::fromJson(c));
  }
  return cards;
}

// 1,000 store credits: every fifth one usable, the others used or expired, with senders and
// messages on some.
QVariantList thousandStoreCredits() {
  QVariantList credits;
  const char* states[] = {"enable", "used", "used", "expired", "used"};
  for (int i = 0; i < 1000; ++i) {
    Json c{{"number", "SC" + std::to_string(100000 + i)},
           {"pid", i % 2 ? "points-30" : "points-7"},
           {"state", states[i % 5]},
           {"time", "2026-11-01 10:00:00"},
           {"expiration_date", "2027-11-01 10:00:00"}};
    if (i % 5 == 1) c["redeem_time"] = "2026-12-01 10:00:00";
    if (i % 3 == 0) {
      c["sender_name"] = "Friend " + std::to_string(i);
      c["message"] = "A plan for you";
    }
    credits << QVariant::fromValue(app::StoreCredit::fromJson(c));
  }
  return credits;
}

// A virtualised list of 1,000 entries in a 420 × 720 window, one delegate per row.
struct CardList {
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QObject> list;
  bool make(const char* module, const char* delegate, const QVariantList& rows, QString* error) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(420, 720);
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nimport %1\n"
                                     "ListView {\n"
                                     "    property var rows: []\n"
                                     "    width: 420; height: 720; spacing: 8; model: rows\n"
                                     "    delegate: %2\n"
                                     "}\n")
                          .arg(QLatin1String(module), QLatin1String(delegate))
                          .toUtf8(),
                      QUrl(QStringLiteral("qrc:/bench/CardList.qml")));
    list.reset(component.createWithInitialProperties({{QStringLiteral("rows"), rows}}));
    if (!list) {
      *error = component.errorString();
      return false;
    }
    qobject_cast<QQuickItem*>(list.get())->setParentItem(window.contentItem());
    return true;
  }
  // One screen further per call, back to the top at the end.
  void scroll(qreal& y) {
    auto* view = qobject_cast<QQuickItem*>(list.get());
    y += 720;
    if (y > view->property("contentHeight").toReal() - 720) y = 0;
    view->setProperty("contentY", y);
  }
};

constexpr const char* kCouponDelegate =
    "CouponCard { required property var modelData; card: modelData; width: 388 }";
constexpr const char* kCreditDelegate =
    "StoreCreditCardTile { required property var modelData; credit: modelData; width: 388 }";

void listFirstFrame(benchmark::State& state, const char* module, const char* delegate,
                    QVariantList (*rows)()) {
  for (auto _ : state) {
    const QVariantList values = rows();
    CardList list;
    QString error;
    if (!list.make(module, delegate, values, &error)) {
      state.SkipWithError(qPrintable(error));
      return;
    }
    benchmark::DoNotOptimize(list.window.grabWindow());
  }
}

void listScroll(benchmark::State& state, const char* module, const char* delegate,
                QVariantList (*rows)()) {
  CardList list;
  QString error;
  if (!list.make(module, delegate, rows(), &error)) {
    state.SkipWithError(qPrintable(error));
    return;
  }
  list.window.grabWindow();
  qreal y = 0;
  for (auto _ : state) {
    list.scroll(y);
    benchmark::DoNotOptimize(list.window.grabWindow());
  }
}

void BM_CouponListFirstFrame(benchmark::State& state) {
  listFirstFrame(state, "Plenvik.Plans", kCouponDelegate, thousandCouponCards);
}

void BM_CouponListScroll(benchmark::State& state) {
  listScroll(state, "Plenvik.Plans", kCouponDelegate, thousandCouponCards);
}

void BM_StoreCreditListFirstFrame(benchmark::State& state) {
  listFirstFrame(state, "Plenvik.AccountCentre", kCreditDelegate, thousandStoreCredits);
}

void BM_StoreCreditListScroll(benchmark::State& state) {
  listScroll(state, "Plenvik.AccountCentre", kCreditDelegate, thousandStoreCredits);
}

}  // namespace

BENCHMARK(BM_QrEncode500H)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrImageKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PendingTickWithQr)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_CouponListFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CouponListScroll)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_StoreCreditListFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StoreCreditListScroll)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CheckoutToPending)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  qml_register_types_Plenvik_Core();
  app::registerShell(app::ServiceLocator::instance());
  qml_register_types_Plenvik_AccountCentre();
  qml_register_types_Plenvik_Plans();
  app::registerPlans(app::ServiceLocator::instance());
  app::AppRouter& router = app::service<app::AppRouter>();
  router.start();
  router.completeInit();

  Store store;
  if (startStore(store)) {
    g_store = &store;
    // The demo user's login token, as the sign-in gives it.
    app::RequestOptions options;
    options.params = Json{{"name", "demo"}, {"password", "plenvik-demo"}, {"type", "username"}};
    bool signedIn = false;
    const QString path = QStringLiteral("/api/v3/user/signin");
    auto signIn = [&]() -> QCoro::Task<> {
      const app::ApiResult r = co_await app::backendApi()->request(path, options);
      store.token = app::toQString(r.data()["token"].value("token", Json("")));
      signedIn = true;
    };
    auto task = signIn();
    while (!signedIn) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    app::StateProvider<app::UserModel>::setFactory([token = store.token] {
      auto u = std::make_unique<BenchUser>();
      u->record.token = token;
      return u;
    });
    router.setRootContext(&store.context);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  router.setRootContext(nullptr);
  return 0;
}
