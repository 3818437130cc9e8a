#pragma once
// The painted pieces of the application: the dashed ring of the connect control and its glow,
// the dotted world map with its pulsing location marker, the gauge icon and the dashed line.
// Each painter is a free function (tests paint into images); each item is a
// QQuickPaintedItem that repaints only when its fields change or, for the two animated ones,
// on every frame while its animation runs. Animations tick only while the window is visible
// (`RootStatus.animationsEnabled` and the item's window shown): a hidden window costs nothing.
// Geometry is in logical pixels, angles in radians.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QVariant>

class QPainter;
class QQuickWindow;

namespace app {

// The world's land as 150 x 75 cells of "0" and "1", row 0 northernmost, column 0 westernmost.
inline constexpr int kLandMaskColumns = 150;
inline constexpr int kLandMaskRows = 75;
const char* landMask();
int landCellCount();

// The sweep of one dash: pi / n - n / 100 (negative for many dashes: the dash runs back).
double dashedRingSweep(int dashCount);
void paintDashedRing(QPainter& painter, QSizeF size, const QColor& colour, double strokeWidth,
                     double rotation, int dashCount);
void paintWorldMap(QPainter& painter, QSizeF size, const QColor& colour);
QPointF markerPosition(QSizeF size, double latitude, double longitude);
double markerBaseRadius(QSizeF size);
void paintLocationMarker(QPainter& painter, QSizeF size, const QColor& colour, double latitude,
                         double longitude, double pulse);
void paintGaugeIcon(QPainter& painter, QSizeF size);
void paintDashedLine(QPainter& painter, QSizeF size, const QColor& colour);
// A glow around a box of `box` centred in `size`: the box grown by `spread`, blurred by `blur`.
void paintGlow(QPainter& painter, QSizeF size, QSizeF box, const QColor& colour, double blur,
               double spread, double cornerRadius);

// A repeating 0 -> 1 value over `period`, advanced on the frames of the item's window through
// the application clock. It requests frames only while it runs and animations are enabled.
class FrameTicker : public QObject {
  Q_OBJECT
 public:
  FrameTicker(QQuickItem* item, qint64 periodMs);

  void start();  // repeats from the current value
  void stop();   // keeps the current value
  bool running() const { return running_; }
  // True while frames are requested (running, animations on, window visible).
  bool ticking() const { return ticking_; }
  double value() const { return value_; }

  // Moves the value by the clock time since the last step (each frame calls it).
  void step();

 Q_SIGNALS:
  void valueChanged();
  void tickingChanged();

 private:
  void attach(QQuickWindow* window);
  void reconsider();

  QQuickItem* item_;
  qint64 periodNs_;
  bool running_ = false;
  bool ticking_ = false;
  double value_ = 0;
  qint64 lastNs_ = 0;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection frames_, visibility_;
};

class DashedRing : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(double strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY changed)
  Q_PROPERTY(int dashCount READ dashCount WRITE setDashCount NOTIFY changed)
  Q_PROPERTY(bool spinning READ spinning WRITE setSpinning NOTIFY changed)
  Q_PROPERTY(bool reverse READ reverse WRITE setReverse NOTIFY changed)
  Q_PROPERTY(double angle READ angle NOTIFY angleChanged)
  Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)
 public:
  static constexpr qint64 kTurnMs = 3000;

  explicit DashedRing(QQuickItem* parent = nullptr);

  QColor color() const { return colour_; }
  void setColor(const QColor& c);
  double strokeWidth() const { return strokeWidth_; }
  void setStrokeWidth(double w);
  int dashCount() const { return dashCount_; }
  void setDashCount(int n);
  bool spinning() const { return spinning_; }
  void setSpinning(bool on);
  bool reverse() const { return reverse_; }
  void setReverse(bool on);
  // The tween's value: -pi -> pi over one turn, pi -> -pi when reversed.
  double angle() const;
  bool ticking() const { return ticker_.ticking(); }
  FrameTicker& ticker() { return ticker_; }
  int paintCount() const { return paints_; }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();
  void angleChanged();
  void tickingChanged();

 protected:
  void componentComplete() override;

 private:
  void follow();

  QColor colour_ = Qt::white;
  double strokeWidth_ = 6;
  int dashCount_ = 12;
  bool spinning_ = false;
  bool reverse_ = false;
  bool complete_ = false;
  bool wasSpinning_ = false, wasReverse_ = false;
  int paints_ = 0;
  FrameTicker ticker_;
};

class GlowBox : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(double boxWidth READ boxWidth WRITE setBoxWidth NOTIFY changed)
  Q_PROPERTY(double boxHeight READ boxHeight WRITE setBoxHeight NOTIFY changed)
  Q_PROPERTY(double blurRadius READ blurRadius WRITE setBlurRadius NOTIFY changed)
  Q_PROPERTY(double spreadRadius READ spreadRadius WRITE setSpreadRadius NOTIFY changed)
  Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY changed)
 public:
  explicit GlowBox(QQuickItem* parent = nullptr);
  QColor color() const { return colour_; }
  void setColor(const QColor& c);
  double boxWidth() const { return box_.width(); }
  void setBoxWidth(double w);
  double boxHeight() const { return box_.height(); }
  void setBoxHeight(double h);
  double blurRadius() const { return blur_; }
  void setBlurRadius(double r);
  double spreadRadius() const { return spread_; }
  void setSpreadRadius(double r);
  double cornerRadius() const { return corner_; }
  void setCornerRadius(double r);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  QColor colour_ = Qt::transparent;
  QSizeF box_{150, 150};
  double blur_ = 0, spread_ = 10, corner_ = 150;
};

class WorldMap : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
 public:
  explicit WorldMap(QQuickItem* parent = nullptr);
  QColor color() const { return colour_; }
  void setColor(const QColor& c);
  int paintCount() const { return paints_; }
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  QColor colour_ = Qt::gray;
  int paints_ = 0;
};

class LocationMarker : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  // Numbers; anything else (undefined, null) means not given.
  Q_PROPERTY(QVariant latitude READ latitude WRITE setLatitude NOTIFY changed)
  Q_PROPERTY(QVariant longitude READ longitude WRITE setLongitude NOTIFY changed)
  Q_PROPERTY(double pulse READ pulse NOTIFY pulseChanged)
  Q_PROPERTY(bool pulsing READ pulsing NOTIFY changed)
  Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)
 public:
  static constexpr qint64 kPulseMs = 1800;

  explicit LocationMarker(QQuickItem* parent = nullptr);
  QColor color() const { return colour_; }
  void setColor(const QColor& c);
  QVariant latitude() const { return latitude_; }
  void setLatitude(const QVariant& v);
  QVariant longitude() const { return longitude_; }
  void setLongitude(const QVariant& v);
  bool hasLocation() const;
  double pulse() const { return ticker_.value(); }
  bool pulsing() const { return ticker_.running(); }
  bool ticking() const { return ticker_.ticking(); }
  FrameTicker& ticker() { return ticker_; }
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();
  void pulseChanged();
  void tickingChanged();

 protected:
  void componentComplete() override;

 private:
  void follow();

  QColor colour_ = Qt::red;
  QVariant latitude_, longitude_;
  bool complete_ = false;
  FrameTicker ticker_;
};

class GaugeIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit GaugeIcon(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
};

class DashedLine : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
 public:
  explicit DashedLine(QQuickItem* parent = nullptr);
  QColor color() const { return colour_; }
  void setColor(const QColor& c);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  QColor colour_ = Qt::gray;
};

// A circular progress ring (the update's download): a track and an arc from the top, clockwise.
class ProgressRing : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY changed)
  Q_PROPERTY(double strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY changed)
 public:
  explicit ProgressRing(QQuickItem* parent = nullptr);
  double value() const { return value_; }
  void setValue(double v);
  double strokeWidth() const { return stroke_; }
  void setStrokeWidth(double w);
  QColor color() const { return colour_; }
  void setColor(const QColor& c);
  QColor trackColor() const { return track_; }
  void setTrackColor(const QColor& c);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  double value_ = 0, stroke_ = 8;
  QColor colour_ = Qt::green, track_ = Qt::white;
};

}  // namespace app
