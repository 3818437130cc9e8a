/*
 * Turns coupon records into the texts of the cards and feeds the coupon centre page.
 * CouponCentreState keeps no lists of its own: its getters read the shared user model anew
 * whenever changed() is emitted. A change of the user model runs dependenciesChanged, which starts
 * a load when the signed-in uid differs from the last one seen, while a change of language only
 * has the texts built again. Without a user it asks for an account instead.
 */
#include "coupon_centre.h"

#include "plan_texts.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/core/models/prices.h"
#include "app/core/service_locator.h"
#include "app/shell/navigate.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {

// The day is that of the local time zone: 23:30 UTC on the 31st reads as the 1st in a zone one
// hour ahead.
QString dateText(const QDateTime& t) {
  return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

// Without a backend client nothing counts as loading.
bool inFlight(const QString& key) {
  auto client = backendApi();
  return client && client->isInFlight(key);
}

}  // namespace

QString couponLabel(const Coupon& c, const TranslationTables* table) {
  LocaleModel& locale = service<LocaleModel>();
  LocaleModel::Lookup lookup;
  lookup.table = table;
  // 2550 hundredths give 25 percent off. From 10000, a full 100 percent, the label for a free
  // order is tried before the ordinary percentage label.
  if (c.discountType == QLatin1String("percentage")) {
    const qint64 off = c.discountAmount / 100;  // hundredths of a percent, cut to whole
    lookup.params = {{QStringLiteral("percentage_off"), QString::number(off)},
                     {QStringLiteral("remaining_price"), formatDiscount(off)}};
    QStringList keys;
    if (c.discountAmount >= 10000) keys << QStringLiteral("coupon_free_label");
    keys << QStringLiteral("coupon_off_percentage_label");
    return locale.translateFirst(keys, lookup);
  }
  if (c.discountType == QLatin1String("fixed")) {
    // With its fraction: 9.5 off is not 10 off.
    lookup.params = {{QStringLiteral("amount"), formatPrice(c.discountAmount, c.currency)}};
    return locale.translate(QStringLiteral("coupon_off_fixed_label"), lookup);
  }
  // The extra time is held in minutes and shown in days. The unit word is translated by its own
  // lookup, with the same table, so that both parts of the label are in one language.
  if (c.discountType == QLatin1String("extra_days")) {
    LocaleModel::Lookup unit;
    unit.table = table;
    lookup.params = {
        {QStringLiteral("days"), QString::number(minutesToDays(c.extraMinutes()))},
        {QStringLiteral("day_unit"), locale.translate(QStringLiteral("day_unit"), unit)}};
    return locale.translate(QStringLiteral("coupon_extra_days_label"), lookup);
  }
  return {};
}

QVariantMap couponCard(const Coupon& c) {
  LocaleModel& locale = service<LocaleModel>();
  QVariantMap m;
  const bool used = c.usedTime.has_value();
  // A label of three lines "A", "B", "C" gives label "A" and labelRest "B" and "C". An unknown
  // discount type has an empty label, which still splits into one empty line, so multiLine is
  // false.
  const QStringList lines = couponLabel(c).split(QLatin1Char('\n'));
  m.insert(QStringLiteral("label"), lines.value(0));
  m.insert(QStringLiteral("labelRest"), lines.mid(1).join(QLatin1Char('\n')));
  m.insert(QStringLiteral("multiLine"), lines.size() > 1);
  m.insert(QStringLiteral("code"), c.code);
  m.insert(QStringLiteral("desc"), localizedValue(c.description));
  m.insert(
      QStringLiteral("minSpend"),
      c.minimumOrderAmount > 0
          ? planText(QStringLiteral("coupon_min_spend_label"),
                     {{QStringLiteral("amount"), formatPrice(c.minimumOrderAmount, c.currency)}})
          : QString());
  LocaleModel::Lookup lookup;
  QString date;
  // The date of use wins over the expiry date; a coupon with neither gets an empty line.
  if (used) {
    lookup.params = {{QStringLiteral("date"), dateText(*c.usedTime)}};
    date = locale.translateFirst({QStringLiteral("coupon_used_date"), QStringLiteral("used_date"),
                                  QStringLiteral("redeemed_date")},
                                 lookup);
  } else if (c.endTime) {
    lookup.params = {{QStringLiteral("date"), dateText(*c.endTime)}};
    date = locale.translateFirst(
        {QStringLiteral("coupon_expiration_date"), QStringLiteral("expiration_date")}, lookup);
  }
  m.insert(QStringLiteral("dateLine"), date);
  m.insert(QStringLiteral("used"), used);
  m.insert(QStringLiteral("useLabel"),
           locale.translateFirst({QStringLiteral("coupon_use_btn"), QStringLiteral("use")}));
  m.insert(QStringLiteral("usedLabel"),
           locale.translateFirst({QStringLiteral("coupon_used_label"), QStringLiteral("used")}));
  return m;
}

CouponCentreState::CouponCentreState(QObject* parent) : ScreenState(parent) {}
CouponCentreState::~CouponCentreState() { dispose(); }

void CouponCentreState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT changed();
}

void CouponCentreState::setTab(int tab) {
  // The page has two tabs; any other value opens the first.
  tab = tab == 1 ? 1 : 0;
  if (tab_ == tab) return;
  tab_ = tab;
  Q_EMIT changed();
}

// The direct call at the end is needed for the first load, since a user who is already signed in
// need not cause another change signal.
void CouponCentreState::init() {
  connect(&userModel(), &UserModel::changed, this, &CouponCentreState::dependenciesChanged);
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &CouponCentreState::changed);
  dependenciesChanged();
}

void CouponCentreState::dependenciesChanged() {
  if (!isMounted()) return;
  Q_EMIT changed();
  AppUserModel& users = appUserModel();
  std::optional<QString> uid;
  if (users.isSignedIn() && users.user()) uid = users.user()->uid;
  // Compared with the uid of the previous call, so further changes for the same user start no new
  // load. Signing out stores "no user"; when the same user signs in again the uid differs and the
  // lists are loaded afresh.
  if (uid != loadedUid_) reload_ = true;
  loadedUid_ = uid;
  if (!uid) {
    QPointer<QObject> view = view_;
    // Queued, so that the prompt opens after the current signal or init has returned. The call is
    // dropped if this object is destroyed first, and the view is held weakly until then.
    QMetaObject::invokeMethod(
        this, [view] { showAccountRequired(view, true); }, Qt::QueuedConnection);
    return;
  }
  if (!reload_) return;
  reload_ = false;
  ++loadsStarted_;
  // Neither load is awaited; the page sees progress through the loading getters and the lists
  // through the model.
  users.loadUserCoupons();
  users.loadStoreCredits();
}

QVariantList CouponCentreState::coupons() const {
  QVariantList out;
  const AppUserModel& users = appUserModel();
  for (const QList<Coupon>* list : {&users.unusedCoupons(), &users.usedCoupons()})
    for (const Coupon& c : *list) out << couponCard(c);
  return out;
}

// True only while there is nothing to show: a refresh over an existing list leaves the cards in
// place. One used coupon is enough to make it false.
bool CouponCentreState::couponsLoading() const {
  const AppUserModel& users = appUserModel();
  return inFlight(kUserCouponsKey) && users.unusedCoupons().isEmpty() &&
         users.usedCoupons().isEmpty();
}

QVariantList CouponCentreState::credits() const {
  QVariantList out;
  for (const StoreCredit& credit : appUserModel().storeCredits())
    out << QVariant::fromValue(credit);
  return out;
}

bool CouponCentreState::creditsLoading() const {
  return inFlight(kStoreCreditsKey) && appUserModel().storeCredits().isEmpty();
}

QString CouponCentreState::creditsCount() const {
  const QList<StoreCredit>& credits = appUserModel().storeCredits();
  // Counts only the cards in state "enable", while credits() lists them all: three cards with one
  // in another state give a count of 2.
  const auto usable = std::count_if(credits.begin(), credits.end(), [](const StoreCredit& c) {
    return c.state == QLatin1String("enable");
  });
  return planText(QStringLiteral("store_credits_count"),
                  {{QStringLiteral("count"), QString::number(usable)}});
}

QString CouponCentreState::creditInfo() const {
  LocaleModel::Lookup lookup;
  lookup.defaultText = QString();
  return service<LocaleModel>().translate(QStringLiteral("store_credit_info_msg"), lookup);
}

// The code travels as the route's extra argument "coupon"; the view may be null here if it has
// gone.
void CouponCentreState::useCoupon(const QString& code) {
  NavigateOptions nav;
  nav.extra = QVariantMap{{QStringLiteral("coupon"), code}};
  navigate(QStringLiteral("store"), view_.data(), nav);
}

}  // namespace app
