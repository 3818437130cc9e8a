/*
 * Keeps the tile that shows the remaining plan time or data, and asks for a disconnect when either
 * is used up. A refresh takes new figures from the user model and picks a day count, a countdown
 * or zero; between refreshes a one-second ticker counts the stored time down by itself. Expiry
 * also starts a prompt, which is held back when the secure store already names the same order.
 */
#include "plan_time_tile.h"

#include "app/backend/host_state.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/state_providers.h"
#include "home_services.h"
#include "home_status.h"

#include <QPointer>

namespace app {

namespace {
constexpr qint64 kDayMs = 86400000;
}

// Hours are not wrapped into days: 3,725,000 ms gives 1:02:05 and 90,000 s gives 25:00:00.
// Fractions of a second are cut off, and negative input gives 0:00:00.
QString formatHms(std::chrono::milliseconds duration) {
  const qint64 total = std::max<qint64>(0, duration.count() / 1000);
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600)
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

PlanTimeTileState::PlanTimeTileState(QObject* parent) : ScreenState(parent) {}

// Disposal runs here, while this class's members still exist, because a registered callback
// reaches ticker_ through stopTicker().
PlanTimeTileState::~PlanTimeTileState() { dispose(); }

void PlanTimeTileState::init() {
  const auto listener =
      connect(&userModel(), &UserModel::changed, this, &PlanTimeTileState::refresh);
  onDispose([listener] { QObject::disconnect(listener); });
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &PlanTimeTileState::refresh);
  onDisposeTicker([this] { stopTicker(); });
  refresh();
}

bool PlanTimeTileState::tickerRunning() const { return ticker_ && ticker_->isActive(); }

void PlanTimeTileState::stopTicker() {
  if (ticker_) ticker_->stop();
}

void PlanTimeTileState::requestDisconnect() {
  if (!service<HostState>().domainsResolved) return;
  HomeConnection& connection = homeConnection();
  // Only a running tunnel needs the stop; a refresh while down sends nothing.
  if (connection.tunnelUp()) runGuarded(connection.disconnect());
}

void PlanTimeTileState::refresh() {
  UserModel& users = userModel();
  const UserRecord* user = users.currentUser();
  remaining_ = users.remainingPlanTime();
  if (remaining_ < std::chrono::seconds(1)) remaining_ = std::chrono::milliseconds(0);
  dataText_ = remainingTrafficText(user);
  // Used up by the number, not by the text.
  dataExhausted_ = trafficExhausted(user);
  if (dataExhausted_) requestDisconnect();

  const qint64 ms = remaining_.count();
  if (ms >= kDayMs) {
    // 200,000,000 ms is 2 days with 27,200 s over, shown as 2 and a plus; exactly 172,800,000 ms
    // shows 2 without one.
    const qint64 seconds = ms / 1000;
    LocaleModel::Lookup lookup;
    lookup.params = {
        {QStringLiteral("days"), QString::number(ms / kDayMs)},
        {QStringLiteral("day_unit"), service<LocaleModel>().translate(QStringLiteral("day_unit"))},
        {QStringLiteral("day_plus"), seconds % 86400 != 0 ? QStringLiteral("+") : QString()}};
    timeText_ = service<LocaleModel>().translateFirst(
        {QStringLiteral("days_display_plus"), QStringLiteral("days_display")}, lookup);
    timeExpired_ = false;
    stopTicker();
  } else if (ms >= 1000) {
    // A running ticker is left alone so that its beat is not restarted; it picks up the new
    // remaining_ at its next tick.
    if (!tickerRunning()) {
      timeText_ = formatHms(remaining_);
      timeExpired_ = false;
      if (!ticker_) {
        ticker_ = clock().createTimer(this);
        connect(ticker_, &ClockTimer::timeout, this, &PlanTimeTileState::tick);
      }
      ticker_->start(Milliseconds(1000));
    }
  } else {
    timeText_ = QStringLiteral("0:00:00");
    markTimeExpired();
    stopTicker();
    requestDisconnect();
  }
  // When exactly one of the two is used up, the tile turns to that one. Otherwise the side chosen
  // with toggle() stays.
  if (timeExpired_ && !dataExhausted_)
    showData_ = false;
  else if (!timeExpired_ && dataExhausted_)
    showData_ = true;
  Q_EMIT changed();
}

void PlanTimeTileState::tick() {
  // Starting from 3,400 ms, the ticks show 0:00:02, then 0:00:01, and the third one expires the
  // plan.
  qint64 seconds = remaining_.count() / 1000;
  // The count reaching zero is the end of the plan time (not one tick later).
  if (seconds == 1) {
    remaining_ = std::chrono::milliseconds(0);
    seconds = 0;
  }
  if (seconds < 1) {
    stopTicker();
    markTimeExpired();
    timeText_ = QStringLiteral("0:00:00");
    showData_ = false;
    requestDisconnect();
  } else {
    remaining_ = std::chrono::seconds(seconds - 1);
    timeText_ = formatHms(remaining_);
  }
  Q_EMIT changed();
}

void PlanTimeTileState::markTimeExpired() {
  timeExpired_ = true;
  const UserRecord* user = userModel().currentUser();
  // Each refresh of an expired plan comes through here, so an open prompt must block another.
  // Without an order id there is nothing to remember the prompt by, and none is shown.
  if (promptInProgress_ || !user || !user->oid || user->oid->isEmpty()) return;
  runGuarded(prompt(*user->oid, userModel().isSignedIn()));
}

// The order id is taken by value because the user record may change while the coroutine waits.
QCoro::Task<> PlanTimeTileState::prompt(QString orderId, bool signedIn) {
  QPointer<PlanTimeTileState> self(this);
  std::optional<QString> last;
  try {
    const QString lastOidKey = QStringLiteral("lastOid");
    last = co_await secureStoreRead(lastOidKey);
  } catch (...) {
    last.reset();  // a failed read counts as a different order
  }
  if (!self) co_return;
  ++promptDecisions_;
  // The progress flag is tested again because two calls can both pass the first test while their
  // store reads are pending.
  if ((last && *last == orderId) || promptInProgress_) co_return;
  promptInProgress_ = true;
  co_await sleepFor(Milliseconds(350));
  if (!self) co_return;
  const QPointer<QObject> context(this);
  const QVariant result = co_await homePrompts().showPlanExpired(context, signedIn);
  // The order is stored before the check of self, so a prompt that was answered is remembered even
  // if the tile has gone meanwhile.
  const QString key = QStringLiteral("lastOid");
  co_await secureStoreWrite(key, orderId);
  if (!self) co_return;
  promptInProgress_ = false;
  Q_EMIT changed();
  openPlanUpgradeTarget(this, result);
}

void PlanTimeTileState::toggle() {
  showData_ = !showData_;
  Q_EMIT changed();
}

}  // namespace app
