#pragma once
// The nodes page (route "nodes", NodesPage.qml): one tab of region lists per node type, the
// remote notice bar, the country button with its explanation, the progress of the node-list
// fetch and the one-time pop-up on the "vip" tab.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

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

}  // namespace app
