// The region test: probes every node of a region at once, places the nodes that answer into
// four tiers by ISP match and reported delay, and once a second selects a random node of the
// best non-empty tier, bringing the tunnel back up when it was up before.
//
// A background run (started when the selected node failed or reported a delay) leaves the
// tunnel and the stored selection alone: it neither takes the tunnel down nor brings it up,
// and when no node answers it drops the selection only in memory (its caller puts the previous
// one back), so a restart still finds the stored choice.

#include "node_state_service.h"

#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/user_record.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"

namespace app {

namespace {
const QString kRegionSelect = QStringLiteral("region_select");
const QString kCancelNodeTest = QStringLiteral("cancel_node_test");
}  // namespace

// Acts on how the upgrade prompt was closed: a true result opens the store, the string "share"
// opens the share page with the same arguments, and a result of another type or value opens
// nothing.
void openPlanUpgradeTarget(RegionTestUi& ui, QPointer<QObject> context, const QVariant& result,
                           const QVariantMap& routeArguments) {
  if (result.typeId() == QMetaType::Bool && result.toBool())
    ui.openRoute(context, QStringLiteral("store"), routeArguments);
  else if (result.typeId() == QMetaType::QString && result.toString() == QLatin1String("share"))
    ui.openRoute(context, QStringLiteral("share"), routeArguments);
}

// One run of the test. Its coroutines keep it alive through a shared pointer to itself, so it has
// to be created with make_shared. The state is held only by a QPointer and may turn null during a
// wait, while the tunnel is held by a shared pointer so that the reconnect token can be given back
// even then.
class RegionTestRun : public QObject, public std::enable_shared_from_this<RegionTestRun> {
 public:
  RegionTestRun(ConnectionNodeState* state, QString type, QString region, QList<NodePtr> nodes,
                QPointer<QObject> context, bool background)
      : state_(state),
        type_(std::move(type)),
        region_(std::move(region)),
        nodes_(std::move(nodes)),
        context_(std::move(context)),
        background_(background),
        tunnel_(state->tunnel()) {}

  QCoro::Task<> run() {
    auto self = shared_from_this();
    // A tunnel that is still reconnecting counts as up. For a background run this stays false, and
    // that alone keeps the later steps from disconnecting, connecting or notifying the tunnel.
    wasConnected_ = !background_ && (tunnel_->tunnelUp() || tunnel_->reconnecting());
    if (!background_) {
      progress_ = state_->ui->makeProgress();
      // Not awaited: a QCoro task starts at once and runs on by itself, so the dialog can report a
      // cancel while the test goes on below.
      watchProgress();
    }
    bool failed = false;
    try {
      if (wasConnected_) {
        // The token is taken before the tunnel goes down, and the path that fails, finishes or
        // cancels the run gives it back.
        reconnectToken_ = tunnel_->beginReconnect();
        co_await tunnel_->disconnect(false);
      }
      co_await tunnel_->refreshIsp(Milliseconds(5000));
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed || !state_) {
      // No timer exists yet at this point, so this exit itself undoes what was started: the token,
      // the flag of this kind of run and the dialog.
      if (reconnectToken_) tunnel_->endReconnect(*reconnectToken_);
      if (state_) (background_ ? state_->backgroundTesting : state_->testing) = false;
      closeProgress();
      co_return;
    }

    ispKeyword_ = tunnel_->ispKeyword();
    hasKeyword_ = !ispKeyword_.isEmpty();
    // The penalty makes sense only if some node of the region matches the user's ISP. When none
    // does, anyMatch_ stays false and all nodes compete on delay alone.
    for (const NodePtr& n : nodes_)
      if (hasKeyword_ && n->ispKeywords && n->ispKeywords->contains(ispKeyword_)) anyMatch_ = true;
    bool ok = false;
    const qint64 penalty = service<RemoteConfig>()
                               .value(QStringLiteral("isp_mismatch_delay"), QString())
                               .toLongLong(&ok);
    // A missing or non-numeric setting leaves ok false and falls back to 2000 ms.
    penalty_ = ok ? penalty : 2000;

    std::vector<QCoro::Task<bool>> probes;
    // Each probe starts when its task is created, so they all run side by side. Awaiting them in
    // list order further down takes no longer than the slowest one.
    for (const NodePtr& n : nodes_) probes.push_back(guardedProbe(n));
    tick_ = repeating(Milliseconds(1000), this, [this] { tierTick(); });

    for (auto& probe : probes) co_await std::move(probe);
    probesEnded_ = true;

    int tail = 6;
    // Keeps the run going while the timer still looks for a node. The tail shrinks only in seconds
    // when no node is waiting to be placed: starting at 6 and ending below 0, it allows seven such
    // passes.
    while (tick_ && tick_->isActive() && tail >= 0) {
      if (pending_ == 0) --tail;
      co_await sleepFor(Milliseconds(1000));
    }
  }

 private:
  // The running timer doubles as the mark that the run is undecided. Finishing, finding no server
  // and cancelling all stop it, so code that resumes after a wait asks here whether it may still
  // act.
  bool tickActive() const { return tick_ && tick_->isActive(); }
  void stopTick() {
    if (tick_) tick_->stop();
  }
  void endReconnect() {
    if (reconnectToken_) tunnel_->endReconnect(*reconnectToken_);
  }
  void closeProgress() {
    if (progress_) progress_->close();
  }

  // A probe whose failures never escape.
  QCoro::Task<bool> guardedProbe(NodePtr node) {
    auto self = shared_from_this();
    try {
      // The callback holds the run weakly, so a prober that keeps it does not keep the run alive,
      // and an answer that arrives after the run has gone is dropped.
      std::weak_ptr<RegionTestRun> weak = self;
      ProbeResult onResult = [weak](const NodePtr& answered) {
        if (auto run = weak.lock()) run->onProbeResult(answered);
      };
      const bool answered = co_await state_->prober(node, onResult, ProbeFailure());
      co_return answered;
    } catch (...) {
      co_return false;
    }
  }

  QCoro::Task<> watchProgress() {
    auto self = shared_from_this();
    const LocaleModel& locale = service<LocaleModel>();
    const QString label = locale.translate(kRegionSelect);
    const QString cancel = locale.translate(kCancelNodeTest);
    // Getting the key itself back means there is no translation; the dialog is then shown without
    // a label rather than with a raw key.
    const QString shown = label == kRegionSelect ? QString() : label;
    const QVariant result = co_await progress_->show(context_, shown, cancel);
    // finishRegionTest sets this mark before it closes the dialog, so a close after success leaves
    // the page, while another close is checked for a cancel.
    if (popWhenClosed_) {
      if (context_) state_->ui->popRoute(context_);
      co_return;
    }
    cancelRegionTest(result);
  }

  // Places one node that answered into its tier, late by its delay and any ISP penalty.
  QCoro::Task<> onProbeResult(NodePtr node) {
    auto self = shared_from_this();
    const bool match = hasKeyword_ && node->ispKeywords && node->ispKeywords->contains(ispKeyword_);
    const qint64 delay = node->serverDelayMs.value_or(0);
    // Lower tiers win: 0 is a match without delay, 1 a mismatch without delay, 2 a match with
    // delay, 3 a mismatch with delay. With a matching node in the region and a penalty of 2000, a
    // mismatch reporting 300 ms enters tier 3 after 2300 ms, and one reporting 0 enters tier 1
    // after 2000 ms.
    const int tier = match ? (delay <= 0 ? 0 : 2) : (delay <= 0 ? 1 : 3);
    const qint64 penalty = (match || !anyMatch_) ? 0 : penalty_;
    if (penalty > 0)
      node->ispPenaltyMs = penalty;
    else
      node->ispPenaltyMs.reset();
    if (delay + penalty < 1) {
      tiers_[tier].append(node);
      co_return;
    }
    // Counted before the sleep, so that tierTick does not declare the region empty while a slow
    // node is still on its way to its tier.
    ++pending_;
    co_await sleepFor(Milliseconds(delay + penalty));
    tiers_[tier].append(node);
    co_await sleepFor(Milliseconds(500));
    --pending_;
  }

  // The timer does not wait for an earlier tick. One that fires while a node is being applied
  // polls every 500 ms until applying_ clears, then looks at the state afresh.
  QCoro::Task<> tierTick() {
    auto self = shared_from_this();
    while (applying_) co_await sleepFor(Milliseconds(500));
    if (!state_) co_return;
    // A background run gives way as soon as a foreground test starts or a selection exists, so it
    // cannot overwrite either.
    if (background_ && (state_->testing || state_->selection_)) {
      stopTick();
      endReconnect();
      state_->backgroundTesting = false;
      applying_ = false;
      co_return;
    }
    if (tickActive()) {
      for (const QList<NodePtr>& tier : tiers_) {
        if (tier.isEmpty()) continue;
        applying_ = true;
        const NodePtr chosen = tier.at(state_->pick(static_cast<int>(tier.size())));
        const bool selected = co_await state_->selectNode(type_, region_, chosen);
        if (!state_) co_return;
        // An inactive timer here means the run was cancelled while the node was being selected, so
        // the tunnel must not be brought up.
        if (!selected || !tickActive())
          applying_ = false;
        else
          co_await finishRegionTest();
        break;
      }
    }
    // Reached with the timer active only if this tick chose nothing or its selection failed. While
    // probes or waiting nodes remain, the next tick simply tries again; after that the region
    // counts as having no server.
    if (state_ && tickActive() && probesEnded_ && pending_ == 0) regionNoServer();
  }

  // Stops the timer before clearing applying_, so a waiting tick cannot choose a second node. The
  // token is held until the connection attempt has ended, successful or not. It relies on
  // tierTick's shared pointer to keep the run alive.
  QCoro::Task<> finishRegionTest() {
    stopTick();
    state_->backgroundTesting = false;
    applying_ = false;
    if (!background_) state_->testing = false;
    if (!tunnel_->tunnelUp() && wasConnected_) {
      StatusRefreshOptions status;
      status.used = true;
      // The node is sent as name and type joined by a bar; a missing name leaves the part before
      // the bar empty.
      if (const std::optional<Node> selected = state_->selectedNode(); selected && selected->type)
        status.node = selected->name.value_or(QString()) + QLatin1Char('|') + *selected->type;
      runGuarded([status]() -> QCoro::Task<> {
        try {
          co_await userModel().refreshStatus(status);
        } catch (...) {
          // The user model has reported it.
        }
      });
      try {
        co_await tunnel_->connect(true);
      } catch (const std::exception&) {
        // The connection service reports its own failures.
      }
      if (state_) state_->ui->refreshTray();
    }
    endReconnect();
    // Must precede closeProgress, because closing wakes watchProgress, which reads this mark.
    if (!background_) popWhenClosed_ = true;
    closeProgress();
  }

  void regionNoServer() {
    stopTick();
    endReconnect();
    state_->backgroundTesting = false;
    if (background_)
      state_->setSelection(std::nullopt);
    else
      runGuarded(state_->clearSelection());
    applying_ = false;
    if (!background_) state_->testing = false;
    // The run took the tunnel down and will not restore it, so listeners are told to read its
    // state again.
    if (wasConnected_) tunnel_->notifyListeners();
    closeProgress();
    if (!background_ && context_) state_->ui->showNoServer(context_);
  }

  // Only a boolean true is a cancel. Probes under way are not stopped; late answers may still
  // enter a tier, but without the timer none is chosen.
  void cancelRegionTest(const QVariant& result) {
    if (!(result.typeId() == QMetaType::Bool && result.toBool())) return;
    stopTick();
    endReconnect();
    applying_ = false;
    if (state_) state_->testing = false;
  }

  QPointer<ConnectionNodeState> state_;
  QString type_, region_;
  QList<NodePtr> nodes_;
  QPointer<QObject> context_;
  bool background_;
  std::shared_ptr<NodeTunnel> tunnel_;

  QPointer<ClockTimer> tick_;
  bool applying_ = false;
  int pending_ = 0;
  bool probesEnded_ = false;
  bool popWhenClosed_ = false;
  QList<NodePtr> tiers_[4];
  std::unique_ptr<RegionTestUi::Progress> progress_;
  std::optional<quint64> reconnectToken_;
  bool wasConnected_ = false;
  QString ispKeyword_;
  bool hasKeyword_ = false;
  bool anyMatch_ = false;
  qint64 penalty_ = 2000;
};

// Checks the user's plan, then runs the test to its end. A foreground test blocks further ones,
// whereas a background test does not block a foreground one. Free node types and admins skip the
// plan check.
QCoro::Task<> ConnectionNodeState::testRegion(QString type, QString region, QList<NodePtr> nodes,
                                              QPointer<QObject> context, bool background) {
  if (testing) co_return;
  UserModel& user = userModel();
  const UserRecord* record = user.currentUser();
  const QString accessType =
      record && !record->type.isEmpty() ? record->type : QStringLiteral("free");
  const bool freeType = type == QLatin1String("free") || type == QLatin1String("free_signup");
  if (!freeType && !user.hasRole(QStringLiteral("admin"))) {
    // A missing user record is refused here whatever the paid type, and gets the first prompt. A
    // free user asking for "vip" passes this test but fails the next, and gets the vip prompt.
    const bool regularRefused =
        !record || (type == QLatin1String("regular") && accessType == QLatin1String("free"));
    const bool vipRefused = type == QLatin1String("vip") && accessType != QLatin1String("vip");
    if (regularRefused || vipRefused) {
      if (!background) {
        const QVariant result = co_await ui->planPrompt(context, !regularRefused, accessType);
        QVariantMap arguments;
        if (!regularRefused) arguments.insert(QStringLiteral("type"), QStringLiteral("vip"));
        openPlanUpgradeTarget(*ui, context, result, arguments);
      }
      co_return;
    }
  }
  if (background) {
    backgroundTesting = true;
  } else {
    // Setting this flag is also what makes a running background test stop at its next tick.
    testing = true;
    backgroundTesting = false;
  }
  auto run = std::make_shared<RegionTestRun>(this, type, region, nodes, context, background);
  co_await run->run();
}

// ---- the shell's dialogs ------------------------------------------------------------------------

namespace {

class ShellProgress : public RegionTestUi::Progress {
 public:
  ShellProgress() : handle_(new LoadingDialog()) {}
  ~ShellProgress() override {
    if (handle_) handle_->deleteLater();
  }
  QCoro::Task<QVariant> show(QPointer<QObject> context, QString label, QString cancel) override {
    // A local copy, so that nothing of this object is read after the wait, during which it may be
    // destroyed.
    QPointer<LoadingDialog> handle = handle_;
    std::optional<QString> message;
    if (!label.isEmpty()) message = label;
    const QVariant result = co_await handle->show(context, message, cancel);
    co_return result;
  }
  void close() override {
    if (handle_) handle_->close();
  }

 private:
  QPointer<LoadingDialog> handle_;
};

class ShellRegionTestUi : public RegionTestUi {
 public:
  std::unique_ptr<Progress> makeProgress() override { return std::make_unique<ShellProgress>(); }

  // The location warning: the main button (true, to the store) or share-and-earn ("share").
  QCoro::Task<QVariant> planPrompt(QPointer<QObject> context, bool vip,
                                   QString accessType) override {
    const LocaleModel& locale = service<LocaleModel>();
    // A refused "regular" node uses the texts starting with vip_, a refused "vip" node those
    // starting with svip_.
    const QString prefix = vip ? QStringLiteral("svip_location_not_allowed")
                               : QStringLiteral("vip_location_not_allowed");
    TranslationLookup lookup;
    lookup.params.insert(QStringLiteral("user_type"),
                         locale.translate(accessType + QStringLiteral("_user")));
    ShareAndEarnOptions options;
    options.titleColour = QColor::fromRgba(kNoticeYellow);
    options.title = locale.translate(prefix + QStringLiteral("_title"));
    options.message = locale.translate(prefix + QStringLiteral("_msg"), lookup);
    options.dismissKey = prefix + QStringLiteral("_button");
    const QVariant result = co_await showShareAndEarnDialog(context, options);
    co_return result;
  }
  void openRoute(QPointer<QObject> context, QString route, QVariantMap arguments) override {
    NavigateOptions options;
    if (!arguments.isEmpty()) options.extra = arguments;
    // If the page has gone while the prompt was open, the route opens from the router's root
    // instead.
    navigate(route, context ? context.data() : service<AppRouter>().rootContext(), options);
  }
  void popRoute(QPointer<QObject> context) override {
    if (context) service<AppRouter>().popFrom(context);
  }
  void showNoServer(QPointer<QObject>) override {
    openAppDialog(errorDialog(
        QString(), service<LocaleModel>().translate(QStringLiteral("region_no_server"))));
  }
  void refreshTray() override {}
};

}  // namespace

std::unique_ptr<RegionTestUi> makeShellRegionTestUi() {
  return std::make_unique<ShellRegionTestUi>();
}

}  // namespace app
