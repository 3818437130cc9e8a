// The network repair in virtual time against the development backend: the chosen host refused
// throughout, back after three attempts with the tunnel up, answering without "mark", the
// packet-tunnel back end, and the quiet repair of the host-failure dialog.

#include "diagnostics_world.h"

#include "app/diagnostics/network_repair.h"
#include "app/shell/theme.h"

using namespace diagnosticstest;
using app::Milliseconds;

namespace {

class NetworkRepairTest : public DiagnosticsWorld {
 protected:
  // Policy and splash sequence are settled before start(), and the repair is looked up once home
  // is reached with the first hub as the chosen host, so the tests begin from the same state. A
  // failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    DiagnosticsWorld::SetUp();
    startStack();
    agreePolicy();
    app::ServiceLocator::instance().registerSingleton<app::splash::Sequence>(
        std::make_shared<app::splash::PassOn>());
    start();
    ASSERT_TRUE(until([&] { return atHome(); }));
    useHost(hub(0));
    repair = app::ServiceLocator::instance().find<app::NetworkRepairService>();
    ASSERT_TRUE(repair);
  }
  void allHostsDown(bool down = true) {
    for (devstack::BackendHost* h : stack->hosts()) {
      QString error;
      ASSERT_TRUE(h->setDown(down, &error)) << error.toStdString();
    }
  }
  // Runs a repair from a mounted context, recording the start of every probe of the chosen
  // host on the way; `during` runs once per step with the attempts seen so far.
  bool runRepair(bool quiet, std::function<void(int)> during = {}) {
    // Empty while the repair runs. If the 20000 ms pass without an end, the EXPECT reports it and
    // the result reads as false.
    auto out = std::make_shared<std::optional<bool>>();
    auto run = [](std::shared_ptr<app::NetworkRepairService> r, QPointer<QObject> c, bool quiet,
                  std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
      *out = co_await r->repairNetwork(c, quiet);
    };
    QObject* context = router().rootContext();
    auto task = run(repair, context, quiet, out);
    const QString chosen = app::service<app::HostState>().chosenHost;
    EXPECT_TRUE(until(
        [&] {
          // There may be no record yet. A start time other than the last one seen marks a new
          // attempt; a look every 50 ms is fine enough for attempts a second apart.
          if (auto* record = app::service<app::AppConfigService>().probeRecord(chosen)) {
            if (attempts.isEmpty() || attempts.last() != record->start) attempts << record->start;
          }
          if (during) during(int(attempts.size()));
          return out->has_value();
        },
        Milliseconds(50), 20000));
    return out->value_or(false);
  }
  QString topTitle() { return topDialogProperties().value("title").toString(); }
  QString tr(const char* key) { return app::service<app::LocaleModel>().translate(key); }

  std::shared_ptr<app::NetworkRepairService> repair;
  // Filled by runRepair and not cleared by it, so a second repair in one test would add to the
  // same list.
  QList<QDateTime> attempts;
};

TEST_F(NetworkRepairTest, AHostRefusedThroughoutGivesTenAttemptsASecondApartThenTheFailure) {
  allHostsDown();
  EXPECT_FALSE(runRepair(false));
  EXPECT_EQ(bridge->count("repair_network"), 1) << "the helper back end resets the DNS";
  ASSERT_GE(attempts.size(), 10);
  // Ten attempts have nine gaps. The start times come from the records, so the 50 ms polling does
  // not blur them; the 200 ms above the second leave room for the refused connection itself.
  for (int i = 1; i < 10; ++i) {
    const qint64 gap = attempts[i - 1].msecsTo(attempts[i]);
    EXPECT_GE(gap, 1000) << i;
    EXPECT_LT(gap, 1200) << i;
  }
  EXPECT_FALSE(app::service<app::HostState>().domainsResolved) << "the resolution found nothing";
  EXPECT_EQ(topTitle(), tr("repair_network_fail_title"));
  EXPECT_EQ(topDialogProperties().value("titleColour").value<QColor>(),
            QColor::fromRgba(app::kNoticeYellow));
  EXPECT_EQ(topDialogProperties().value("topSource").toString(), app::kNoticeIconUrl.toString());
}

TEST_F(NetworkRepairTest, TheHostBackAfterThreeAttemptsReconnectsTheTunnelAndSucceeds) {
  bridge->tunnelRuns = true;
  // The service learns of the running tunnel through this refresh. The test needs it up
  // beforehand, because a repair that finds the tunnel down has nothing to reconnect.
  runDone(service->refreshStatus(true));
  ASSERT_TRUE(service->tunnelUp());
  allHostsDown();
  bool back = false;
  const QString chosen = app::service<app::HostState>().chosenHost;
  // Waits for a status below 0, not just for the third start: a host restored while the third
  // probe was in flight could answer it, and the count would be 3 instead of 4. `back` makes the
  // change happen once.
  EXPECT_TRUE(runRepair(false, [&](int seen) {
    // Back once the third attempt was refused.
    if (seen == 3 && !back &&
        app::service<app::AppConfigService>().probeRecord(chosen)->status < 0) {
      back = true;
      allHostsDown(false);
    }
  }));
  EXPECT_EQ(attempts.size(), 4) << "three refused, the fourth reached";
  // "set_token" may stand between the reset and "on", so the end of the order is checked with
  // last() and not by a fixed index.
  const QStringList order = bridge->methods({"off", "repair_network", "set_token", "on"});
  ASSERT_GE(order.size(), 3);
  EXPECT_EQ(order.first(), "off");
  EXPECT_EQ(order.value(1), "repair_network");
  EXPECT_EQ(order.last(), "on") << "reconnected after the host answered";
  EXPECT_TRUE(service->tunnelUp());
  EXPECT_EQ(topTitle(), tr("repair_network_success_title"));
  EXPECT_EQ(topDialogProperties().value("titleColour").value<QColor>(),
            app::AppTheme::current().mainColour());
}

TEST_F(NetworkRepairTest, AnswersWithoutTheMarkAreNoSuccess) {
  // A 5xx from every host (also the resolution's).
  for (devstack::BackendHost* h : stack->hosts()) {
    // Unlike a refused connection, a 503 is a complete HTTP answer; reaching the host is not
    // enough for the repair to count it as back.
    devstack::HostFault f;
    f.kind = QStringLiteral("status");
    f.status = 503;
    h->setFault(f);
  }
  EXPECT_FALSE(runRepair(true));
  EXPECT_GE(attempts.size(), 10) << "retried as connection errors are";
  EXPECT_EQ(topDialog(), "") << "quiet: no failure dialog";
  EXPECT_FALSE(bridge->callsOf({"on"}).size()) << "the tunnel was down before";
}

TEST_F(NetworkRepairTest, ThePacketTunnelBackEndSendsNoDnsResetAndOffersNoRepair) {
  testsupport::setTunnelCarrier(platform::TunnelCarrier::PacketTunnelExtension);
  EXPECT_TRUE(runRepair(true));
  EXPECT_EQ(bridge->count("repair_network"), 0);
  // The hosts are up here, so the first probe ends the repair.
  EXPECT_EQ(attempts.size(), 1);
  EXPECT_EQ(topTitle(), tr("repair_network_success_title")) << "a quiet repair shows its success";
  EXPECT_FALSE(app::networkRepairOffered());
}

TEST_F(NetworkRepairTest, AFailedQuietRepairAddsItsMessageToTheNextHostFailurePrompt) {
  allHostsDown();
  app::ProbeAnswer failure;
  failure.map = Json{{"host", hub(0).toStdString()}, {"error", {{"message", "refused"}}}};
  failure.raw = std::make_exception_ptr(app::HttpClientError(QStringLiteral("refused")));
  app::runGuarded(app::showHostGetFailed({failure}));
  ASSERT_TRUE(until([&] { return topTitle() == tr("host_get_failed_title"); }));
  EXPECT_EQ(topDialogProperties().value("dismissLabel").toString(), tr("repair_network"));
  // Closing with true goes on to the quiet repair, the choice the dismiss label names.
  router().closeDialog(true);
  // The quiet repair fails (no dialog of its own), the refresh fails too: a new prompt with
  // the repair's message at its end.
  ASSERT_TRUE(until(
      [&] {
        // The first prompt has the same title, so the extra message is what tells the second one
        // apart.
        return topTitle() == tr("host_get_failed_title") &&
               topDialogProperties()
                   .value("extraMessages")
                   .toStringList()
                   .contains(tr("repair_network_fail_msg"));
      },
      Milliseconds(100), 20000));
  EXPECT_EQ(bridge->count("repair_network"), 1);
}

}  // namespace

namespace {

TEST_F(NetworkRepairTest, BothOutcomeDialogsInEachTheme) {
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    app::applyBrandTheme(QString::fromLatin1(brand));
    for (bool success : {true, false}) {
      // Shown directly, with no repair run, and closed at the end of the pass so that the next
      // title read belongs to the next dialog.
      app::showRepairResultDialog(success);
      settle();
      harness->capture();
      EXPECT_EQ(topTitle(),
                tr(success ? "repair_network_success_title" : "repair_network_fail_title"));
      harness->savePng(
          "app.diagnostics",
          QStringLiteral("repair_%1_%2").arg(success ? "success" : "failure").arg(brand));
      router().closeAllDialogs();
      settle();
    }
  }
  EXPECT_TRUE(harness->warnings().isEmpty()) << harness->warningText().toStdString();
}

}  // namespace
