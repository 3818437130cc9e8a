#pragma once
// The routing-mode page (route "routingMode"): the modes of the routing-mode table as a single
// choice, the switch between the tunnel-device and the system-proxy methods when both exist,
// and, in a split mode the remote configuration lets the user configure, the routing-rules
// section with its split-rules editor. Every choice takes effect at once (preferences, the
// mode applied with a restart of a running tunnel, three analytics events); a one-time tip
// explains routing modes.

#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class ClockTimer;
class TunnelConnectionService;

// One mode of the table that the page offers.
struct RoutingModeChoice {
  QString key;
  Json entry;
  bool isProxy() const { return entry.value("method", Json()) == Json("proxy"); }
};

class RoutingModePageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // The rows shown: [{"key", "title", "desc"}].
  Q_PROPERTY(QVariantList modes READ modes NOTIFY changed)
  Q_PROPERTY(QString currentMode READ currentMode NOTIFY changed)
  Q_PROPERTY(bool hasBoth READ hasBoth NOTIFY changed)
  Q_PROPERTY(bool usesProxy READ usesProxy NOTIFY changed)
  Q_PROPERTY(bool methodSectionOpen READ methodSectionOpen NOTIFY changed)
  Q_PROPERTY(bool modeListExpanded READ modeListExpanded NOTIFY changed)
  Q_PROPERTY(bool readMoreAvailable READ readMoreAvailable NOTIFY changed)
  Q_PROPERTY(bool rulesShown READ rulesShown NOTIFY changed)
  Q_PROPERTY(bool notShowAgain READ notShowAgain NOTIFY changed)
 public:
  explicit RoutingModePageState(QObject* parent = nullptr);
  ~RoutingModePageState() override;

  // The entries of the table whose "available" is not false, in table order.
  std::vector<RoutingModeChoice> availableModes() const;
  QVariantList modes() const;
  QString currentMode() const;
  bool hasBoth() const;
  bool usesProxy() const;
  // Open while the proxy method is in use, else as the header left it.
  bool methodSectionOpen() const;
  bool modeListExpanded() const { return modeListExpanded_; }
  bool readMoreAvailable() const { return readMoreAvailable_.value_or(false); }
  // The routing-rules section: "split_mode_configurable" and a split mode.
  bool rulesShown() const;
  bool notShowAgain() const { return notShowAgain_; }

  // A row tapped: nothing for the current mode; otherwise the table entry's method and
  // filter, the events, the mode applied (restarting a running tunnel) and the tip.
  Q_INVOKABLE void chooseMode(const QString& key);
  // The method switch: the mode of the wanted method with the same filter (else its global
  // mode).
  Q_INVOKABLE void selectMethod(bool proxy);
  // The method section's header (only while the tunnel-device method is in use).
  Q_INVOKABLE void toggleMethodSection();
  // The routing-rules header: shows or hides the mode list and the method section.
  Q_INVOKABLE void toggleModeList();
  Q_INVOKABLE void openReadMore();
  // The tip's do-not-show-again box.
  Q_INVOKABLE void setNotShowAgain(bool value);

  // "global_mode_change" and "proxy_mode_change" when they changed, then "routing_mode_change".
  void logModeChange(bool wasGlobal, bool wasProxy);
  // The running mode application of the last choice (tests wait for it).
  bool applying() const { return applying_; }

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> showTip();
  QCoro::Task<> checkReadMore();
  std::shared_ptr<TunnelConnectionService> connection() const;

  bool notShowAgain_ = false;
  bool modeListExpanded_ = true;
  bool methodSectionOpen_ = false;
  std::optional<bool> readMoreAvailable_;
  bool tipOpen_ = false;
  bool applying_ = false;
};

// The routing-rules section below the mode list: a header naming the mode in force, which
// folds the page's mode list, and for the domain filters the split-rules editor.
class RoutingRulesPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString modeKey READ modeKey WRITE setModeKey NOTIFY changed)
  Q_PROPERTY(QString modeText READ modeText NOTIFY changed)
  Q_PROPERTY(QString rulesKey READ rulesKey NOTIFY changed)
  Q_PROPERTY(bool editorShown READ editorShown NOTIFY changed)
  Q_PROPERTY(bool noticeShowing READ noticeShowing NOTIFY changed)
 public:
  explicit RoutingRulesPageState(QObject* parent = nullptr);
  ~RoutingRulesPageState() override;

  QString modeKey() const { return modeKey_; }
  void setModeKey(const QString& key);
  // The text of mode key + "_mode".
  QString modeText() const;
  QString rulesKey() const;
  // The mode's filter names a domain filter.
  bool editorShown() const;
  bool noticeShowing() const { return noticeShowing_; }

  // The editor's changed action: saves and, while the tunnel is up, shows the notice.
  Q_INVOKABLE void afterEdit();
  // "routing_rules_update_notice" for 3 s unless one is showing.
  void showUpdateNotice();

 Q_SIGNALS:
  void changed();

 private:
  QString modeKey_;
  bool noticeShowing_ = false;
  QMetaObject::Connection snackConnection_;
};

// The editor of the rule sets saved for one mode: the selected sets, adding a set from a typed
// domain, address or CIDR, and the popular sets.
class SplitRulesEditorState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString rulesKey READ rulesKey WRITE setRulesKey NOTIFY changed)
  // [{"index", "name", "title", "subtitle", "logo", "loading", "isDefault"}]
  Q_PROPERTY(QVariantList selectedSets READ selectedSets NOTIFY changed)
  // [{"index", "name", "title", "logo", "loading"}]
  Q_PROPERTY(QVariantList popularSets READ popularSets NOTIFY changed)
  Q_PROPERTY(QStringList matchTypes READ matchTypes CONSTANT)
  Q_PROPERTY(QString matchType READ matchType WRITE setMatchType NOTIFY changed)
  Q_PROPERTY(int matchTypeIndex READ matchTypeIndex NOTIFY changed)
  Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
  Q_PROPERTY(bool errorShowing READ errorShowing NOTIFY changed)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY changed)
 public:
  // The longest rule the input takes.
  static constexpr int kMaxRuleLength = 253;

  explicit SplitRulesEditorState(QObject* parent = nullptr);
  ~SplitRulesEditorState() override;

  QString rulesKey() const { return rulesKey_; }
  void setRulesKey(const QString& key);
  QVariantList selectedSets() const;
  QVariantList popularSets() const;
  QStringList matchTypes() const;
  QString matchType() const { return matchType_; }
  int matchTypeIndex() const { return int(matchTypes().indexOf(matchType_)); }
  void setMatchType(const QString& type);
  QString inputText() const { return inputText_; }
  void setInputText(const QString& text);
  bool errorShowing() const { return errorShowing_; }
  QString errorKey() const { return errorKey_; }
  const QSet<QString>& logosLoadingByName() const { return loadingByName_; }
  const QSet<int>& logosLoadingByIndex() const { return loadingByIndex_; }

  // The add button: a set from the input (a web address gives its host).
  Q_INVOKABLE void addRule();
  Q_INVOKABLE void addPopularSet(const QString& name);
  Q_INVOKABLE void removeSet(int position, const QString& name);
  // The description dialog of a selected (`popular` false) or popular set.
  Q_INVOKABLE void showDescription(int position, bool popular);
  Q_INVOKABLE void inputFocused();
  // The validation message for 3 s; the same message while it shows is not restarted.
  void showError(const QString& key);
  void onLogo(const QString& logo, const QString& name);
  void onPopularLogo(const QString& logo, int position);
  // The description text of a set.
  static QString descriptionOf(const Json& set);

  // The changed action (the routing-rules section's); QML hears ruleSetsEdited too.
  std::function<void()> changedAction;
  // The running popular-logo refresh.
  bool refreshingLogos() const { return refreshingLogos_; }

 Q_SIGNALS:
  void changed();
  void inputTextChanged();
  void ruleSetsEdited();

 protected:
  void init() override;

 private:
  friend QCoro::Task<> refreshRuleSetLogos(QPointer<SplitRulesEditorState> editor);
  Json* savedList();
  void edited();

  QString rulesKey_;
  QString inputText_;
  QSet<QString> loadingByName_;
  QSet<int> loadingByIndex_;
  QString matchType_ = QStringLiteral("contains");
  bool errorShowing_ = false;
  QString errorKey_;
  QPointer<ClockTimer> errorTimer_;
  bool refreshingLogos_ = false;
};

// Fetches the missing logos of the popular sets that have aliases, each answering into the
// editor; rebuilds the editor when all have answered and it is still on screen.
QCoro::Task<> refreshRuleSetLogos(QPointer<SplitRulesEditorState> editor);

}  // namespace app
