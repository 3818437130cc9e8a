// The account-password check of the parental lock's unlock dialog.

#include "user_model.h"

#include "app/account/account_operations.h"
#include "app/account/sign_in_requests.h"
#include "app/backend/api_client.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"

#include <QPointer>

#include <algorithm>

namespace app {

namespace {

// The stored record outlives the process, so a restart of the app clears neither the failure count
// nor a running lockout.
const QString kPasswordCheckKey = QStringLiteral("passwordCheck");
// Must match the cap of 60 seconds in passwordCheckLockoutSeconds; with a higher cap there alone,
// reading the record back would cut a long lockout short.
constexpr qint64 kLongestLockoutMs = 60 * 1000;

QString translated(const QString& key) { return service<LocaleModel>().translate(key); }

QString waitMessage(qint64 seconds) {
  LocaleModel::Lookup lookup;
  lookup.params.insert(QStringLiteral("seconds"), QString::number(seconds));
  return service<LocaleModel>().translate(QStringLiteral("password_verify_wait_msg"), lookup);
}

}  // namespace

// The first two failures cost nothing. From the third the wait doubles: 5, 10, 20 and 40 seconds,
// then 80 is cut to 60 from the seventh on.
std::optional<int> passwordCheckLockoutSeconds(int failures) {
  if (failures < 3) return std::nullopt;
  // Bounding the exponent keeps the shift within int however high the count climbs.
  const int k = std::min(failures - 3, 10);
  return std::min(5 * (1 << k), 60);
}

// Runs through the longer text without an early exit, so the time taken does not tell where the
// first difference is.
bool constantTimeEquals(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8(), y = b.toUtf8();
  const qsizetype n = std::max(x.size(), y.size());
  // Unequal lengths must count as a difference at once: a missing byte is read as 0 below, so a
  // text with a trailing null character would otherwise match the shorter one.
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  for (qsizetype i = 0; i < n; ++i) {
    const unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
    const unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
    diff |= cx ^ cy;
  }
  return diff == 0;
}

QCoro::Task<> AppUserModel::loadPasswordCheck() {
  if (passwordCheckLoaded_) co_return;
  QPointer<AppUserModel> self(this);
  const QString key = kPasswordCheckKey;
  const std::optional<QString> text = co_await secureStoreRead(key);
  // Another call may have finished loading during the wait; its values may have changed since and
  // must not be overwritten with the older record.
  if (!self || self->passwordCheckLoaded_) co_return;
  // Set before the text is examined, so a missing or unreadable record counts as no failures and
  // is not read again.
  self->passwordCheckLoaded_ = true;
  if (!text) co_return;
  const Json stored = parseJson(text->toUtf8());
  if (!stored.is_object()) co_return;
  const Json failures = stored.value("failures", Json());
  if (failures.is_number_integer()) self->passwordCheckFailures_ = std::max(0, failures.get<int>());
  const Json until = stored.value("lockedUntil", Json());
  if (until.is_number_integer()) {
    // An end further ahead than the longest lockout (the clock was set back) counts as the
    // longest lockout from now.
    const qint64 latest = clock().nowMs() + kLongestLockoutMs;
    self->passwordCheckLockedUntil_ = std::min(until.get<qint64>(), latest);
  }
}

QCoro::Task<> AppUserModel::storePasswordCheck() {
  std::optional<QString> text;
  // With nothing to remember, no text is handed to the store; loadPasswordCheck takes an absent
  // text as zero failures and no lockout.
  if (passwordCheckFailures_ > 0 || passwordCheckLockedUntil_) {
    Json state = {{"failures", passwordCheckFailures_}};
    if (passwordCheckLockedUntil_) state["lockedUntil"] = *passwordCheckLockedUntil_;
    text = QString::fromStdString(state.dump());
  }
  const QString key = kPasswordCheckKey;
  co_await secureStoreWrite(key, std::move(text));
}

// Returns normally only when the password is accepted; every other result is thrown. A saved
// password is compared locally, and without one the server is asked.
QCoro::Task<> AppUserModel::verifyAccountPassword(QString password) {
  QPointer<AppUserModel> self(this);
  std::exception_ptr failure;
  try {
    co_await loadPasswordCheck();
    if (!self) throw AppError("invalid user");
    if (self->passwordCheckLockedUntil_) {
      // Whole seconds until the end, truncated toward zero, plus one: the lockout ends one
      // whole second after its end time.
      const qint64 seconds = (*self->passwordCheckLockedUntil_ - clock().nowMs()) / 1000 + 1;
      // At 999 ms past the end the division gives 0 and seconds is 1, still refused; at 1000 ms
      // past it gives -1, seconds is 0 and the check goes on. A refusal here does not raise the
      // count.
      if (seconds > 0) throw AccountRefusal(waitMessage(seconds));
    }
    const SavedCredentials saved = co_await readSavedCredentials();
    if (!self) throw AppError("invalid user");
    std::exception_ptr attempt;
    if (saved.password && !saved.password->isEmpty()) {
      if (!constantTimeEquals(password, *saved.password))
        attempt =
            std::make_exception_ptr(AccountRefusal(translated(QStringLiteral("password_invalid"))));
    } else {
      try {
        QCoro::Task<Json> checking =
            requestDeviceLimitCheck(*backendApi(), password, self->displayName());
        co_await std::move(checking);
      } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block, and the new count
        // has to be stored first.
        attempt = std::current_exception();
      }
      if (!self) throw AppError("invalid user");
    }
    if (attempt) {
      // The count is not reset when a lockout runs out, so the next wrong password brings the next
      // longer wait.
      const int n = ++self->passwordCheckFailures_;
      const std::optional<int> lockout = passwordCheckLockoutSeconds(n);
      if (lockout) self->passwordCheckLockedUntil_ = clock().nowMs() + qint64(*lockout) * 1000;
      co_await self->storePasswordCheck();
      if (!lockout) std::rethrow_exception(attempt);
      const QString message =
          failureMessage(attempt).value_or(translated(QStringLiteral("password_invalid")));
      throw AccountRefusal(message + QLatin1Char('\n') + waitMessage(*lockout));
    }
    const bool hadState = self->passwordCheckFailures_ > 0 || self->passwordCheckLockedUntil_;
    self->passwordCheckFailures_ = 0;
    self->passwordCheckLockedUntil_.reset();
    // Skips the write when there was neither a failure nor a lockout to clear.
    if (hadState) co_await self->storePasswordCheck();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  ApiErrorOptions quiet;
  quiet.notify = false;
  // The handler belongs to the user model, so once that is gone the failure is passed on as it
  // came.
  std::rethrow_exception(self ? self->handleApiError(failure, quiet) : failure);
}

}  // namespace app
