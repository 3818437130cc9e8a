#pragma once
// The views of the node choice: the region list of one node type (a tab of the nodes page),
// the region selector of the home screen and the nodes page's tabs. They read the connection
// folder's node state at each change and keep no data of their own.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class ConnectionNodeState;

// The display name of a region: the server's region names of the current language for the
// region, then for its country code; then the translation of the region, then of the code;
// else the region key.
QString regionDisplayName(const QString& region);
// The masked index of a type's region or country code, else the fallback, else empty.
QString maskedRegionIndex(const QString& type, const QString& key,
                          const std::optional<QString>& fallback = std::nullopt);

struct Node;

// A probed node's latency parts: "rtt 35ms + delay 12ms + isp 200ms = 247ms"; the delay only
// from 1 ms, the ISP penalty only above 0, and a single part without the sum.
QString latencyBreakdownText(const Node& node);

class RegionListModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString nodeType READ nodeType WRITE setNodeType NOTIFY rowsChanged)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  Q_PROPERTY(QVariantList adminRows READ adminRows NOTIFY rowsChanged)
  Q_PROPERTY(bool admin READ admin NOTIFY rowsChanged)
 public:
  explicit RegionListModel(QObject* parent = nullptr);
  ~RegionListModel() override;

  QString nodeType() const { return type_; }
  void setNodeType(const QString& type);
  // One entry per country: {"kind": "region" or "group", "code", "name", "flag", "selected",
  // "region" (a single region) or "regions" (a group's [{"region", "name", "selected"}])}.
  QVariantList rows() const;
  // The administrators' section (empty for everybody else): every country of the type with
  // its enabled and disabled nodes, one group per country ({"kind": "group", "code", "name",
  // "flag", "expanded", "children"}); a country of several regions holds one nested group per
  // region ("region" set); the leaves are node rows ({"kind": "node", "region", "index",
  // "title", "lines", "disabled", "selected"}, "index" the node's place in the region's enabled
  // then disabled nodes).
  QVariantList adminRows() const;
  bool admin() const;
  // A tap on a region: the region test picks and applies its best node.
  Q_INVOKABLE void choose(const QString& region);
  // A tap on a node row of the administrators' section: the region test of that node alone.
  Q_INVOKABLE void chooseNode(const QString& region, int index);

 Q_SIGNALS:
  void rowsChanged();

 protected:
  void init() override;

 private:
  QString type_ = QStringLiteral("free");
};

class RegionSelectorState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString regionName READ regionName NOTIFY changed)
  Q_PROPERTY(QString typeLabel READ typeLabel NOTIFY changed)
  Q_PROPERTY(QString flag READ flag NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(QString selectionType READ selectionType NOTIFY changed)
  Q_PROPERTY(QStringList adminFacts READ adminFacts NOTIFY changed)
  Q_PROPERTY(bool chosenNodeDisabled READ chosenNodeDisabled NOTIFY changed)
 public:
  explicit RegionSelectorState(QObject* parent = nullptr);
  ~RegionSelectorState() override;

  bool hasSelection() const;
  bool busy() const;
  QString regionName() const;
  QString typeLabel() const;
  QString flag() const;
  QString hint() const;
  QString selectionType() const;
  // For administrators: the chosen node's name, provider and ISP words (each when present).
  QStringList adminFacts() const;
  bool chosenNodeDisabled() const;
  // none: no automatic pick tried; true: one runs; false: it ended.
  std::optional<bool> autoPick() const { return autoPick_; }

  // Opens the nodes page on the tab of the chosen type (else the user's type).
  Q_INVOKABLE void open();
  // The decisions of a change of the node state or the user: a sign-up choice that no longer
  // fits is dropped, and a new user without a choice gets an automatic pick. They run here,
  // on the change, never while the view is drawn.
  void evaluate();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  std::optional<bool> autoPick_;
  bool clearScheduled_ = false;
};

// Whether the nodes page's country button is hidden: the remote "country_icon_hidden"
// (upper-cased, split at "|", "ALL" standing for every country) holds "ALL" or the chosen
// country. Administrators always see the button.
bool countryButtonHidden(const std::optional<QString>& hiddenSetting, const QString& chosenCountry,
                         bool admin);
// The country explanation as styled text: the message split at every "{{country}}", each piece
// escaped, the country name in bold before every piece but the first.
QString countryLocationText(const QString& message, const QString& countryName);

// The nodes page: its tabs ([{"label", "type"}], 4 for administrators, else 3), the remote
// notice bar, the country button with its explanation, the progress of the node-list fetch
// and the one-time pop-up on the "vip" tab.
class NodesPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
  Q_PROPERTY(QString routeType READ routeType WRITE setRouteType NOTIFY changed)
  Q_PROPERTY(int initialIndex READ initialIndex NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool countryButtonVisible READ countryButtonVisible NOTIFY changed)
  Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
  Q_PROPERTY(QString countryIcon READ countryIcon CONSTANT)
 public:
  explicit NodesPageState(QObject* parent = nullptr);
  ~NodesPageState() override;

  QVariantList tabs() const;
  QString routeType() const { return routeType_; }
  void setRouteType(const QString& type);
  // 1 for "regular", 2 for "vip", else 0.
  int initialIndex() const;
  // While a node-list fetch runs (the backend client's in-flight mark "node_list").
  bool loading() const;
  bool countryButtonVisible() const;
  // The remote "nodes_notice_bar"; empty: no bar.
  QString noticeText() const;
  bool notShowAgain() const { return notShowAgain_; }
  // The glyph of the menu icon of "country".
  QString countryIcon() const;

  // A tap on the notice bar opens the remote "nodes_notice_bar_link".
  Q_INVOKABLE void openNotice();
  // The country button: the explanation, and on confirmation the country page.
  Q_INVOKABLE void showCountryDialog();
  // A tap (not a swipe) on a tab: the "vip" tab shows the regular-versus-VIP pop-up while
  // its display count allows.
  Q_INVOKABLE void tabTapped(int index);

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> showRegularVsVip();
  QCoro::Task<> countryLocationDialog();

  QString routeType_;
  bool notShowAgain_ = false;
  bool popupOpen_ = false;
};

// Registers the node choice's page ("nodes") and the home screen's region selector view.
void registerRegionViews();

}  // namespace app
