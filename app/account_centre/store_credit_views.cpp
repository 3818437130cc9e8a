/*
 * Feeds three QML-facing state objects: a form that redeems a code, a tile for one store credit,
 * and the values of a gift-code card. The form passes a press through its checks into a coroutine
 * that calls the store model and then shows the outcome in dialogs. The tile caches its texts and
 * rebuilds them when its credit or the language changes, while the card computes its values afresh
 * on every read. Coroutines hold the form through a QPointer, because it can be destroyed while
 * they wait.
 */
#include "store_credit_views.h"

#include "account_prompts.h"
#include "rewards_common.h"
#include "user_model.h"

#include "app/account/account_validators.h"
#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/launch_parameters.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/share_links.h"

namespace app {

namespace {

LocaleModel& locale() { return service<LocaleModel>(); }

// An empty string still counts as given; only an invalid or null variant means none.
// giftCodeCardValues relies on this to tell an empty link from a missing one.
std::optional<QString> optionalText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString();
}

QCoro::Task<> showInvalidCodeDialog() {
  AppDialogOptions dialog = errorDialog(locale().translate(QStringLiteral("redeem_failed")),
                                        locale().translate(QStringLiteral("invalid_character")));
  co_await showAppDialog(std::move(dialog));
}

}  // namespace

// --- RedeemCodeFormState ----------------------------------------------------------------------

RedeemCodeFormState::RedeemCodeFormState(QObject* parent) : ScreenState(parent) {}

RedeemCodeFormState::~RedeemCodeFormState() { dispose(); }

void RedeemCodeFormState::setInitialCode(const QString& code) {
  initialCode_ = code;
  // The initial code reaches the field only until setCode has run once, so a late binding cannot
  // overwrite typed or prefilled text.
  if (!codeSet_) code_ = code;
  Q_EMIT changed();
}

void RedeemCodeFormState::setCode(const QString& code) {
  // Marked before the equality test, so that setting the same text also ends the influence of
  // initialCode.
  codeSet_ = true;
  if (code_ == code) return;
  code_ = code;
  Q_EMIT changed();
}

void RedeemCodeFormState::setView(QObject* view) {
  view_ = view;
  Q_EMIT changed();
}

QString RedeemCodeFormState::hint() const {
  LocaleModel::Lookup lookup;
  // With an empty default, a missing translation gives an empty hint.
  lookup.defaultText = QString();
  return locale().translate(QStringLiteral("placeholder_redeem_code"), lookup);
}

bool RedeemCodeFormState::descriptionShown() const {
  const UserModel& users = userModel();
  const UserRecord* user = users.currentUser();
  return users.isSignedIn() && user &&
         (user->type == QLatin1String("vip") || user->type == QLatin1String("regular"));
}

void RedeemCodeFormState::init() {
  // hint and descriptionShown are computed from these two models on read, so their changes are
  // passed on as the form's own.
  auto c = connect(&userModel(), &UserModel::changed, this, &RedeemCodeFormState::changed);
  auto l = connect(&locale(), &LocaleModel::changed, this, &RedeemCodeFormState::changed);
  onDispose([c, l] {
    QObject::disconnect(c);
    QObject::disconnect(l);
  });
  // Tested once, here: an initial code that arrives after init does not stop the clipboard from
  // being read.
  if (initialCode_.isEmpty()) runGuarded(prefillFromClipboard());
}

QCoro::Task<> RedeemCodeFormState::prefillFromClipboard() {
  QPointer<RedeemCodeFormState> self(this);
  co_await readClipboardLaunchParameters();
  // The form may have been destroyed or unmounted during the clipboard read, so members are
  // touched only after this test.
  if (!self || !self->isMounted()) co_return;
  const QMap<QString, QString>& params = service<AppConfigService>().launchParameters;
  const QString code = params.value(QStringLiteral("sc"));
  // Only a store-credit share link names both the code and its sharer; the code fills the
  // field and nothing more (what the user typed meanwhile stays).
  if (code.isEmpty() || params.value(QStringLiteral("u")).isEmpty() || !code_.isEmpty()) co_return;
  setCode(code);
}

void RedeemCodeFormState::redeem() {
  // The order matters: the sign-in and character checks answer even while a redemption is running,
  // and only a press that passes both reaches the busy test.
  if (!userModel().isSignedIn()) {
    runGuarded(showAccountRequired(view_, false));
    return;
  }
  if (hasInvalidCharacters(code_)) {
    runGuarded(showInvalidCodeDialog());
    return;
  }
  if (busy_) return;
  // Set before the coroutine starts, so a second press cannot send the same code twice; runRedeem
  // clears it.
  busy_ = true;
  Q_EMIT changed();
  runGuarded(runRedeem(code_.trimmed()));
}

// The code is taken by value, since the coroutine goes on after redeem has returned and the field
// may change meanwhile.
QCoro::Task<> RedeemCodeFormState::runRedeem(QString code) {
  QPointer<RedeemCodeFormState> self(this);
  // The handle outlives the form: its view closes itself through it.
  QPointer<LoadingDialog> loading = new LoadingDialog(&service<AppRouter>());
  loading->open();
  QPointer<StoreModel> store(&storeModel());
  RewardOutcome out;
  if (store) out = co_await store->redeemStoreCredit(std::move(code));
  if (loading) loading->close();
  // Without the form the result is not shown, but the loading dialog has already been closed
  // above.
  if (!self) co_return;
  // Cleared before the result dialogs, so the form is not held busy while one of them is awaited.
  busy_ = false;
  Q_EMIT changed();
  switch (out.outcome) {
    case RewardOutcome::Outcome::done: {
      // The redemption itself succeeded here and only the refresh after it failed, so the notice
      // comes in addition to the success dialog.
      if (out.refreshError) showRefreshNotice(out.refreshError);
      AppDialogOptions success =
          successDialog(locale().translate(QStringLiteral("redeem_success")));
      co_await showAppDialog(std::move(success));
      // The form may have gone during the dialog, hence the second test. After a failure the code
      // stays in the field.
      if (self) self->setCode(QString());
      break;
    }
    case RewardOutcome::Outcome::failed: {
      AppDialogOptions failure =
          errorDialog(locale().translate(QStringLiteral("redeem_failed")), failureText(out.error));
      co_await showAppDialog(std::move(failure));
      break;
    }
    case RewardOutcome::Outcome::rejected:
      break;
  }
}

// --- StoreCreditTileState ---------------------------------------------------------------------

StoreCreditTileTexts storeCreditTileTexts(const StoreCredit& credit) {
  StoreCreditTileTexts t;
  t.number = credit.number;
  t.planName = localizedValue(credit.planName);
  const bool used = credit.state == QLatin1String("used");
  t.unused = credit.state == QLatin1String("enable");
  t.date = localDateText(used ? credit.redeemTime : credit.expirationDate);
  // Keys run from the most specific to the most general. State "enable" gives
  // "store_credit_enable_expiration_date", then "store_credit_expiration_date", then
  // "expiration_date".
  if (!t.date.isEmpty()) {
    const Placeholders date{{QStringLiteral("date"), t.date}};
    t.dateLine = used ? translatedFirst({QStringLiteral("store_credit_redeemed_date"),
                                         QStringLiteral("redeemed_date")},
                                        date)
                      : translatedFirst({QStringLiteral("store_credit_") + credit.state +
                                             QStringLiteral("_expiration_date"),
                                         QStringLiteral("store_credit_expiration_date"),
                                         QStringLiteral("expiration_date")},
                                        date);
  }
  // For a state "used" the keys are "store_credit_used_label" and then "used" itself.
  t.chip =
      t.unused
          ? translatedFirst({QStringLiteral("store_credit_unused_label"), QStringLiteral("unused")})
          : translatedFirst(
                {QStringLiteral("store_credit_") + credit.state + QStringLiteral("_label"),
                 credit.state});
  return t;
}

StoreCreditTileState::StoreCreditTileState(QObject* parent) : ScreenState(parent) {}

void StoreCreditTileState::setCredit(const QVariant& credit) {
  // A variant of another type, such as undefined from QML, resets the tile to an empty credit.
  credit_ = credit.metaType() == QMetaType::fromType<StoreCredit>() ? credit.value<StoreCredit>()
                                                                    : StoreCredit{};
  update();
}

void StoreCreditTileState::setView(QObject* view) {
  view_ = view;
  Q_EMIT changed();
}

void StoreCreditTileState::init() {
  // The cached texts hold translated strings, so a language change has to rebuild them, not just
  // emit the signal.
  auto c = connect(&locale(), &LocaleModel::changed, this, &StoreCreditTileState::update);
  onDispose([c] { QObject::disconnect(c); });
  update();
}

void StoreCreditTileState::update() {
  texts_ = storeCreditTileTexts(credit_);
  Q_EMIT changed();
}

void StoreCreditTileState::open() {
  NavigateOptions nav;
  nav.extra = QVariantMap{{QStringLiteral("card"), QVariant::fromValue(credit_)}};
  // Without a view, the tile state itself serves as the origin of the navigation.
  navigate(QStringLiteral("giftCode"), view_ ? view_.data() : this, nav);
}

// --- GiftCodeCardState ------------------------------------------------------------------------

GiftCodeCardValues giftCodeCardValues(const QString& code, const std::optional<QString>& link,
                                      const std::optional<QString>& state) {
  GiftCodeCardValues v;
  const UserRecord* user = userModel().currentUser();
  const QString uid = user ? user->uid.value_or(QString()) : QString();
  // A given link wins even when empty; the share link is built only when none was given. Signed
  // out, it is built with an empty uid.
  v.linkText = link ? *link : storeCreditShareLink(code, uid);
  // The configured link is used only with no code, no given link and an empty link text. A link
  // given as "" leaves the poster link empty.
  v.posterLink =
      code.isEmpty() && v.linkText.isEmpty() && !link
          ? service<RemoteConfig>().value(QStringLiteral("store_credit_poster_link"), QString())
          : v.linkText;
  if (state) {
    v.stateLabel = translatedFirst(
        {QStringLiteral("gift_") + *state + QStringLiteral("_label"),
         QStringLiteral("store_credit_") + *state + QStringLiteral("_label"), *state},
        {}, QString());
    // The label is filled for "enable" too, but flagged as not shown.
    v.stateLabelShown = !v.stateLabel.isEmpty() && *state != QLatin1String("enable");
  }
  v.alternativeCaption = v.linkText.isEmpty();
  return v;
}

GiftCodeCardState::GiftCodeCardState(QObject* parent) : QObject(parent) {
  // Nothing is cached, so forwarding the signal is enough to make views read fresh values for the
  // new language or user.
  connect(&locale(), &LocaleModel::changed, this, &GiftCodeCardState::changed);
  connect(&userModel(), &UserModel::changed, this, &GiftCodeCardState::changed);
}

void GiftCodeCardState::setCode(const QString& code) {
  code_ = code;
  Q_EMIT changed();
}

void GiftCodeCardState::setLink(const QVariant& link) {
  link_ = optionalText(link);
  Q_EMIT changed();
}

void GiftCodeCardState::setCardState(const QVariant& state) {
  state_ = optionalText(state);
  Q_EMIT changed();
}

GiftCodeCardValues GiftCodeCardState::values() const {
  return giftCodeCardValues(code_, link_, state_);
}

}  // namespace app
