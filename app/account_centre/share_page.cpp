/*
 * Drives a rewards page: it derives display texts from the shared user, store and locale models,
 * reloads lists when the signed-in user changes, and runs redeem, withdrawal and agent application
 * as coroutines. A user change enters through dependenciesChanged, which starts the loads; store
 * and locale changes only re-emit changed, and the getters compute their values afresh. Redeem and
 * withdrawal go through a local pre-check and a confirmation before their run method, while the
 * agent application starts directly. Each run method is bracketed by beginAction and endAction,
 * which share busy_ and loading_, so one action runs at a time. Code that resumes after an await
 * must check through a QPointer that the page still exists before touching it.
 */
#include "share_page.h"

#include "account_centre_logging.h"
#include "account_prompts.h"
#include "rewards_common.h"
#include "user_model.h"

#include "app/backend/api_client.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/models/prices.h"
#include "app/core/models/record_text.h"
#include "app/core/models/store_credit.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/qr_image.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"
#include "app/shell/share_links.h"
#include "app/shell/shell_services.h"
#include "app/shell/shell_support.h"
#include "app/shell/snack_bar.h"

#include <algorithm>

namespace app {

namespace {

// Side length in pixels handed to qrImageSource for the referral link.
inline constexpr int kQrSize = 160;
// The normal age limit for cached lists, 60 s; dependenciesChanged replaces it with 0 for one
// round of loads after a change of user.
inline constexpr Milliseconds kListMaxAge{60000};
inline constexpr Milliseconds kHighlight{1200};

LocaleModel& locale() { return service<LocaleModel>(); }
QString translated(const QString& key, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return locale().translate(key, lookup);
}
// The text of a key, the empty text when the table has none.
QString optionalText(const QString& key) {
  // An explicit default replaces the usual fallback to the key itself, so callers can use
  // isEmpty() to tell whether a text is configured.
  LocaleModel::Lookup lookup;
  lookup.defaultText = QString();
  return locale().translate(key, lookup);
}

// Only a count of exactly 1 takes the singular key; 0 and negative counts take the plural one.
QString pointsText(qint64 count) {
  return translated(
      count == 1 ? QStringLiteral("point_count") : QStringLiteral("point_count_plural"),
      {{QStringLiteral("count"), QString::number(count)}});
}

// The translation receives the points twice: "points" as the finished phrase from pointsText and
// "count" as the bare number, so a locale can use either.
QString optionLabel(const WithdrawalOption& o) {
  return translated(QStringLiteral("withdraw_select_option"),
                    {{QStringLiteral("points"), pointsText(o.points)},
                     {QStringLiteral("count"), QString::number(o.points)},
                     {QStringLiteral("amount"), formatPrice(o.amount, o.currency)}});
}

QVariantMap rulesBlock(const QString& header, const QString& body) {
  return {{QStringLiteral("header"), header},
          {QStringLiteral("body"), body},
          {QStringLiteral("html"), looksLikeHtml(body)}};
}

// The kind "point" matches the key suffix that dependenciesChanged uses when it asks whether the
// plans are due; change both together, or the check would look at another list's freshness.
QCoro::Task<> loadPointPlans(QString token, Milliseconds maxAge) {
  QPointer<StoreModel> store(&storeModel());
  QString kind = QStringLiteral("point");
  QCoro::Task<PlansLoad> loading = store->loadPlans(std::move(kind), std::move(token), maxAge);
  co_await std::move(loading);
}

// A status that has not been loaded is neither active nor in review, so agentState reports it as
// "inactive".
bool isActive(const std::optional<AgentStatus>& agent) {
  return agent && agent->status == QLatin1String("active");
}
bool isInReview(const std::optional<AgentStatus>& agent) {
  return agent && agent->status == QLatin1String("in_review");
}

}  // namespace

// The price holds tenths of a point. 125 gives 125 / 10 = 12, and -25 gives -((25 + 9) / 10) = -3,
// since plain integer division would round -2.5 up to -2. A price that is no object, lacks
// "points" or does not read as an integer gives no value, which callers must tell apart from a
// cost of 0.
std::optional<qint64> pointsNeeded(const Plan& plan) {
  if (!plan.price || !plan.price->is_object()) return std::nullopt;
  const Json& points = memberOf(*plan.price, "points");
  if (points.is_null()) return std::nullopt;
  bool ok = false;
  const qint64 tenths = textForm(points).toLongLong(&ok);
  if (!ok) return std::nullopt;
  // Rounded down (toward minus infinity) as the server counts whole points.
  return tenths >= 0 ? tenths / 10 : -((-tenths + 9) / 10);
}

QString pointsPlanLabel(const Plan& plan) {
  const std::optional<qint64> points = pointsNeeded(plan);
  const QString pointsLabel = points ? pointsText(*points) : QString();
  QString device;
  // A link below 1 leaves the device text empty; 1 takes the singular key, and 3 takes the plural
  // key with "count" 3.
  if (plan.link >= 1)
    device = translated(
        plan.link == 1 ? QStringLiteral("plan_device") : QStringLiteral("plan_device_plural"),
        {{QStringLiteral("count"), QString::number(plan.link)}});
  return translated(QStringLiteral("plan_select_option"),
                    {{QStringLiteral("name"), localizedValue(plan.name)},
                     {QStringLiteral("device"), device},
                     {QStringLiteral("count"), QString::number(plan.link)},
                     {QStringLiteral("points"), pointsLabel}});
}

bool withdrawalFeatureEnabled() {
  const std::optional<QString> raw =
      service<RemoteConfig>().value(QStringLiteral("agent_feature_status"));
  // Withdrawals are on unless the configuration turns them off: a missing value and an object
  // without "withdraw" both allow them, while {"withdraw": false} does not. A decoded value that
  // is no object is itself the switch.
  if (!raw) return true;
  const Json decoded = decodeJsonText(Json(toStd(*raw)));
  if (decoded.is_object()) {
    const Json& withdraw = memberOf(decoded, "withdraw");
    return withdraw.is_null() ? true : isTruthy(withdraw);
  }
  return isTruthy(decoded);
}

SharePageState::SharePageState(QObject* parent) : ScreenState(parent) {}

// dispose is called from this destructor because the clean-up registered in init reads
// highlightTimer_, which is gone once the body has ended.
SharePageState::~SharePageState() { dispose(); }

// Only stores the section. init reads it once, so a value set later does not scroll the page;
// scrollToSection does that.
void SharePageState::setScrollTo(const QString& section) {
  scrollTo_ = section;
  Q_EMIT changed();
}

void SharePageState::setView(QObject* view) {
  view_ = view;
  Q_EMIT changed();
}

// withdrawalEnabled_ is read once and first, because scrollToSection consults it and the property
// is declared CONSTANT. The connections are made before the first dependenciesChanged, so a change
// that its loads bring about is not missed.
void SharePageState::init() {
  withdrawalEnabled_ = withdrawalFeatureEnabled();
  AppUserModel& users = appUserModel();
  auto u = connect(&users, &UserModel::changed, this, &SharePageState::dependenciesChanged);
  auto s = connect(&storeModel(), &StoreModel::changed, this, &SharePageState::changed);
  auto l = connect(&locale(), &LocaleModel::changed, this, &SharePageState::changed);
  onDispose([u, s, l] {
    QObject::disconnect(u);
    QObject::disconnect(s);
    QObject::disconnect(l);
  });
  onDisposeTicker([this] {
    if (highlightTimer_) highlightTimer_->deleteLater();
  });
  dependenciesChanged();
  // The view lays the page out first; then the route's section comes into view.
  if (!scrollTo_.isEmpty()) {
    // The queued call runs only after control has returned to the event loop, when the page may
    // already be gone; hence the guard and the copied section.
    QPointer<SharePageState> self(this);
    const QString section = scrollTo_;
    QMetaObject::invokeMethod(
        this,
        [self, section] {
          if (self && self->isMounted()) self->scrollToSection(section);
        },
        Qt::QueuedConnection);
  }
}

// Takes over the user's sign-in state, uid and balance, then starts the loads if a change of user
// still waits for them. It runs on each change of the user model, including those its own loads
// cause, so it must stay cheap and must not restart loads for an unchanged uid.
void SharePageState::dependenciesChanged() {
  AppUserModel& users = appUserModel();
  signedIn_ = users.isSignedIn();
  const UserRecord* record = users.currentUser();
  // Copied before uid_ is overwritten below; both tests for a change of user compare against it.
  // uid_ starts as "0", meaning not read yet, so the first call counts as a change even when
  // nobody is signed in.
  const std::optional<QString> previous = uid_;
  const std::optional<QString> uid = signedIn_ && record ? record->uid : std::optional<QString>();
  pointsBalance_ = record ? record->point : 0;
  // Once set, the flag stays until a round of loads really starts. If the lists are not due now, a
  // later call tries again although the uid no longer differs.
  reloadPending_ = reloadPending_ || previous != uid;
  // The first reading, with previous still "0", is excluded because there is no earlier user's
  // data to discard. Signing out is excluded too, as uid is then empty; signing in again goes from
  // no uid to a uid and does enter here.
  if (previous != QStringLiteral("0") && previous != uid && uid) {
    // Another user: nothing of the previous one's lists is used again.
    listMaxAge_ = Milliseconds(0);
    agentRulesChosen_ = false;
    rulesTabIndex_ = 0;
  }
  uid_ = uid;

  if (reloadPending_) {
    auto api = backendApi();
    FreshnessOptions plans;
    plans.useServerStamp = false;
    // Must equal the kind that loadPointPlans passes to the store.
    plans.keySuffix = QStringLiteral("point");
    FreshnessOptions agent;
    agent.useServerStamp = false;
    // Signed out, only the plans have to be due; signed in, the agent status must be due as well.
    // The withdrawal options have no check of their own and load along with the agent status.
    const bool due = api->needsRefresh(QStringLiteral("plans"), plans) &&
                     (!signedIn_ || api->needsRefresh(QStringLiteral("agent_status"), agent));
    if (due) {
      if (signedIn_) {
        runGuarded(loadAgentStatusThenChooseRules(listMaxAge_));
        runGuarded(loadOptionsThenRepair(listMaxAge_));
      }
      runGuarded(loadPointPlans(record ? record->token : QString(), listMaxAge_));
      // Cleared only here, after the loads were started. The age limit returns to 60 s right
      // after, so the 0 set for a new user applies to this one round; each load received its own
      // copy as an argument.
      reloadPending_ = false;
      listMaxAge_ = kListMaxAge;
    }
  }
  // The tour service is optional, and the request is repeated on each dependency check.
  if (auto tours = ServiceLocator::instance().find<FeatureTourService>())
    tours->requestTour(QStringLiteral("share"));
  Q_EMIT changed();
}

// Preselects the agent rules tab for an active agent, at most once per user. agentRulesChosen_ is
// set even when the tab stays as it is, so a later reload does not override a tab the user has
// picked; dependenciesChanged clears it for another user.
QCoro::Task<> SharePageState::loadAgentStatusThenChooseRules(Milliseconds maxAge) {
  QPointer<SharePageState> self(this);
  QPointer<AppUserModel> users(&appUserModel());
  co_await users->loadAgentStatus(maxAge);
  if (!self || !self->isMounted() || self->agentRulesChosen_) co_return;
  self->agentRulesChosen_ = true;
  if (self->isActiveAgent() && !optionalText(QStringLiteral("rule_agent_body")).isEmpty()) {
    self->rulesTabIndex_ = 1;
    Q_EMIT self->changed();
  }
}

// Keeps the selected withdrawal option if its id is still in the reloaded list, else falls back to
// the first one. With "b" selected and a new list of "a" and "c", the selection becomes "a"; with
// an empty list it becomes none.
QCoro::Task<> SharePageState::loadOptionsThenRepair(Milliseconds maxAge) {
  QPointer<SharePageState> self(this);
  QPointer<AppUserModel> users(&appUserModel());
  co_await users->loadWithdrawalOptions(maxAge);
  if (!self || !self->isMounted() || !users) co_return;
  const QList<WithdrawalOption>& list = users->withdrawalOptions();
  const bool kept = self->selectedOption_ &&
                    std::any_of(list.begin(), list.end(), [&](const WithdrawalOption& o) {
                      return o.id == *self->selectedOption_;
                    });
  if (!kept) {
    self->selectedOption_ = list.isEmpty() ? std::nullopt : std::optional<QString>(list.first().id);
    Q_EMIT self->changed();
  }
}

std::optional<QString> SharePageState::shownUid() const {
  return uid_ == QStringLiteral("0") ? std::nullopt : uid_;
}

QString SharePageState::referralLinkText() const { return referralLink(shownUid()); }

QString SharePageState::qrSource() const {
  const QString link = referralLinkText();
  return link.isEmpty() ? QString() : qrImageSource(link, kQrSize);
}

void SharePageState::setPointsTabIndex(int index) {
  if (index == pointsTabIndex_) return;
  pointsTabIndex_ = index;
  Q_EMIT changed();
}

void SharePageState::setRulesTabIndex(int index) {
  if (index == rulesTabIndex_) return;
  rulesTabIndex_ = index;
  Q_EMIT changed();
}

// The first read after the plans have arrived selects the first one, which is why selectedPlan_ is
// mutable. It emits nothing, being called from property getters. The selection is a copy of the
// plan, not an index, so it survives a reload of the list.
const std::optional<Plan>& SharePageState::selectedPlan() const {
  const QList<Plan>& list = storeModel().pointPlans();
  if (!selectedPlan_ && !list.isEmpty()) selectedPlan_ = list.first();
  return selectedPlan_;
}

QVariantList SharePageState::plans() const {
  QVariantList out;
  const std::optional<Plan>& chosen = selectedPlan();
  for (const Plan& plan : storeModel().pointPlans())
    out << QVariantMap{{QStringLiteral("label"), pointsPlanLabel(plan)},
                       {QStringLiteral("selected"), chosen && *chosen == plan}};
  return out;
}

// Looks the copy up by equality, so a selected plan that is no longer in the list in the same form
// gives -1.
int SharePageState::selectedPlanIndex() const {
  const std::optional<Plan>& chosen = selectedPlan();
  if (!chosen) return -1;
  const QList<Plan>& list = storeModel().pointPlans();
  const auto it = std::find(list.begin(), list.end(), *chosen);
  return it == list.end() ? -1 : int(it - list.begin());
}

void SharePageState::selectPlan(int index) {
  const QList<Plan>& list = storeModel().pointPlans();
  if (index < 0 || index >= list.size()) return;
  selectedPlan_ = list.at(index);
  Q_EMIT changed();
}

QVariantList SharePageState::options() const {
  QVariantList out;
  for (const WithdrawalOption& o : appUserModel().withdrawalOptions())
    out << QVariantMap{{QStringLiteral("label"), optionLabel(o)},
                       {QStringLiteral("selected"), selectedOption_ == o.id}};
  return out;
}

// The selection is kept as an id and searched for on each call, so a reordered list still yields
// the right index. Without a selection no id matches and the result is -1.
int SharePageState::selectedOptionIndex() const {
  const QList<WithdrawalOption>& list = appUserModel().withdrawalOptions();
  for (int i = 0; i < list.size(); ++i)
    if (selectedOption_ == list.at(i).id) return i;
  return -1;
}

void SharePageState::selectOption(int index) {
  const QList<WithdrawalOption>& list = appUserModel().withdrawalOptions();
  if (index < 0 || index >= list.size()) return;
  selectedOption_ = list.at(index).id;
  Q_EMIT changed();
}

QString SharePageState::walletText() const {
  const std::optional<AgentStatus>& agent = appUserModel().agentStatus();
  if (!agent || agent->walletAddress.isEmpty()) return translated(QStringLiteral("not_applicable"));
  return agent->walletAddress;
}

// The agent body decides whether tabs are shown at all, and an empty normal body switches to the
// built-in texts. The built-in list is filled in either case, with the footnote last and only if
// it has text, so the positions of the first five entries are fixed.
QVariantMap SharePageState::rules() const {
  const QString normalBody = optionalText(QStringLiteral("rule_normal_body"));
  const QString agentBody = optionalText(QStringLiteral("rule_agent_body"));
  QVariantMap r;
  r.insert(QStringLiteral("tabs"), !agentBody.isEmpty());
  r.insert(QStringLiteral("agent"),
           rulesBlock(optionalText(QStringLiteral("rule_agent_header")), agentBody));
  r.insert(QStringLiteral("normal"),
           rulesBlock(optionalText(QStringLiteral("rule_normal_header")), normalBody));
  r.insert(QStringLiteral("builtIn"), normalBody.isEmpty());
  QStringList builtIn{translated(QStringLiteral("referral_header")),
                      translated(QStringLiteral("share_method_header")),
                      translated(QStringLiteral("share_method_body")),
                      translated(QStringLiteral("point_reward_header")),
                      translated(QStringLiteral("point_reward_body"))};
  // Read without a default: a missing key shows the key itself.
  const QString footnote = translated(QStringLiteral("point_reward_footnote"));
  if (!footnote.isEmpty()) builtIn << footnote;
  r.insert(QStringLiteral("builtInTexts"), builtIn);
  return r;
}

bool SharePageState::isActiveAgent() const { return isActive(appUserModel().agentStatus()); }

QString SharePageState::agentState() const {
  const std::optional<AgentStatus>& agent = appUserModel().agentStatus();
  if (isActive(agent)) return QStringLiteral("active");
  if (isInReview(agent)) return QStringLiteral("in_review");
  return QStringLiteral("inactive");
}

// Sets the points tab before emitting scrollRequested, so the view already shows the right tab
// when it handles the signal. "withdraw" with withdrawals disabled leaves the tab alone but still
// scrolls, and an unknown name does nothing.
void SharePageState::scrollToSection(const QString& section) {
  if (section == QLatin1String("withdraw") && withdrawalEnabled_)
    setPointsTabIndex(1);
  else if (section == QLatin1String("redeem"))
    setPointsTabIndex(0);
  static const QStringList known{QStringLiteral("referral"), QStringLiteral("redeem"),
                                 QStringLiteral("withdraw"), QStringLiteral("rules"),
                                 QStringLiteral("agent")};
  if (!known.contains(section)) return;
  Q_EMIT scrollRequested(section);
}

// Only "agent" has a highlight.
void SharePageState::sectionShown(const QString& section) {
  if (section != QLatin1String("agent") || !isMounted()) return;
  agentHighlighted_ = true;
  Q_EMIT changed();
  // One timer is created on first use and kept. A second call within the 1.2 s starts it again, so
  // the tint lasts 1.2 s from the latest scroll.
  if (!highlightTimer_) {
    highlightTimer_ = clock().createTimer(this);
    highlightTimer_->setSingleShot(true);
    connect(highlightTimer_, &ClockTimer::timeout, this, [this] {
      if (!isMounted()) return;
      agentHighlighted_ = false;
      Q_EMIT changed();
    });
  }
  highlightTimer_->start(kHighlight);
}

// Handed to the agent page so that it can send the user back to a section. The route may outlive
// this page, hence the weak pointer; a call without arguments yields an empty section name, which
// scrollToSection ignores.
QVariant SharePageState::backCallback() {
  QPointer<SharePageState> self(this);
  RouteCallback back;
  back.call = [self](const QVariantList& args) {
    if (self && self->isMounted()) self->scrollToSection(args.value(0).toString());
    return QVariant();
  };
  return QVariant::fromValue(back);
}

void SharePageState::openAgentPage() {
  NavigateOptions nav;
  nav.extra = QVariantMap{{QStringLiteral("onBack"), backCallback()}};
  navigate(QStringLiteral("agentPage"), view_ ? view_.data() : this, nav);
}

void SharePageState::sharePoster() {
  NavigateOptions nav;
  QVariantMap extra{{QStringLiteral("referral_link"), referralLinkText()}};
  const std::optional<QString> uid = shownUid();
  // Without a uid the key is still present, holding an invalid QVariant.
  extra.insert(QStringLiteral("uid"), uid ? QVariant(*uid) : QVariant());
  nav.extra = extra;
  navigate(QStringLiteral("sharePoster"), view_ ? view_.data() : this, nav);
}

void SharePageState::openHistory() {
  navigate(QStringLiteral("shareHistory"), view_ ? view_.data() : this);
}

void SharePageState::agentAction() {
  if (!signedIn_) {
    runGuarded(showAccountRequired(view_, false));
    return;
  }
  // Only "inactive" leads to an application; a user in review goes to the agent page, just like an
  // active agent.
  if (agentState() == QLatin1String("inactive"))
    startAgentApply();
  else
    openAgentPage();
}

// --- Actions ----------------------------------------------------------------------------------

void SharePageState::confirmRedeem(const QString& kind) {
  const std::optional<Plan>& plan = selectedPlan();
  const qint64 needed = plan ? pointsNeeded(*plan).value_or(0) : 0;
  // The text for the kind comes first, then the general one: kind "plan" tries
  // "redeem_plan_confirmation_title" before "redeem_confirmation_title".
  const QStringList titles{QStringLiteral("redeem_") + kind + QStringLiteral("_confirmation_title"),
                           QStringLiteral("redeem_confirmation_title")};
  const QString message =
      translatedFirst({QStringLiteral("redeem_") + kind + QStringLiteral("_confirmation_msg"),
                       QStringLiteral("redeem_confirmation_msg")},
                      {{QStringLiteral("points"), QString::number(needed)},
                       {QStringLiteral("plan"), plan ? localizedValue(plan->name) : QString()},
                       {QStringLiteral("devices"), QString::number(plan ? plan->link : 0)}},
                      QString());
  std::optional<QString> refusal;
  // A local check that saves a request: a balance of 49 against a cost of 50 is refused here, a
  // balance of exactly 50 passes. The string is a reason code that showPointsRefusal compares, not
  // a text for display.
  if (pointsBalance_ < needed) refusal = QStringLiteral("not enough score");
  // pid and name are copied out now, so the action redeems the plan named in the message even if
  // the selection changes while the dialog is open.
  const QString pid = plan ? plan->pid.value_or(QString()) : QString();
  const Json name = plan ? plan->name : Json();
  QPointer<SharePageState> self(this);
  runGuarded(confirmPointsAction(
      QStringLiteral("redeem_point"), message, titles, refusal,
      [self, pid, kind, name] {
        if (self) runGuarded(self->runRedeem(pid, kind, name));
      },
      true));
}

// Refusals are tried in a fixed order: agent status, points, wallet address. The status test must
// come first, since it also ensures that agent holds a value before the wallet address is read
// from it.
void SharePageState::confirmWithdrawal() {
  const std::optional<AgentStatus>& agent = appUserModel().agentStatus();
  const QList<WithdrawalOption>& list = appUserModel().withdrawalOptions();
  const auto option = std::find_if(
      list.begin(), list.end(), [&](const WithdrawalOption& o) { return selectedOption_ == o.id; });
  std::optional<QString> refusal;
  if (!isActive(agent))
    refusal = QStringLiteral("not active agent");
  else if (option != list.end() && pointsBalance_ < option->points)
    refusal = QStringLiteral("not enough score");
  else if (agent->walletAddress.trimmed().isEmpty())
    refusal = QStringLiteral("invalid withdrawal info");
  // Copied before the dialog opens, because the iterator into the model's list may not survive a
  // reload.
  const QString id = option != list.end() ? option->id : QString();
  QPointer<SharePageState> self(this);
  runGuarded(confirmPointsAction(
      QStringLiteral("withdraw"), optionalText(QStringLiteral("withdraw_confirmation_msg")),
      {QStringLiteral("withdraw_confirmation_title")}, refusal,
      [self, id] {
        if (self) runGuarded(self->runWithdrawal(id));
      },
      false));
}

// Parameters are taken by value because the coroutine outlives the caller's temporaries. Being
// signed out takes precedence over any refusal, and a refusal over the confirmation, so run is
// reached only by a signed-in user who passed the pre-check.
QCoro::Task<> SharePageState::confirmPointsAction(QString adRegion, QString message,
                                                  QStringList titleKeys,
                                                  std::optional<QString> refusal,
                                                  std::function<void()> run, bool redeem) {
  QPointer<SharePageState> self(this);
  offerPopupAd(adRegion);
  if (!signedIn_) {
    co_await showAccountRequired(view_, false);
    co_return;
  }
  if (refusal) {
    co_await showPointsRefusal(*refusal, redeem);
    co_return;
  }
  ConfirmListOptions options;
  options.title = translatedFirst(titleKeys);
  ConfirmTextItem item;
  item.text = message;
  item.centred = true;
  options.items = {item};
  options.showCancel = true;
  const QVariant answer = co_await showConfirmList(std::move(options));
  if (!self || !self->isMounted()) co_return;
  // Only a boolean true counts as consent; a dialog that closes with another kind of answer runs
  // nothing.
  if (answer.typeId() == QMetaType::Bool && answer.toBool()) run();
}

// Turns a reason code into a dialog, where possible with a button leading to the remedy: the agent
// card, the agent page or the rules. A reason not listed here is shown as it is under the
// withdrawal title. The actions hold a weak pointer because they run after the dialog has closed.
QCoro::Task<> SharePageState::showPointsRefusal(QString reason, bool redeem) {
  QPointer<SharePageState> self(this);
  Refusal r;
  r.titleKey = QStringLiteral("withdraw_failed");
  r.message = reason;
  if (reason == QLatin1String("not active agent")) {
    r.message = translated(QStringLiteral("not_active_agent_msg"));
    r.actionLabel = translated(QStringLiteral("become_agent_btn"));
    r.action = [self] {
      if (self) self->scrollToSection(QStringLiteral("agent"));
    };
  } else if (reason == QLatin1String("not enough score")) {
    r = actionRefusal(reason, r.titleKey,
                      redeem ? QStringLiteral("redeem_point_insufficient_msg")
                             : QStringLiteral("withdraw_point_insufficient_msg"));
  } else if (reason == QLatin1String("invalid withdrawal info")) {
    r.message = translated(QStringLiteral("invalid_withdrawal_info_msg"));
    r.actionLabel = translated(QStringLiteral("agent_page_btn"));
    r.action = [self] {
      if (self) self->openAgentPage();
    };
  } else if (reason == QLatin1String("not qualified")) {
    r.message = translated(QStringLiteral("not_qualified_msg"));
    r.actionLabel = translated(QStringLiteral("view_rules_btn"));
    r.action = [self] {
      if (!self) return;
      // The agent tab is chosen only if it has a text, and before the scroll, so the rules come
      // into view on the right tab.
      if (!optionalText(QStringLiteral("rule_agent_body")).isEmpty()) self->setRulesTabIndex(1);
      self->scrollToSection(QStringLiteral("rules"));
    };
  }
  co_await showRefusal(std::move(r));
}

// Starts from the raw reason as message; only "not enough score" swaps title and message and turns
// the error into a warning.
SharePageState::Refusal SharePageState::actionRefusal(const QString& reason, QString titleKey,
                                                      const QString& insufficientKey) {
  Refusal r;
  r.titleKey = std::move(titleKey);
  r.message = reason;
  if (reason == QLatin1String("not enough score")) {
    r.warning = true;
    r.titleKey = QStringLiteral("point_insufficient_title");
    r.message = translatedFirst({insufficientKey, QStringLiteral("point_insufficient_msg")});
  }
  return r;
}

QCoro::Task<> SharePageState::showRefusal(Refusal refusal) {
  QPointer<SharePageState> self(this);
  AppDialogOptions o;
  o.topWidget = refusal.warning ? kNoticeIconUrl : kErrorImageUrl;
  o.title = translated(refusal.titleKey);
  o.titleColour = QColor::fromRgba(refusal.warning ? kNoticeYellow : kErrorRed);
  o.message = refusal.message;
  // The button label is set only together with an action, so a refusal without one keeps the
  // dialog's own label.
  if (refusal.action) o.dismissLabel = refusal.actionLabel;
  const QVariant answer = co_await showAppDialog(std::move(o));
  if (!self || !self->isMounted()) co_return;
  if (refusal.action && answer.typeId() == QMetaType::Bool && answer.toBool()) refusal.action();
}

// Each true result needs exactly one endAction, or busy_ stays set and later actions return at
// once. The run methods call it straight after the request, before opening a dialog of their own,
// so the loading dialog does not stay up along with the result.
bool SharePageState::beginAction() {
  if (busy_) return false;
  busy_ = true;
  // The handle outlives the page: its view closes itself through it.
  auto* loading = new LoadingDialog(&service<AppRouter>());
  loading_ = loading;
  loading->open();
  Q_EMIT changed();
  return true;
}

void SharePageState::endAction() {
  // The dialog may already have been destroyed; loading_ is then null, the cast gives null and
  // only the busy state is reset.
  if (auto* loading = qobject_cast<LoadingDialog*>(loading_.data())) loading->close();
  busy_ = false;
  Q_EMIT changed();
}

// Redeems, then reports: a rejected outcome ends silently, a failed one shows a refusal, and
// success shows a dialog that can lead on to the gift-code page. Only the check of self follows
// the request before endAction, as busy_ must be released even on a page that is no longer
// mounted.
QCoro::Task<> SharePageState::runRedeem(QString pid, QString kind, Json planName) {
  if (!beginAction()) co_return;
  QPointer<SharePageState> self(this);
  QPointer<AppUserModel> users(&appUserModel());
  const RewardOutcome out = co_await users->redeemPoints(pid, kind);
  if (!self) co_return;
  self->endAction();
  if (out.outcome == RewardOutcome::Outcome::rejected) co_return;
  if (out.outcome == RewardOutcome::Outcome::failed) {
    co_await self->showRefusal(actionRefusal(failureText(out.error),
                                             QStringLiteral("redeem_failed"),
                                             QStringLiteral("redeem_point_insufficient_msg")));
    co_return;
  }
  // The redemption itself succeeded, so a failed refresh gives only a notice and the success
  // dialog still follows.
  if (out.refreshError) showRefreshNotice(out.refreshError);
  std::optional<StoreCredit> card;
  const Json& cardMap = memberOf(out.data, "card");
  if (cardMap.is_object()) {
    // The plan name goes in first, so a "plan_name" sent with the card overrides it.
    Json merged = Json{{"plan_name", planName}};
    for (auto it = cardMap.begin(); it != cardMap.end(); ++it) merged[it.key()] = it.value();
    card = StoreCredit::fromJson(merged);
  }
  const Json& cardNo = memberOf(out.data, "cardno");
  // An explicit "cardno" wins over the number inside the card; with neither, the code is empty and
  // the dialog offers no way to the gift-code page.
  const QString code = !cardNo.is_null() ? textForm(cardNo) : (card ? card->number : QString());
  const QString actionLabel =
      translatedFirst({QStringLiteral("redeem_") + kind + QStringLiteral("_success_action_btn"),
                       QStringLiteral("redeem_success_action_btn")},
                      {}, QString());
  AppDialogOptions o = successDialog(
      translatedFirst({QStringLiteral("redeem_") + kind + QStringLiteral("_success"),
                       QStringLiteral("redeem_success")}),
      translatedFirst({QStringLiteral("redeem_") + kind + QStringLiteral("_success_msg"),
                       QStringLiteral("redeem_success_msg")},
                      {{QStringLiteral("code"), code}}, QString()));
  // The button needs both a code to open and a label for this kind; the label lookup defaults to
  // empty so that a kind can do without it.
  if (!code.isEmpty() && !actionLabel.isEmpty()) o.dismissLabel = actionLabel;
  const QVariant answer = co_await showAppDialog(std::move(o));
  if (!self || !self->isMounted()) co_return;
  if (!code.isEmpty() && answer.typeId() == QMetaType::Bool && answer.toBool()) {
    NavigateOptions nav;
    QVariantMap extra{{QStringLiteral("card_no"), code}};
    // The card is passed along only if the reply contained one; "card_no" is there in either case.
    if (card) extra.insert(QStringLiteral("card"), QVariant::fromValue(*card));
    nav.extra = extra;
    navigate(QStringLiteral("giftCode"), self->view_ ? self->view_.data() : self.data(), nav);
  }
}

QCoro::Task<> SharePageState::runWithdrawal(QString optionId) {
  if (!beginAction()) co_return;
  QPointer<SharePageState> self(this);
  QPointer<AppUserModel> users(&appUserModel());
  const RewardOutcome out = co_await users->withdrawUsdt(optionId);
  if (!self) co_return;
  self->endAction();
  if (out.outcome == RewardOutcome::Outcome::rejected) co_return;
  if (out.outcome == RewardOutcome::Outcome::failed) {
    // Uses the same mapping as the pre-checks, so a reason reported by the server gets the same
    // text and remedy button. The redeem flag keeps its default, which selects the withdrawal
    // wording.
    co_await self->showPointsRefusal(failureText(out.error));
    co_return;
  }
  // The withdrawal stands: a failed refresh after it is only a passing notice.
  if (out.refreshError) showRefreshNotice(out.refreshError);
  AppDialogOptions success = successDialog(translated(QStringLiteral("withdraw_success_title")),
                                           translated(QStringLiteral("withdraw_success_msg")));
  co_await showAppDialog(std::move(success));
}

void SharePageState::startAgentApply() { runGuarded(runAgentApply()); }

// Has no confirmation and no local pre-check, so reasons such as too few points come from the
// request itself.
QCoro::Task<> SharePageState::runAgentApply() {
  if (!beginAction()) co_return;
  QPointer<SharePageState> self(this);
  QPointer<AppUserModel> users(&appUserModel());
  const RewardOutcome out = co_await users->applyForAgent();
  if (!self) co_return;
  self->endAction();
  if (out.outcome == RewardOutcome::Outcome::rejected) co_return;
  if (out.outcome == RewardOutcome::Outcome::failed) {
    const QString reason = failureText(out.error);
    Refusal r = actionRefusal(reason, QStringLiteral("agent_apply_failed_title"),
                              QStringLiteral("agent_point_insufficient_msg"));
    // Only the message is replaced; unlike in showPointsRefusal, no button to the agent page is
    // added.
    if (reason == QLatin1String("invalid withdrawal info"))
      r.message = translated(QStringLiteral("invalid_withdrawal_info_msg"));
    co_await self->showRefusal(std::move(r));
    co_return;
  }
  // The snack bar belongs to the application and is shown even if the user has left the page;
  // opening the agent page is left to a page still mounted.
  service<SnackBar>().show(translated(QStringLiteral("agent_apply_success")), Milliseconds(4000));
  if (self->isMounted()) self->openAgentPage();
}

}  // namespace app
