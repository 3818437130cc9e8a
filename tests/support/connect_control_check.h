#pragma once
// Looks at a screenshot of the home screen's connect control: whether its middle (the picture
// or the power icon) stands out from the ring's background, and whether the dashed ring's
// leftmost dash is painted over its whole stroke (not clipped by the ring's box). The home
// view tests and the end-to-end test share it.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace testsupport {

// The ring as the view lays it out, in the screenshot's pixels.
struct ConnectRingShape {
  QRectF box;          // the ring's square
  double strokeWidth;  // of the dashes
  int dashCount;
  double angle;  // the painter's rotation now
};

inline bool colourApart(QColor a, QColor b, int step = 24) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue()) >
         step;
}

// The ring's background: the disc's colour between the picture and the dashes, at the
// bottom (the picture sits above the middle).
inline QColor ringBackground(const QImage& shot, const ConnectRingShape& ring) {
  const QPointF c = ring.box.center();
  const double r = ring.box.width() / 2 - ring.strokeWidth - 5;
  return shot.pixelColor(QPointF(c.x(), c.y() + r).toPoint());
}

// How many pixels of the square of side `side` around the ring's middle stand apart from its
// background.
inline int middlePixelsApart(const QImage& shot, const ConnectRingShape& ring, int side = 40) {
  const QColor background = ringBackground(shot, ring);
  const QPoint c = ring.box.center().toPoint();
  int apart = 0;
  for (int y = c.y() - side / 2; y < c.y() + side / 2; ++y)
    for (int x = c.x() - side / 2; x < c.x() + side / 2; ++x)
      if (shot.valid(x, y) && colourApart(shot.pixelColor(x, y), background)) ++apart;
  return apart;
}

// Whether the dash nearest the ring's leftmost point is painted across its whole stroke: along
// the radius through the dash's middle, from the stroke's inner edge to its outer edge (the
// ring's box), every pixel stands apart from the background. Empty when it is, else what
// is missing.
inline QString leftmostDashGap(const QImage& shot, const ConnectRingShape& ring) {
  constexpr double kPi = 3.14159265358979323846;
  if (ring.dashCount <= 0) return QStringLiteral("no dashes");
  const double sweep = kPi / ring.dashCount - ring.dashCount / 100.0;
  double best = 0, bestDistance = 10;
  for (int i = 0; i < ring.dashCount; ++i) {
    const double mid = 2 * kPi * i / ring.dashCount + ring.angle + sweep / 2;
    const double distance = std::abs(std::remainder(mid - kPi, 2 * kPi));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = mid;
    }
  }
  const QColor background = ringBackground(shot, ring);
  const QPointF c = ring.box.center();
  const double outer = ring.box.width() / 2;
  // One pixel in from either edge: anti-aliasing softens the edges themselves.
  for (double r = outer - ring.strokeWidth + 1.5; r <= outer - 1; r += 0.5) {
    const QPoint p = QPointF(c.x() + r * std::cos(best), c.y() + r * std::sin(best)).toPoint();
    if (!shot.valid(p) || !colourApart(shot.pixelColor(p), background, 12))
      return QStringLiteral("unpainted at radius %1 of %2 (%3,%4)")
          .arg(r)
          .arg(outer)
          .arg(p.x())
          .arg(p.y());
  }
  return {};
}

}  // namespace testsupport
