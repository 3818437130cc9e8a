/*
 * Fills two poster pages from route arguments, preferences and translations, and turns edits into
 * preferences or a server update. The base class holds the two texts and raises changed(), on
 * which QML rereads getters that compute their values afresh. On the gift page the route values
 * must be set before init(), which picks the credit from them. From then on takeCredit() is the
 * one place that replaces the shown credit, whether it comes from the route, the user's list or a
 * finished save.
 */
#include "poster_pages.h"

#include "poster_actions.h"
#include "poster_files.h"

#include "content_settings.h"
#include "content_steps.h"

#include "app/account_centre/store_credit_views.h"
#include "app/account_centre/user_model.h"
#include "app/core/app_config.h"
#include "app/core/errors.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/share_links.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"

#include <QDateTime>
#include <QPointer>

#include <exception>

namespace app {

namespace {

QString translatedOr(const QStringList& keys, const QString& fallback = QString()) {
  LocaleModel::Lookup lookup;
  lookup.defaultText = fallback;
  return service<LocaleModel>().translateFirst(keys, lookup);
}

// Separates a missing route argument from an empty one: undefined and null give nullopt, while ""
// stays a value and so suppresses the getters' fallbacks.
std::optional<QString> optionalArgument(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  return value.toString();
}

QString currentUid() {
  const UserRecord* user = userModel().currentUser();
  return user ? user->uid.value_or(QString()) : QString();
}

std::optional<QString> storedText(const Pref<QString>& declared) {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  return prefs ? prefs->find(declared) : std::nullopt;
}

// Starts the removal without waiting for it, so callers must not count on the value being gone on
// return.
void forgetPreference(const Pref<QString>& declared) {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return;
  runGuarded([prefs, declared]() -> QCoro::Task<> { co_await prefs->remove(declared); });
}

}  // namespace

QString defaultSharePosterMessage() { return translatedOr({QStringLiteral("share_poster_msg")}); }
QString defaultPosterSender() { return translatedOr({QStringLiteral("poster_sender_name")}); }

// --- PosterTextsState ---------------------------------------------------------------------

PosterTextsState::PosterTextsState(QObject* parent) : ScreenState(parent) {}

// An override has to call this, or its page stops following the user and the language. A change
// only makes QML reread the getters; message_ and sender_ keep the texts they were given.
void PosterTextsState::init() {
  // The page follows the current user and the language.
  auto user = connect(&userModel(), &UserModel::changed, this, &PosterTextsState::changed);
  auto language =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, &PosterTextsState::changed);
  onDispose([user, language] {
    QObject::disconnect(user);
    QObject::disconnect(language);
  });
}

QString PosterTextsState::savedMessage() const {
  LocaleModel::Lookup lookup;
  lookup.params = {{QStringLiteral("file"), fileName()}};
  return service<LocaleModel>().translate(QStringLiteral("poster_saved"), lookup);
}

// The members are set before edited(), because the overrides store message_ and sender_ from
// there.
void PosterTextsState::edit(const QString& message, const QString& sender) {
  message_ = message;
  sender_ = sender;
  edited();
  Q_EMIT changed();
}

// Shows texts without calling edited(), so seeding and resetting write nothing to the preferences.
void PosterTextsState::setTexts(const QString& message, const QString& sender) {
  message_ = message;
  sender_ = sender;
  Q_EMIT changed();
}

// --- SharePosterPageState -----------------------------------------------------------------

SharePosterPageState::SharePosterPageState(QObject* parent) : PosterTextsState(parent) {}

void SharePosterPageState::setRouteCode(const QVariant& code) {
  routeCode_ = optionalArgument(code);
  Q_EMIT changed();
}

void SharePosterPageState::setRouteLink(const QVariant& link) {
  routeLink_ = optionalArgument(link);
  Q_EMIT changed();
}

void SharePosterPageState::init() {
  PosterTextsState::init();
  setTexts(storedText(pref::kSharePosterMessage).value_or(defaultSharePosterMessage()),
           storedText(pref::kPosterSenderName).value_or(defaultPosterSender()));
}

QString SharePosterPageState::title() const {
  return translatedOr(
      {QStringLiteral("share_poster_page_title"), QStringLiteral("share_action_title")},
      QStringLiteral("share_action_title"));
}

QString SharePosterPageState::code() const { return routeCode_ ? *routeCode_ : currentUid(); }

QString SharePosterPageState::link() const {
  return routeLink_ ? *routeLink_ : referralLink(code());
}

// With code and link both empty, a route link given as "" stays "", while one not given leads to
// referralLink(code). Otherwise link() is used as it is, even when empty.
QString SharePosterPageState::referral() const {
  const QString code = this->code(), link = this->link();
  const std::optional<QString> poster =
      code.isEmpty() && link.isEmpty() ? routeLink_ : std::optional<QString>(link);
  return poster ? *poster : referralLink(code);
}

QString SharePosterPageState::posterMessage() const {
  return message_.isEmpty() ? defaultSharePosterMessage() : message_;
}

QString SharePosterPageState::qrLink() const {
  const QString referral = this->referral();
  if (!referral.isEmpty()) return referral;
  // Nobody's code and no link given: the configured link of the application, if any.
  if (code().isEmpty() && link().isEmpty() && !routeLink_)
    return service<RemoteConfig>().value(QStringLiteral("share_poster_link"), QString());
  // Reached when the route gave "" as its link, or when a code exists but yields no link; the
  // configured link is then not used and the QR row is dropped.
  return QString();
}

// Looks at referral() and not at qrLink(), so the configured link appears with the alternative
// label.
bool SharePosterPageState::qrAlternative() const { return referral().isEmpty(); }

QString SharePosterPageState::fileName() const { return kSharePosterFileName; }

void SharePosterPageState::edited() {
  storePreference(pref::kSharePosterMessage, message_);
  storePreference(pref::kPosterSenderName, sender_);
}

// Removes the values rather than storing the defaults, so that the next init() takes them in the
// language of that moment. edit() would store the texts again, hence setTexts().
void SharePosterPageState::reset() {
  forgetPreference(pref::kSharePosterMessage);
  forgetPreference(pref::kPosterSenderName);
  setTexts(defaultSharePosterMessage(), defaultPosterSender());
}

// --- GiftPosterPageState ------------------------------------------------------------------

namespace {

// The day is that of the local time zone: 23:30 UTC shows as the next day at UTC+1.
QString dateText(const std::optional<QDateTime>& date) {
  return date ? date->toLocalTime().toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

// titleKeys must not be empty, as its last key doubles as the title when no translation is found.
QVariantMap detailRow(const char* kind, const QStringList& titleKeys, const QString& value,
                      const QString& subtitle = QString()) {
  return {{QStringLiteral("kind"), QString::fromLatin1(kind)},
          {QStringLiteral("title"), translatedOr(titleKeys, titleKeys.last())},
          {QStringLiteral("subtitle"), subtitle},
          {QStringLiteral("value"), value}};
}

}  // namespace

GiftPosterPageState::GiftPosterPageState(QObject* parent) : PosterTextsState(parent) {}

QVariant GiftPosterPageState::routeCredit() const {
  return routeCredit_ ? QVariant::fromValue(*routeCredit_) : QVariant();
}

// A value that is not a StoreCredit, undefined included, clears the route's credit. credit_ is not
// touched here; init() copies the route's credit into it.
void GiftPosterPageState::setRouteCredit(const QVariant& credit) {
  if (credit.metaType() == QMetaType::fromType<StoreCredit>())
    routeCredit_ = credit.value<StoreCredit>();
  else
    routeCredit_.reset();
  Q_EMIT changed();
}

void GiftPosterPageState::setRouteCode(const QVariant& code) {
  routeCode_ = optionalArgument(code);
  Q_EMIT changed();
}

void GiftPosterPageState::setRouteLink(const QVariant& link) {
  routeLink_ = optionalArgument(link);
  Q_EMIT changed();
}

// Sources in order of rank: the route's credit, then a non-empty route code, then neither, where
// only the texts are seeded and credit_ stays empty.
void GiftPosterPageState::init() {
  PosterTextsState::init();
  if (routeCredit_) {
    takeCredit(*routeCredit_, true);
    return;
  }
  if (routeCode_ && !routeCode_->isEmpty()) {
    for (const StoreCredit& credit : appUserModel().storeCredits())
      if (credit.number == *routeCode_) {
        takeCredit(credit, true);
        return;
      }
    // Not in the list yet: the code alone until the list, loaded now, brings the credit.
    StoreCredit placeholder;
    // The number alone is enough for code(), the share link and the file name until lookUpLater()
    // replaces the whole placeholder.
    placeholder.number = *routeCode_;
    takeCredit(placeholder, true);
    // The coroutine gets a QPointer and its own copy of the code, since the page may be destroyed
    // while the list loads.
    runGuarded(lookUpLater(QPointer<GiftPosterPageState>(this), *routeCode_));
    return;
  }
  setTexts(storedText(pref::kStoreCreditPosterMessage).value_or(defaultMessage()),
           storedText(pref::kPosterSenderName).value_or(defaultPosterSender()));
}

// Replaces the shown credit and, if withTexts is set, both texts, each on its own: the credit's
// text, else the stored preference, else the default. Without it the fields keep what the user
// typed, which matters after a save, when typing may have gone on during the request.
void GiftPosterPageState::takeCredit(const StoreCredit& credit, bool withTexts) {
  // Set before the texts, because defaultMessage() reads the plan name from credit_.
  credit_ = credit;
  if (!withTexts) {
    Q_EMIT changed();
    return;
  }
  setTexts(credit.message ? *credit.message
                          : storedText(pref::kStoreCreditPosterMessage).value_or(defaultMessage()),
           credit.senderName ? *credit.senderName
                             : storedText(pref::kPosterSenderName).value_or(defaultPosterSender()));
}

QCoro::Task<> GiftPosterPageState::lookUpLater(QPointer<GiftPosterPageState> self, QString code) {
  co_await appUserModel().loadStoreCredits(Milliseconds(60000));
  // The page may have been destroyed or unmounted during the wait. If the loaded list lacks the
  // code too, the placeholder stays.
  if (!self || !self->isMounted()) co_return;
  // The list as it is after the wait.
  for (const StoreCredit& credit : appUserModel().storeCredits())
    if (credit.number == code) {
      self->takeCredit(credit, true);
      co_return;
    }
}

QString GiftPosterPageState::defaultMessage() const {
  LocaleModel::Lookup lookup;
  lookup.params = {
      {QStringLiteral("plan"), credit_ ? localizedValue(credit_->planName) : QString()}};
  lookup.defaultText = QString();
  return service<LocaleModel>().translateFirst(
      {QStringLiteral("gift_poster_msg"), QStringLiteral("store_credit_poster_msg")}, lookup);
}

QString GiftPosterPageState::title() const {
  return translatedOr(
      {QStringLiteral("gift_poster_page_title"), QStringLiteral("store_credit_poster_page_title")},
      QStringLiteral("store_credit_poster_page_title"));
}

QString GiftPosterPageState::code() const {
  if (credit_) return credit_->number;
  return routeCode_.value_or(QString());
}

QString GiftPosterPageState::link() const {
  return routeLink_ ? *routeLink_ : storeCreditShareLink(code(), currentUid());
}

// Keeps "not given" distinct from "empty" for giftCodeCardValues(): with code and link both empty,
// a route link of "" is passed as "", a missing one as nullopt.
std::optional<QString> GiftPosterPageState::posterLink() const {
  const QString link = this->link();
  if (code().isEmpty() && link.isEmpty()) return routeLink_;
  return link;
}

// Makes the same call with the same three inputs as qrAlternative() and extraLabel(), so that
// link, caption and state label agree; a change to the inputs belongs in all three.
QString GiftPosterPageState::qrLink() const {
  return giftCodeCardValues(code(), posterLink(),
                            credit_ ? std::optional<QString>(credit_->state) : std::nullopt)
      .posterLink;
}

bool GiftPosterPageState::qrAlternative() const {
  return giftCodeCardValues(code(), posterLink(),
                            credit_ ? std::optional<QString>(credit_->state) : std::nullopt)
      .alternativeCaption;
}

QString GiftPosterPageState::extraLabel() const {
  const GiftCodeCardValues values = giftCodeCardValues(
      code(), posterLink(), credit_ ? std::optional<QString>(credit_->state) : std::nullopt);
  return values.stateLabelShown ? values.stateLabel : QString();
}

QString GiftPosterPageState::fileName() const { return giftPosterFileName(code()); }

// A comparison needs both texts on the credit: with a message but no sender name the result is
// true even for untouched fields. Once a save brings back a credit holding the typed texts, it
// turns false.
bool GiftPosterPageState::modified() const {
  if (!credit_ || !credit_->senderName || !credit_->message) return true;
  return sender_ != *credit_->senderName || message_ != *credit_->message;
}

bool GiftPosterPageState::enabled() const {
  return credit_ && credit_->state == QLatin1String("enable");
}

bool GiftPosterPageState::used() const {
  return credit_ && credit_->state == QLatin1String("used");
}

// Each condition yields a row in details(), so a shown card is not empty: used() gives "used",
// time gives "created", and expirationDate on an unused credit gives "expiry".
bool GiftPosterPageState::detailsShown() const {
  return credit_ && (used() || credit_->time || credit_->expirationDate);
}

QVariantList GiftPosterPageState::details() const {
  QVariantList rows;
  if (!detailsShown()) return rows;
  const StoreCredit& c = *credit_;
  if (!used() && c.expirationDate)
    rows << detailRow("expiry",
                      {QStringLiteral("gift_expiration_date_label"),
                       QStringLiteral("store_credit_expiration_date_label"),
                       QStringLiteral("expiration_date_label")},
                      dateText(c.expirationDate));
  // A used credit has redemption rows in place of the expiry row. With redeemer, redeemTime and
  // time all set the order is used, redeemer, redeemed, created.
  if (used()) {
    rows << detailRow(
        "used", {QStringLiteral("gift_code_used_title"), QStringLiteral("store_credit_used_title")},
        QString(),
        translatedOr({QStringLiteral("gift_code_used_subtitle"),
                      QStringLiteral("store_credit_used_subtitle")}));
    if (!c.redeemer.isEmpty())
      rows << detailRow(
          "redeemer",
          {QStringLiteral("gift_redeemer_label"), QStringLiteral("store_credit_redeemer_label"),
           QStringLiteral("redeemer_label")},
          c.redeemer);
    if (c.redeemTime)
      rows << detailRow("redeemed",
                        {QStringLiteral("gift_redeemed_date_label"),
                         QStringLiteral("store_credit_redeemed_date_label"),
                         QStringLiteral("redeemed_date_label")},
                        dateText(c.redeemTime));
  }
  if (c.time)
    rows << detailRow(
        "created",
        {QStringLiteral("gift_created_date_label"),
         QStringLiteral("store_credit_created_date_label"), QStringLiteral("created_date_label")},
        dateText(c.time));
  return rows;
}

QString GiftPosterPageState::linkTitle() const {
  return translatedOr({QStringLiteral("gift_link"), QStringLiteral("store_credit_link")},
                      QStringLiteral("store_credit_link"));
}

QString GiftPosterPageState::codeTitle() const {
  return translatedOr(
      {QStringLiteral("gift_code_label"), QStringLiteral("store_credit_code_label")},
      QStringLiteral("store_credit_code_label"));
}

void GiftPosterPageState::edited() {
  // Texts of a credit that has its own on the server stay out of the preferences.
  if (!credit_ || !credit_->message) storePreference(pref::kStoreCreditPosterMessage, message_);
  // The sender name shares its preference with the share poster page, which picks it up at its
  // next init().
  if (!credit_ || !credit_->senderName) storePreference(pref::kPosterSenderName, sender_);
}

// Goes back to the credit's own texts where it has them, else to the defaults. These are taken
// directly and not through storedText(), because the removals are not waited for.
void GiftPosterPageState::reset() {
  if (!credit_ || !credit_->message) forgetPreference(pref::kStoreCreditPosterMessage);
  if (!credit_ || !credit_->senderName) forgetPreference(pref::kPosterSenderName);
  setTexts(credit_ && credit_->message ? *credit_->message : defaultMessage(),
           credit_ && credit_->senderName ? *credit_->senderName : defaultPosterSender());
}

void GiftPosterPageState::save() {
  const QString code = this->code();
  if (code.isEmpty()) return;
  // A counter rather than a flag, since a second save may start before the first one ends.
  ++updatesRunning_;
  Q_EMIT changed();
  runGuarded(runUpdate(QPointer<GiftPosterPageState>(this), code, message_, sender_));
}

QCoro::Task<> GiftPosterPageState::runUpdate(QPointer<GiftPosterPageState> self, QString code,
                                             QString message, QString sender) {
  std::optional<StoreCredit> credit;
  std::exception_ptr failure;
  try {
    credit = co_await updateStoreCreditPoster(code, message, sender);
  } catch (...) {
    // Kept instead of handled here, so that success and failure both pass the decrement below.
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Comes before the mounted check, so the count stays right for a page that is unmounted but
  // still exists.
  --self->updatesRunning_;
  if (!self->isMounted()) co_return;
  if (credit) self->takeCredit(*credit, false);
  if (failure) {
    bool sessionEnded = false;
    try {
      // Rethrown only to tell SessionEnded from other failures by its type; the message is made
      // from the kept pointer.
      std::rethrow_exception(failure);
    } catch (const SessionEnded&) {
      sessionEnded = true;  // the user state's dialog tells it
    } catch (...) {
    }
    if (!sessionEnded) {
      const QString text = app::errorText(failure);
      service<SnackBar>().show(
          text.isEmpty() ? service<LocaleModel>().translate(QStringLiteral("error_503")) : text,
          Milliseconds(4000));
    }
  }
  // Needed after a failure too, where nothing else has announced the lower updatesRunning.
  Q_EMIT self->changed();
}

}  // namespace app
