// The store page's coupons: the code field's state, the validation for the present code, device
// count and plan (again when the selection changed while it ran), and the congratulations for
// the coupon the page was opened with.

#include "store_page.h"

#include "plan_texts.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/user_model.h"
#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/models/prices.h"
#include "app/core/service_locator.h"
#include "app/shell/dialogs.h"
#include "app/shell/state_providers.h"

#include <cmath>

namespace app {

namespace {

const QUrl kCouponAppliedIconUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Plans/CouponAppliedIcon.qml")};

}  // namespace

// Identifies what a validation was made for. Two keys are equal when code, device count and plan
// id all agree; without a selected plan the id is empty.
CouponKey StorePageState::couponKey() const {
  return {code_, devices_, selected_ ? selected_->id : std::nullopt};
}

// A stored validation counts while its key equals the present choice. Changing the devices from 2
// to 3 hides it without clearing it, and going back to 2 makes it count again.
std::optional<CouponValidation> StorePageState::currentValidation() const {
  if (lastValidation_ && lastValidation_->key == couponKey()) return lastValidation_;
  return std::nullopt;
}

QVariantMap StorePageState::couponField() const {
  QVariantMap m;
  m.insert(QStringLiteral("enabled"), service<RemoteConfig>().couponsEnabled);
  m.insert(QStringLiteral("open"), fieldOpen_);
  m.insert(QStringLiteral("error"), couponError_);
  m.insert(QStringLiteral("applied"), couponApplied_);
  // A key, or a message already in words (a key lookup gives it back as it is).
  m.insert(QStringLiteral("errorText"), planText(errorText_));
  m.insert(QStringLiteral("hint"), planText(QStringLiteral("enter_coupon")));
  m.insert(QStringLiteral("apply"), planText(QStringLiteral("apply_button")));
  m.insert(QStringLiteral("label"), planText(QStringLiteral("apply_coupon")));
  return m;
}

// After an error an edit drops the whole outcome, including a pending route coupon. Otherwise the
// outcome is kept, and currentValidation() ignores it while the code differs from the validated
// one.
void StorePageState::editCouponCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  if (couponError_)
    resetCoupon();
  else
    Q_EMIT changed();
}

// Runs one validation at a time and repeats it until the answer matches the present choice. The
// currency is taken by value because the coroutine outlives the caller's arguments once it
// suspends.
QCoro::Task<> StorePageState::validateCoupon(std::optional<QString> currency) {
  QPointer<StorePageState> self(this);
  if (!userModel().isSignedIn()) {
    co_await showAccountRequired(view_);
    co_return;
  }
  // A call during a running validation is dropped; a changed choice is still caught by the key
  // comparison after the answer.
  if (busy_ || !selected_) co_return;
  busy_ = true;
  Q_EMIT changed();
  const QString code = code_;  // as typed: a trailing blank is the server's to judge
  // An empty code fails here without a request, and any earlier success is forgotten.
  if (code.isEmpty()) {
    couponError_ = true;
    couponApplied_ = false;
    appliedCodes_.clear();
    lastValidation_.reset();
    errorText_ = QStringLiteral("required_field_empty");
    attempted_ = true;
    busy_ = false;
    Q_EMIT changed();
    co_return;
  }
  QStringList codes;
  codes << code;
  // A copy, since the selection may change while the request is pending.
  const Plan plan = *selected_;
  const CouponValidation result = co_await validateCoupons(codes, devices_, plan, view_);
  // The page may have been destroyed during the wait, so self is tested before any member is
  // touched.
  if (!self || !self->isMounted()) co_return;
  if (result.key != couponKey()) {
    // The code, the devices or the plan changed meanwhile: the answer is for another order.
    busy_ = false;
    Q_EMIT changed();
    // busy_ has to be cleared before this call, or its own guard would return at once. With
    // devices changed from 2 to 3 during the request, this run asks for 3.
    co_await validateCoupon(currency);
    co_return;
  }
  // Read before applyValidation(), which clears the pending route coupon on success. A failure
  // keeps it pending, so a later success can still bring the congratulations.
  const bool fromRoute = routeCouponPending_.has_value();
  applyValidation(result);
  if (fromRoute && couponApplied_ && isMounted()) showCouponApplied(currency);
}

// Ends a run: it releases busy_ and stores either a success with its validation or an error with
// none, then signals once for all of it.
void StorePageState::applyValidation(const CouponValidation& result) {
  attempted_ = true;
  busy_ = false;
  if (result.ok) {
    couponError_ = false;
    couponApplied_ = true;
    lastValidation_ = result;
    if (!appliedCodes_.contains(code_)) appliedCodes_ << code_;
    routeCouponPending_.reset();
  } else {
    couponError_ = true;
    couponApplied_ = false;
    appliedCodes_.clear();
    lastValidation_.reset();
    if (result.error) errorText_ = *result.error;
  }
  Q_EMIT changed();
}

// Forgets the outcome but keeps the typed code and the open field. Dropping the pending route
// coupon also means no congratulations for it later.
void StorePageState::resetCoupon() {
  appliedCodes_.clear();
  lastValidation_.reset();
  attempted_ = false;
  couponApplied_ = false;
  couponError_ = false;
  errorText_.clear();
  routeCouponPending_.reset();
  Q_EMIT changed();
}

void StorePageState::clearCoupon() {
  resetCoupon();
  fieldOpen_ = false;
  code_.clear();
  Q_EMIT changed();
}

void StorePageState::toggleCouponField() {
  fieldOpen_ = !fieldOpen_;
  Q_EMIT changed();
}

// Works while the route coupon is still pending, that is until it succeeds or is reset, and puts
// its code over whatever was typed. The task is not awaited: it starts at once and runs on by
// itself.
void StorePageState::revalidateCoupon() {
  if (!routeCouponPending_) return;
  code_ = *routeCouponPending_;
  fieldOpen_ = true;
  Q_EMIT changed();
  validateCoupon();
}

// The checks sit inside the queued call because the page can close or the code be emptied before
// it runs. Skipping an empty code avoids a "required field" error nobody asked for.
void StorePageState::validateAfterReturn() {
  QPointer<StorePageState> self(this);
  // After the next frame: the page is laid out again.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self && self->isMounted() && !self->code_.isEmpty()) self->validateCoupon();
      },
      Qt::QueuedConnection);
}

// The first text, the one naming the code, is added unconditionally; showCouponApplied() relies on
// that. At most one price text follows, then one for extra time.
QStringList StorePageState::couponAppliedTexts(const std::optional<QString>& currency) const {
  const QString money = currency.value_or(QStringLiteral("rmb"));
  const std::optional<CouponValidation> v = currentValidation();
  std::optional<Coupon> coupon = v ? v->couponFor(code_) : std::nullopt;
  if (!coupon) {
    AppUserModel& users = appUserModel();
    // When the current validation does not know the coupon, the user's own lists are searched,
    // unused ones first.
    for (const QList<Coupon>* list : {&users.unusedCoupons(), &users.usedCoupons()}) {
      for (const Coupon& c : *list)
        if (c.code == code_) {
          coupon = c;
          break;
        }
      if (coupon) break;
    }
  }
  const bool discounted = coupon && coupon->appliesToDiscountedPrice();
  LocaleModel& locale = service<LocaleModel>();
  // Expects the discounted wording first and the general one second. The first is removed unless
  // the coupon applies to discounted prices; the list is a copy, so the caller's is untouched.
  auto first = [&](QStringList keys, const Placeholders& params) {
    if (!discounted) keys.removeFirst();
    LocaleModel::Lookup lookup;
    lookup.params = params;
    return locale.translateFirst(keys, lookup);
  };
  QStringList texts;
  texts << planText(QStringLiteral("coupon_applied_msg"), {{QStringLiteral("code"), code_}});
  if (coupon && coupon->discountType == QLatin1String("percentage")) {
    // 2050 gives 20: whole percents, never rounded up.
    const qint64 off = coupon->discountAmount / 100;  // hundredths of a percent, truncated
    texts << first({QStringLiteral("coupon_applied_percentage_discounted_msg"),
                    QStringLiteral("coupon_applied_percentage_msg")},
                   {{QStringLiteral("percentage_off"), QString::number(off)},
                    {QStringLiteral("remaining_price"), formatDiscount(off)}});
  } else if (coupon && coupon->discountType == QLatin1String("fixed")) {
    // The amount with its fraction: 9.5 off is not 10 off.
    texts << first({QStringLiteral("coupon_applied_fixed_discounted_msg"),
                    QStringLiteral("coupon_applied_fixed_msg")},
                   {{QStringLiteral("amount"), formatPrice(coupon->discountAmount, money)}});
  } else if (v && v->hasPriceDiscount(money)) {
    texts << planText(QStringLiteral("coupon_applied_price_msg"),
                      {{QStringLiteral("amount"), formatPrice(v->discount(money), money)}});
  }
  // Independent of the price texts, so a percentage coupon with extra time yields three texts in
  // all.
  if (v && v->extraTime > 0) {
    const qint64 minutes = coupon && coupon->discountType == QLatin1String("extra_days")
                               ? coupon->extraMinutes()
                               : v->extraTime;
    texts << first({QStringLiteral("coupon_applied_extra_days_discounted_msg"),
                    QStringLiteral("coupon_applied_extra_days_msg")},
                   {{QStringLiteral("days"), QString::number(minutesToDays(minutes))},
                    {QStringLiteral("day_unit"), planText(QStringLiteral("day_unit"))}});
  }
  return texts;
}

void StorePageState::showCouponApplied(const std::optional<QString>& currency) {
  // The first text becomes the message and the rest, possibly none, the extra lines.
  QStringList texts = couponAppliedTexts(currency);
  AppDialogOptions o;
  o.topWidget = kCouponAppliedIconUrl;
  o.title = planText(QStringLiteral("coupon_applied_congratulations_title"));
  o.message = texts.takeFirst();
  o.extraMessages = texts;
  o.fullWidthDismiss = true;
  openAppDialog(o);
}

}  // namespace app
