/*
 * Drives one QR code from creation to approval or expiry. refresh() resets the state and requests
 * a token, whose arrival starts an expiry timer and a repeating status poll. A "scanned" answer
 * stops the poll and opens the question to the user, and the outcome either ends in approval or
 * resumes polling. Each coroutine carries the generation it began with and, after a wait, checks
 * that the object still exists, is mounted and has the same generation before it changes the page.
 */
#include "qr_display_page_state.h"

#include "account_logging.h"
#include "login_page_state.h"
#include "qr_sign_in.h"
#include "sign_in_requests.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/qr_image.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"

namespace app {

QrLoginDisplayPageState::QrLoginDisplayPageState(QObject* parent) : ScreenState(parent) {}

// Disposal happens here because the callback registered in init() uses the timer members, which
// are gone by the time the base destructor runs.
QrLoginDisplayPageState::~QrLoginDisplayPageState() { dispose(); }

void QrLoginDisplayPageState::init() {
  onDispose([this] {
    stopPolling();
    if (expiryTimer_) expiryTimer_->stop();
  });
  refresh();
}

QString QrLoginDisplayPageState::qrImage() const {
  return qrToken_.isEmpty() ? QString() : qrImageSource(qrToken_, 200, QrLevel::low);
}

void QrLoginDisplayPageState::refresh() {
  // If a first request runs as generation 1 and the user refreshes, the counter becomes 2 and the
  // late answer of 1 is dropped in generate().
  const int generation = ++generation_;
  stopPolling();
  if (expiryTimer_) expiryTimer_->stop();
  qrToken_.clear();
  loading_ = true;
  expired_ = approved_ = busy_ = false;
  Q_EMIT changed();
  runGuarded(generate(generation));
}

QCoro::Task<> QrLoginDisplayPageState::generate(int generation) {
  QPointer<QrLoginDisplayPageState> self(this);
  std::optional<QrCode> code = co_await createQrToken(userModel(), true);
  if (!self || !self->isMounted() || self->generation_ != generation) co_return;
  self->loading_ = false;
  // No code is shown as an expired one, which leaves refresh() as the way to try again.
  if (!code) {
    self->expired_ = true;
    Q_EMIT self->changed();
    co_return;
  }
  self->qrToken_ = code->token;
  Q_EMIT self->changed();
  // Seconds become milliseconds in 64 bits, so large lifetimes don't overflow: 120 gives 120000,
  // and a negative value counts as 0. Without a lifetime no timer is set and only the poll can end
  // the code.
  if (code->expiresIn)
    self->expiryTimer_ = singleShot(Milliseconds(qint64(std::max(0, *code->expiresIn)) * 1000),
                                    self, [self, generation] {
                                      if (self) self->markExpired(generation);
                                    });
  self->startPolling();
}

void QrLoginDisplayPageState::startPolling() {
  stopPolling();
  // The code may have expired while the approval question was open; approve() then gets no new
  // poll from here.
  if (expired_) return;
  pollTimer_ = repeating(kQrPollInterval, this, [this] { pollOnce(); });
}

void QrLoginDisplayPageState::stopPolling() {
  if (!pollTimer_) return;
  pollTimer_->stop();
  // Deferred deletion keeps the timer object valid if this is reached from its own tick.
  pollTimer_->deleteLater();
  pollTimer_.clear();
}

void QrLoginDisplayPageState::markExpired(int generation) {
  if (generation != generation_) return;
  stopPolling();
  if (!isMounted() || approved_) return;
  expired_ = true;
  Q_EMIT changed();
}

void QrLoginDisplayPageState::pollOnce() {
  if (qrToken_.isEmpty() || !isMounted() || busy_ || approved_ || expired_ || pollRunning_) return;
  pollRunning_ = true;
  runGuarded(poll(generation_, qrToken_));
}

QCoro::Task<> QrLoginDisplayPageState::poll(int generation, QString token) {
  QPointer<QrLoginDisplayPageState> self(this);
  std::optional<QrStatus> status = co_await pollQrStatus(userModel(), std::move(token), true);
  if (!self) co_return;
  // Cleared before the generation check: refresh() doesn't reset this flag, so a stale answer has
  // to release it or the new code would never be polled.
  self->pollRunning_ = false;
  if (!status || self->generation_ != generation || !self->isMounted()) co_return;
  switch (status->kind) {
    case QrStatus::Kind::scanned:
      if (self->busy_) co_return;
      // Holds off further polls until approve() clears it.
      self->busy_ = true;
      self->stopPolling();
      Q_EMIT self->changed();
      co_await self->approve(status->device, generation);
      break;
    case QrStatus::Kind::expired:
    case QrStatus::Kind::declined:
      self->markExpired(generation);
      break;
    case QrStatus::Kind::pending:
    case QrStatus::Kind::confirmed:
      break;
  }
}

QCoro::Task<> QrLoginDisplayPageState::approve(Json device, int generation) {
  QPointer<QrLoginDisplayPageState> self(this);
  const bool agreed = co_await askQrApproval(std::move(device));
  if (!self || !self->isMounted() || self->generation_ != generation) co_return;
  const QString action = agreed ? QStringLiteral("approve") : QStringLiteral("reject");
  std::exception_ptr failure;
  bool sessionEnded = false;
  try {
    co_await confirmQrLogin(userModel(), self->qrToken_, action);
  } catch (const SessionEnded&) {
    sessionEnded = true;
  } catch (...) {
    // Kept rather than handled at once, since the object may have gone during the wait and has to
    // be checked before its members are touched.
    failure = std::current_exception();
  }
  if (!self || !self->isMounted() || self->generation_ != generation) co_return;
  self->busy_ = false;
  if (!failure && !sessionEnded && agreed) {
    self->approved_ = true;
    if (self->expiryTimer_) self->expiryTimer_->stop();
    Q_EMIT self->changed();
    co_return;
  }
  Q_EMIT self->changed();
  if (failure) {
    const QString text = failureMessage(failure).value_or(
        service<LocaleModel>().translate(QStringLiteral("login_failed")));
    service<SnackBar>().show(text, Milliseconds(2000), QColor::fromRgba(kErrorRed));
  }
  // The same code may be scanned again.
  if (!sessionEnded) self->startPolling();
}

}  // namespace app
