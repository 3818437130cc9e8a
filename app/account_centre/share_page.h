#pragma once
// The state of the share page (route "share"), the user's rewards centre: the referral card
// (QR code of the invite link, the share code), the points card (balance; redeeming a points
// plan for the user or as a gift card; a USDT withdrawal where enabled), the rules, the points
// history button and the agent card. Its actions confirm, check what can be checked locally,
// run one at a time behind a loading dialog and show their outcome with what leads on.

#include "app/core/clock.h"
#include "app/core/models/plan.h"
#include "app/shell/lifecycle.h"
#include "app/shell/state_providers.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class ClockTimer;

// The label of a points plan in the plan selector ("plan_select_option").
QString pointsPlanLabel(const Plan& plan);
// The whole points a points plan costs: its price's "points" (tenths) / 10, rounded down; none
// when that is no whole number.
std::optional<qint64> pointsNeeded(const Plan& plan);
// "agent_feature_status" allows withdrawals: a missing key, a JSON object without "withdraw",
// or a value that isTruthy.
bool withdrawalFeatureEnabled();

class SharePageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // Route argument: the section to bring into view ("referral", "redeem", "withdraw", "rules",
  // "agent").
  Q_PROPERTY(QString scrollTo READ scrollTo WRITE setScrollTo NOTIFY changed)
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)

  Q_PROPERTY(bool withdrawalEnabled READ withdrawalEnabled CONSTANT)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString uid READ uidText NOTIFY changed)
  Q_PROPERTY(QString referralLink READ referralLinkText NOTIFY changed)
  // The referral link's QR image (at most 160 px); empty when it cannot be drawn.
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  Q_PROPERTY(int pointsBalance READ pointsBalance NOTIFY changed)
  Q_PROPERTY(int pointsTabIndex READ pointsTabIndex WRITE setPointsTabIndex NOTIFY changed)
  Q_PROPERTY(int rulesTabIndex READ rulesTabIndex WRITE setRulesTabIndex NOTIFY changed)
  // [{"label", "selected"}] of the points plans; the selected index (-1: none).
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
  Q_PROPERTY(int selectedPlanIndex READ selectedPlanIndex NOTIFY changed)
  Q_PROPERTY(bool planSelected READ planSelected NOTIFY changed)
  Q_PROPERTY(QVariantList options READ options NOTIFY changed)
  Q_PROPERTY(int selectedOptionIndex READ selectedOptionIndex NOTIFY changed)
  Q_PROPERTY(bool optionSelected READ optionSelected NOTIFY changed)
  Q_PROPERTY(QString walletText READ walletText NOTIFY changed)
  // {"tabs", "agentHeader", "agentBody", "agentHtml", "normalHeader", "normalBody",
  //  "normalHtml", "builtIn"}.
  Q_PROPERTY(QVariantMap rules READ rules NOTIFY changed)
  // "active", "in_review" or "inactive".
  Q_PROPERTY(QString agentState READ agentState NOTIFY changed)
  Q_PROPERTY(bool agentHighlighted READ agentHighlighted NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  explicit SharePageState(QObject* parent = nullptr);
  ~SharePageState() override;

  QString scrollTo() const { return scrollTo_; }
  void setScrollTo(const QString& section);
  QObject* view() const { return view_; }
  void setView(QObject* view);

  bool withdrawalEnabled() const { return withdrawalEnabled_; }
  bool signedIn() const { return signedIn_; }
  const std::optional<QString>& uid() const { return uid_; }
  // The share code; empty before the record was read and when nobody is signed in.
  QString uidText() const { return shownUid().value_or(QString()); }
  QString referralLinkText() const;
  QString qrSource() const;
  int pointsBalance() const { return int(pointsBalance_); }
  int pointsTabIndex() const { return pointsTabIndex_; }
  void setPointsTabIndex(int index);
  int rulesTabIndex() const { return rulesTabIndex_; }
  void setRulesTabIndex(int index);
  QVariantList plans() const;
  int selectedPlanIndex() const;
  bool planSelected() const { return selectedPlan().has_value(); }
  const std::optional<Plan>& selectedPlan() const;
  QVariantList options() const;
  int selectedOptionIndex() const;
  bool optionSelected() const { return selectedOption_.has_value(); }
  QString walletText() const;
  QVariantMap rules() const;
  QString agentState() const;
  bool agentHighlighted() const { return agentHighlighted_; }
  bool busy() const { return busy_; }
  Milliseconds listMaxAge() const { return listMaxAge_; }
  bool reloadPending() const { return reloadPending_; }

  Q_INVOKABLE void selectPlan(int index);
  Q_INVOKABLE void selectOption(int index);
  // Switches the points tabs where the section asks for it and asks the view to bring the
  // section's card into view; the view reports the end of the scroll with sectionShown.
  Q_INVOKABLE void scrollToSection(const QString& section);
  // The scroll to a section has ended: "agent" tints the agent card for 1.2 s.
  Q_INVOKABLE void sectionShown(const QString& section);

  // The buttons.
  Q_INVOKABLE void sharePoster();
  Q_INVOKABLE void openHistory();
  // The agent card's button: the agent page, or the application for an inactive user.
  Q_INVOKABLE void agentAction();
  // "redeem_pass" (kind "plan") and "send_to_friend" (kind "store_credit").
  Q_INVOKABLE void confirmRedeem(const QString& kind);
  Q_INVOKABLE void confirmWithdrawal();
  Q_INVOKABLE void startAgentApply();

  // The dependency check (after init and whenever the user state changes).
  void dependenciesChanged();
  // The refusal dialog of a withdrawal and of the pre-checks; `redeem` for the redeem's own
  // texts of "not enough score".
  QCoro::Task<> showPointsRefusal(QString reason, bool redeem = false);

 Q_SIGNALS:
  void changed();
  // The view brings the section's card into view (400 ms, ease-in-out) and then calls
  // sectionShown; "animatePointsTab"/"animateRulesTab" follow the indexes.
  void scrollRequested(const QString& section);

 protected:
  void init() override;

 private:
  struct Refusal {
    bool warning = false;
    QString titleKey;
    QString message;
    QString actionLabel;
    std::function<void()> action;
  };
  // A failed action's refusal under its title; "not enough score" is the warning with the
  // action's own text (`insufficientKey`, else "point_insufficient_msg").
  static Refusal actionRefusal(const QString& reason, QString titleKey,
                               const QString& insufficientKey);
  QCoro::Task<> showRefusal(Refusal refusal);
  QCoro::Task<> confirmPointsAction(QString adRegion, QString message, QStringList titleKeys,
                                    std::optional<QString> refusal, std::function<void()> run,
                                    bool redeem);
  // The busy guard: false while an action runs; otherwise busy and a loading dialog.
  bool beginAction();
  void endAction();
  QCoro::Task<> runRedeem(QString pid, QString kind, Json planName);
  QCoro::Task<> runWithdrawal(QString optionId);
  QCoro::Task<> runAgentApply();
  QCoro::Task<> loadAgentStatusThenChooseRules(Milliseconds maxAge);
  QCoro::Task<> loadOptionsThenRepair(Milliseconds maxAge);
  void openAgentPage();
  QVariant backCallback();
  bool isActiveAgent() const;
  // The uid, none while it is the "never read" mark.
  std::optional<QString> shownUid() const;

  QString scrollTo_;
  QPointer<QObject> view_;
  bool withdrawalEnabled_ = true;
  bool agentRulesChosen_ = false;
  bool agentHighlighted_ = false;
  int pointsTabIndex_ = 0;
  int rulesTabIndex_ = 0;
  std::optional<QString> selectedOption_;  // the id
  bool reloadPending_ = false;
  bool busy_ = false;
  bool signedIn_ = false;
  qint64 pointsBalance_ = 0;
  mutable std::optional<Plan> selectedPlan_;
  Milliseconds listMaxAge_{60000};
  std::optional<QString> uid_ = QStringLiteral("0");
  QPointer<QObject> loading_;
  QPointer<ClockTimer> highlightTimer_;
};

}  // namespace app
