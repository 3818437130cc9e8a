#pragma once
// The region list of one node type (a tab of the nodes page, RegionList.qml): the regions
// grouped by country, and for administrators every node with its details.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace app {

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

}  // namespace app
