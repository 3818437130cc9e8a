#pragma once
// The coach-mark overlay of a feature tour: one full-window step per picture of the page's
// tour, over a shade of the tour's colour, each with its picture, a close control and a row of
// the previous and next buttons, all placed by the tour's "field_extra_config". The overlay
// (TourOverlay.qml in the root overlay) shows one step at a time; the main button of the last
// step finishes the tour, the close control (or the back key) skips it.

#include "app/core/json.h"

#include "app/shell/overlay.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace app {

// Where a block of a step goes: offsets from the window's edges (none: not set) and, for the
// close control, its horizontal alignment (-1 left, 0 centre, 1 right).
struct TourPosition {
  std::optional<double> top, bottom, left, right;
  int align = -1;
  bool operator==(const TourPosition&) const = default;
};

// A position from its configuration value: the value itself when it is a non-empty object
// (sides it lacks are not set), else the defaults. Sides are read as numbers (a text that is one
// counts); with `withAlign`, "align" ("right", "center", anything else left), or without it right
// when "right" is set and "left" is not, or is larger, both read as numbers (a side that is no
// number counts as left). Without top and bottom, the default edge is 0.
TourPosition parseTourPosition(const Json& raw, const Json& defaults, bool bottomEdge,
                               bool withAlign);
QVariantMap tourPositionMap(const TourPosition& position);

// An integer colour (decimal or "0x" hexadecimal text, or a number) as ARGB; none otherwise.
std::optional<QColor> tourColour(const Json& value);

// Step `index` of the page's tour (its "configIndexList" and "configs" pick the step's
// configuration): picture, fit, the three positions, the step's colour and the main label.
QVariantMap buildTourStep(int index, const QString& picture, const Json& pageTour,
                          const QString& nextStepLabel, bool hasNextPage);

class TourOverlayState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by FeatureTour")
  Q_PROPERTY(int index READ index NOTIFY changed)
  Q_PROPERTY(int count READ count CONSTANT)
  Q_PROPERTY(QVariantMap step READ step NOTIFY changed)
  Q_PROPERTY(double shadeOpacity READ shadeOpacity CONSTANT)
 public:
  TourOverlayState(QVariantList steps, double shadeOpacity, std::function<void()> onFinish,
                   std::function<bool()> onSkip, QObject* parent = nullptr);

  int index() const { return index_; }
  int count() const { return static_cast<int>(steps_.size()); }
  QVariantMap step() const { return steps_.value(index_).toMap(); }
  double shadeOpacity() const { return shadeOpacity_; }
  void setEntry(OverlayEntry* entry) { entry_ = entry; }
  bool isShown() const;

  // The main button: the next step; on the last one the end of the tour.
  Q_INVOKABLE void next();
  Q_INVOKABLE void previous();
  // The close control: ends the tour when skipping is allowed.
  Q_INVOKABLE void skip();

 Q_SIGNALS:
  void changed();

 private:
  void end();
  QVariantList steps_;
  double shadeOpacity_;
  std::function<void()> onFinish_;
  std::function<bool()> onSkip_;
  QPointer<OverlayEntry> entry_;
  int index_ = 0;
  bool ended_ = false;
};

inline const QUrl kTourOverlayUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Content/TourOverlay.qml")};

}  // namespace app
