/*
 * Draws vector pictures with QPainter and wraps them in Qt Quick items. Items keep QML properties
 * in fields; a setter that changes the picture schedules a repaint, and paint() hands the fields
 * to a free paint function, except for the progress ring, which draws itself. The two animated
 * items own a FrameTicker, which turns clock time into a 0 to 1 value on the frames of the item's
 * window, and they derive a rotation or a pulse from it. Both wait for componentComplete() before
 * starting the ticker, so that QML has set the initial properties by then.
 */
#include "painted_visuals.h"

#include "app/core/clock.h"
#include "app/core/service_locator.h"
#include "app/shell/app_root.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace app {

namespace {

// The included text must be string literals, which the compiler joins into one row-major array.
constexpr char kLandMask[] =
#include "land_mask.inc"
    ;
// The extra one is the literal's closing NUL. A row of the wrong length that changes the total
// stops the build here instead of shifting the cells after it.
static_assert(sizeof(kLandMask) == kLandMaskColumns * kLandMaskRows + 1,
              "the land mask is 150 x 75 cells");

constexpr double kPi = std::numbers::pi;

// Undefined and null from QML, text that is no number, NaN and infinities all give nullopt.
// Numeric text such as "12.5" passes, since QVariant converts it.
std::optional<double> numberOf(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  bool ok = false;
  const double d = v.toDouble(&ok);
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

const char* landMask() { return kLandMask; }

int landCellCount() {
  // Counted on the first call and kept, as the mask is constant. The closing NUL is not a '1' and
  // adds nothing.
  static const int count =
      static_cast<int>(std::count(std::begin(kLandMask), std::end(kLandMask), '1'));
  return count;
}

// For 12 dashes this is 0.262 - 0.12 = 0.142 rad, about 8 degrees of the 30 between dash starts.
// From 18 dashes on it is negative: 0.1745 - 0.18.
double dashedRingSweep(int dashCount) { return kPi / dashCount - dashCount / 100.0; }

void paintDashedRing(QPainter& painter, QSizeF size, const QColor& colour, double strokeWidth,
                     double rotation, int dashCount) {
  // The stroke is centred on the arc: inset by half of it, the ring stays whole inside its
  // box (the painted item clips what lies outside).
  const double r = std::min(size.width(), size.height()) / 2 - strokeWidth / 2;
  // Must come before dashedRingSweep(), which divides by the dash count. It also ends the call for
  // a box no wider than the stroke.
  if (r <= 0 || dashCount <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, strokeWidth);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QPointF c(size.width() / 2, size.height() / 2);
  const QRectF arc(c.x() - r, c.y() - r, 2 * r, 2 * r);
  const double sweep = dashedRingSweep(dashCount);
  // QPainter counts angles counter-clockwise in 1/16 degree; the painter's angles run
  // clockwise (y down), so both are negated.
  constexpr double kSixteenthsPerRadian = 180.0 / kPi * 16;
  for (int i = 0; i < dashCount; ++i) {
    // Starts are spread evenly over the full turn and the rotation shifts them all alike, so
    // turning the ring never changes the gaps.
    const double start = 2 * kPi * i / dashCount + rotation;
    painter.drawArc(arc, static_cast<int>(std::lround(-start * kSixteenthsPerRadian)),
                    static_cast<int>(std::lround(-sweep * kSixteenthsPerRadian)));
  }
  painter.restore();
}

void paintWorldMap(QPainter& painter, QSizeF size, const QColor& colour) {
  const double a = size.width() / kLandMaskColumns;
  const double b = size.height() / kLandMaskRows;
  // A dot is 0.84 of the shorter cell side across, so neighbours never touch. In a 300 x 150 box
  // the cells are 2 x 2 and the radius is 0.84. An empty size gives 0 and draws nothing.
  const double radius = 0.42 * std::min(a, b);
  if (radius <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  for (int i = 0; i < kLandMaskRows; ++i)
    for (int j = 0; j < kLandMaskColumns; ++j)
      if (kLandMask[i * kLandMaskColumns + j] == '1')
        painter.drawEllipse(QPointF((j + 0.5) * a, (i + 0.5) * b), radius, radius);
  painter.restore();
}

// Equirectangular projection onto the same grid as the land mask, where a cell spans 2.4 degrees
// both ways: 0, 0 in a 300 x 150 box lands at (150, 75). The input is not clamped, so coordinates
// out of range fall outside the box.
QPointF markerPosition(QSizeF size, double latitude, double longitude) {
  return {(longitude + 180) / 360 * size.width(), (90 - latitude) / 180 * size.height()};
}

// The marker grows with the map's cells but keeps a minimum of 3.5. A 300 x 150 map has cells of
// 2, giving 3.2 and so 3.5; at 750 x 375 the cells are 5 and the radius is 8.
double markerBaseRadius(QSizeF size) {
  return std::max(1.6 * std::min(size.width() / kLandMaskColumns, size.height() / kLandMaskRows),
                  3.5);
}

void paintLocationMarker(QPainter& painter, QSizeF size, const QColor& colour, double latitude,
                         double longitude, double pulse) {
  const QPointF p = markerPosition(size, latitude, longitude);
  const double r = markerBaseRadius(size);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Opacity is multiplied by the colour's own alpha, so a half transparent marker gets a halo of
  // 0.125 instead of 0.25.
  auto disc = [&](double opacity, double radius) {
    QColor c = colour;
    c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0) * colour.alphaF()));
    painter.setBrush(c);
    painter.drawEllipse(p, radius, radius);
  };
  // Painted from the back forward, the core last. The ring grows from r to 4.2 r while its opacity
  // falls from 0.35 to 0, so it has faded out when the pulse wraps to 0 and it restarts at the
  // core's edge.
  disc(0.35 * (1 - pulse), r + pulse * r * 3.2);  // pulse ring
  disc(0.25, 1.8 * r);                            // halo
  disc(1.0, r);                                   // core
  QColor rim(Qt::white);
  rim.setAlphaF(0.9f);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(rim, std::max(0.28 * r, 1.2)));
  painter.drawEllipse(p, r, r);
  painter.restore();
}

void paintGaugeIcon(QPainter& painter, QSizeF size) {
  const double w = size.width(), h = size.height();
  if (w <= 0 || h <= 0) return;
  // The square takes its side from the width alone and is centred vertically; the height only
  // moves it.
  const QRectF square(0, h / 2 - w / 2, w, w);
  const double s = w / 4.5;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  constexpr double kSixteenthsPerRadian = 180.0 / kPi * 16;
  struct Arc {
    QRgb colour;
    double start, sweep;
  };
  // Radians, clockwise from the right. Each arc begins where the one below it in the table ends:
  // blue runs to 0.92 (over green's start by 0.02), green to 2.5, amber to 3.5, red to 5.4. The
  // gap from there to blue's start is the opening at the upper right.
  const Arc arcs[] = {{0xFFF44336, 3.5, 1.9},
                      {0xFFFFC107, 2.5, 1.0},
                      {0xFF4CAF50, 0.9, 1.6},
                      {0xFF2196F3, -0.18, 1.1}};
  for (const Arc& arc : arcs) {
    painter.setPen(QPen(QColor::fromRgba(arc.colour), s, Qt::SolidLine, Qt::FlatCap));
    painter.drawArc(square, static_cast<int>(std::lround(-arc.start * kSixteenthsPerRadian)),
                    static_cast<int>(std::lround(-arc.sweep * kSixteenthsPerRadian)));
  }
  const QPointF centre = square.center();
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(0xFF2196F3));
  // The bar runs from the centre to the right, as thick as the arcs. At width 24 the stroke is
  // 5.33 and the bar spans x 12 to 22.67.
  painter.drawRect(QRectF(QPointF(centre.x(), centre.y() - s / 2),
                          QPointF(square.right() + s / 2 - 4, centre.y() + s / 2)));
  painter.restore();
}

void paintDashedLine(QPainter& painter, QSizeF size, const QColor& colour) {
  const double w = size.width();
  const double y = size.height() / 2;
  painter.save();
  painter.setPen(QPen(colour, 1.0, Qt::SolidLine, Qt::FlatCap));
  // Dashes of 4 with gaps of 4; the last is cut at the width. A width of 10 gives 0 to 4 and 8 to
  // 10.
  for (double x = 0; x < w; x += 8) painter.drawLine(QPointF(x, y), QPointF(std::min(x + 4, w), y));
  painter.restore();
}

void paintGlow(QPainter& painter, QSizeF size, QSizeF box, const QColor& colour, double blur,
               double spread, double cornerRadius) {
  if (colour.alpha() == 0 || box.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QPointF c(size.width() / 2, size.height() / 2);
  const QRectF grown(c.x() - box.width() / 2 - spread, c.y() - box.height() / 2 - spread,
                     box.width() + 2 * spread, box.height() + 2 * spread);
  // Capped at half the shorter side, so a large corner radius gives a circle on a square box: box
  // 150, spread 10 and corner 150 make a 170 square with radius 85. Only the branch without blur
  // uses it.
  const double radius =
      std::min(cornerRadius + spread, std::min(grown.width(), grown.height()) / 2);
  if (blur <= 0) {
    painter.setBrush(colour);
    painter.drawRoundedRect(grown, radius, radius);
  } else {
    // A blurred shadow: solid up to half the blur inside the grown edge, fading to nothing
    // half the blur outside it (a Gaussian's falloff drawn as a linear ramp).
    const double outer = std::min(grown.width(), grown.height()) / 2 + blur / 2;
    // With a shorter grown side of 170 and a blur of 20, outer is 95 and inner 75, so the ramp
    // straddles the edge at 85. A blur wider than the shape would make inner negative, and
    // gradient stops must lie in 0 to 1.
    const double inner = std::max(0.0, outer - blur);
    QRadialGradient gradient(c, outer);
    QColor clear = colour;
    clear.setAlpha(0);
    gradient.setColorAt(0, colour);
    gradient.setColorAt(inner / outer, colour);
    gradient.setColorAt(1, clear);
    painter.setBrush(gradient);
    painter.drawEllipse(c, outer, outer);
  }
  painter.restore();
}

// --- FrameTicker -------------------------------------------------------------------------------

FrameTicker::FrameTicker(QQuickItem* item, qint64 periodMs)
    : QObject(item), item_(item), periodNs_(periodMs * 1000000) {
  // Follows the item into and out of windows. An item that is already in one when the ticker is
  // made sends no such signal; reconsider() catches that case.
  connect(item, &QQuickItem::windowChanged, this, [this](QQuickWindow* w) { attach(w); });
  connect(&service<RootStatus>(), &RootStatus::changed, this, &FrameTicker::reconsider);
}

void FrameTicker::attach(QQuickWindow* window) {
  // Drops the old window's visibility signal before the new one is connected, or both would drive
  // the ticker. On a connection never made this merely returns false.
  disconnect(visibility_);
  window_ = window;
  if (window)
    visibility_ = connect(window, &QWindow::visibleChanged, this, &FrameTicker::reconsider);
  reconsider();
}

void FrameTicker::start() {
  running_ = true;
  reconsider();
}

void FrameTicker::stop() {
  // Counts the time since the last frame before freezing, so the kept value belongs to the moment
  // of the stop. It has to precede reconsider(), which clears ticking_ and so turns step() into a
  // no-op.
  if (running_ && ticking_) step();
  running_ = false;
  reconsider();
}

// The single place where ticking_ changes: start, stop, a window change, visibility and RootStatus
// all lead here, and frames are connected or dropped only when the combined answer flips.
void FrameTicker::reconsider() {
  // attach() calls back into this method, but with window_ set by then, so the recursion ends
  // after one round.
  if (!window_ && item_->window()) {
    attach(item_->window());
    return;
  }
  const bool tick =
      running_ && service<RootStatus>().animationsEnabled() && window_ && window_->isVisible();
  if (tick == ticking_) return;
  ticking_ = tick;
  disconnect(frames_);
  if (tick) {
    // Restarts the time base, so time spent hidden or stopped is not counted and the value goes on
    // from where it stood.
    lastNs_ = clock().monotonicNs();
    // Each frame moves the value and asks for the next frame; without frames (a hidden
    // window) nothing runs at all.
    frames_ = connect(window_, &QQuickWindow::afterAnimating, this, [this] {
      step();
      item_->update();
    });
    // Asks for the first frame. Without it an idle window might render nothing, afterAnimating
    // would not fire and the loop would never begin.
    item_->update();
  }
  Q_EMIT tickingChanged();
}

void FrameTicker::step() {
  if (!ticking_) return;
  const qint64 now = clock().monotonicNs();
  // Clamped so that a clock reading below the last one cannot move the value backwards.
  const qint64 elapsed = std::max<qint64>(0, now - lastNs_);
  lastNs_ = now;
  if (elapsed == 0 || periodNs_ <= 0) return;
  // The remainder keeps the value in [0, 1) even after a long pause between frames: 0.9 plus 600
  // ms of a 3000 ms period is 1.1, which becomes 0.1.
  value_ = std::fmod(value_ + static_cast<double>(elapsed) / static_cast<double>(periodNs_), 1.0);
  Q_EMIT valueChanged();
}

// --- DashedRing -------------------------------------------------------------------------------

DashedRing::DashedRing(QQuickItem* parent) : QQuickPaintedItem(parent), ticker_(this, kTurnMs) {
  // The ticker is a member and also a QObject child of this item. Members are destroyed before the
  // base class, and the ticker then leaves the child list, so it is not deleted twice.
  setAntialiasing(true);
  connect(&ticker_, &FrameTicker::valueChanged, this, &DashedRing::angleChanged);
  connect(&ticker_, &FrameTicker::tickingChanged, this, &DashedRing::tickingChanged);
}

void DashedRing::setColor(const QColor& c) {
  if (c == colour_) return;
  colour_ = c;
  update();
  Q_EMIT changed();
}

void DashedRing::setStrokeWidth(double w) {
  if (w == strokeWidth_) return;
  strokeWidth_ = w;
  update();
  Q_EMIT changed();
}

void DashedRing::setDashCount(int n) {
  if (n == dashCount_) return;
  dashCount_ = n;
  update();
  Q_EMIT changed();
}

void DashedRing::setSpinning(bool on) {
  if (on == spinning_) return;
  spinning_ = on;
  // No update() here: follow() repaints when the change matters.
  Q_EMIT changed();
  follow();
}

void DashedRing::setReverse(bool on) {
  if (on == reverse_) return;
  reverse_ = on;
  Q_EMIT changed();
  follow();
}

double DashedRing::angle() const {
  const double t = ticker_.value();
  // Both directions read the same rising value and differ in sign only: at 0.25 the angle is -pi/2
  // forward and pi/2 reversed.
  return reverse_ ? kPi - 2 * kPi * t : -kPi + 2 * kPi * t;
}

void DashedRing::componentComplete() {
  QQuickPaintedItem::componentComplete();
  complete_ = true;
  // Records the initial flags as already applied, so follow() reacts only to later changes.
  wasSpinning_ = spinning_;
  wasReverse_ = reverse_;
  if (spinning_) ticker_.start();
}

// A view update: unchanged spinning and direction leave the controller alone; no spinning
// stops it where it is; otherwise the direction is set anew and it repeats.
void DashedRing::follow() {
  if (!complete_) return;
  if (spinning_ == wasSpinning_ && reverse_ == wasReverse_) return;
  wasSpinning_ = spinning_;
  wasReverse_ = reverse_;
  if (!spinning_) {
    ticker_.stop();
  } else {
    // When only the direction changed the ticker is already running, and this leaves its value
    // alone; angle() applies the new direction.
    ticker_.start();
  }
  update();
}

void DashedRing::paint(QPainter* painter) {
  ++paints_;
  paintDashedRing(*painter, size(), colour_, strokeWidth_, angle(), dashCount_);
}

// --- GlowBox ----------------------------------------------------------------------------------

GlowBox::GlowBox(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

// Serves the fields that can be assigned directly. The box's width and height sit inside a QSizeF
// and have setters written out below.
#define PLENVIK_GLOW_SETTER(name, field, type) \
  void GlowBox::name(type v) {                 \
    if (v == field) return;                    \
    field = v;                                 \
    update();                                  \
    Q_EMIT changed();                          \
  }
PLENVIK_GLOW_SETTER(setColor, colour_, const QColor&)
PLENVIK_GLOW_SETTER(setBlurRadius, blur_, double)
PLENVIK_GLOW_SETTER(setSpreadRadius, spread_, double)
PLENVIK_GLOW_SETTER(setCornerRadius, corner_, double)
#undef PLENVIK_GLOW_SETTER

void GlowBox::setBoxWidth(double w) {
  if (w == box_.width()) return;
  box_.setWidth(w);
  update();
  Q_EMIT changed();
}

void GlowBox::setBoxHeight(double h) {
  if (h == box_.height()) return;
  box_.setHeight(h);
  update();
  Q_EMIT changed();
}

void GlowBox::paint(QPainter* painter) {
  paintGlow(*painter, size(), box_, colour_, blur_, spread_, corner_);
}

// --- WorldMap ---------------------------------------------------------------------------------

WorldMap::WorldMap(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void WorldMap::setColor(const QColor& c) {
  if (c == colour_) return;
  colour_ = c;
  update();
  Q_EMIT changed();
}

void WorldMap::paint(QPainter* painter) {
  // A paint visits all the mask's cells. The marker is an item of its own, so its pulse does not
  // repaint the map.
  ++paints_;
  paintWorldMap(*painter, size(), colour_);
}

// --- LocationMarker ---------------------------------------------------------------------------

LocationMarker::LocationMarker(QQuickItem* parent)
    : QQuickPaintedItem(parent), ticker_(this, kPulseMs) {
  setAntialiasing(true);
  connect(&ticker_, &FrameTicker::valueChanged, this, &LocationMarker::pulseChanged);
  connect(&ticker_, &FrameTicker::tickingChanged, this, &LocationMarker::tickingChanged);
}

void LocationMarker::setColor(const QColor& c) {
  if (c == colour_) return;
  colour_ = c;
  update();
  Q_EMIT changed();
}

void LocationMarker::setLatitude(const QVariant& v) {
  latitude_ = v;
  // Runs before changed() is emitted, because `pulsing` notifies through that signal and must
  // already have its new value when bindings read it.
  follow();
  update();
  Q_EMIT changed();
}

void LocationMarker::setLongitude(const QVariant& v) {
  longitude_ = v;
  follow();
  update();
  Q_EMIT changed();
}

bool LocationMarker::hasLocation() const { return numberOf(latitude_) && numberOf(longitude_); }

void LocationMarker::componentComplete() {
  QQuickPaintedItem::componentComplete();
  complete_ = true;
  follow();
}

void LocationMarker::follow() {
  if (!complete_) return;
  // Starts or stops only on a real transition, so moving from one place to another does not
  // disturb the pulse. With just one coordinate given it stays stopped.
  if (hasLocation() && !ticker_.running())
    ticker_.start();
  else if (!hasLocation() && ticker_.running())
    ticker_.stop();
}

void LocationMarker::paint(QPainter* painter) {
  const auto lat = numberOf(latitude_), lon = numberOf(longitude_);
  if (!lat || !lon) return;
  paintLocationMarker(*painter, size(), colour_, *lat, *lon, ticker_.value());
}

// --- GaugeIcon, DashedLine --------------------------------------------------------------------

GaugeIcon::GaugeIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(24, 24);
}

void GaugeIcon::paint(QPainter* painter) { paintGaugeIcon(*painter, size()); }

DashedLine::DashedLine(QQuickItem* parent) : QQuickPaintedItem(parent) { setImplicitHeight(1); }

void DashedLine::setColor(const QColor& c) {
  if (c == colour_) return;
  colour_ = c;
  update();
  Q_EMIT changed();
}

void DashedLine::paint(QPainter* painter) { paintDashedLine(*painter, size(), colour_); }

// --- ProgressRing -----------------------------------------------------------------------------

ProgressRing::ProgressRing(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void ProgressRing::setValue(double v) {
  // Clamped before the comparison, so repeated values above 1 count as no change.
  v = std::clamp(v, 0.0, 1.0);
  if (v == value_) return;
  value_ = v;
  update();
  Q_EMIT changed();
}

void ProgressRing::setStrokeWidth(double w) {
  if (w == stroke_) return;
  stroke_ = w;
  update();
  Q_EMIT changed();
}

void ProgressRing::setColor(const QColor& c) {
  if (c == colour_) return;
  colour_ = c;
  update();
  Q_EMIT changed();
}

void ProgressRing::setTrackColor(const QColor& c) {
  if (c == track_) return;
  track_ = c;
  update();
  Q_EMIT changed();
}

void ProgressRing::paint(QPainter* painter) {
  // Takes off half a stroke on each side, which keeps the whole stroke inside the item.
  const double side = std::min(width(), height()) - stroke_;
  if (side <= 0) return;
  const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(track_, stroke_));
  // A new painter has no brush, so this draws the outline only.
  painter->drawEllipse(box);
  painter->setPen(QPen(colour_, stroke_, Qt::SolidLine, Qt::FlatCap));
  // Angle 0 is at the right and counts counter-clockwise, so 90 * 16 is the top and the negative
  // span runs clockwise: 0.25 gives -1440, a quarter turn.
  painter->drawArc(box, 90 * 16, -static_cast<int>(std::lround(value_ * 360 * 16)));
}

}  // namespace app
