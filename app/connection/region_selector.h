#pragma once
// The home screen's region selector (RegionSelector.qml, the view "RegionSelector"): the chosen
// region or a hint, and the decisions a change of the node state or the user calls for.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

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

}  // namespace app
