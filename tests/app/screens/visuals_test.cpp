// The painted pieces: painters drawn into images, the ring's spin and the marker's pulse in
// virtual time, and that nothing ticks while the window is hidden.

#include "app/core/clock.h"
#include "app/screens/visuals/painted_visuals.h"
#include "app/shell/app_root.h"

#include "app/core/service_locator.h"
#include "qml_harness.h"
#include "test_env.h"

#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

// No included header declares these registration functions of the QML modules, so they are
// declared here; the animated tests call them before loading any view.
extern void qml_register_types_Plenvik_Core();
extern void qml_register_types_Plenvik_Shell();
extern void qml_register_types_Plenvik_Screens();

namespace {

constexpr double kPi = std::numbers::pi;

// A QImage created by size has undefined pixels, so without the fill the alpha checks below would
// read random values.
QImage blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// The threshold of 128 leaves out faint antialiased edges, and the point is rounded to the nearest
// pixel. anythingPainted() is the strict counterpart, where the slightest alpha counts.
bool painted(const QImage& image, QPointF p) { return qAlpha(image.pixel(p.toPoint())) > 128; }
bool anythingPainted(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y))) return true;
  return false;
}

TEST(PaintersTest, DashSweepsAndWhereTheDashesFall) {
  // With 12 dashes a step is 0.5236 rad, so a dash of 0.1418 leaves a gap of 0.3818. With 30
  // dashes the step is 0.2094 and the sweep is negative: the dash runs backwards and leaves just
  // 0.0141 before the round caps.
  EXPECT_NEAR(app::dashedRingSweep(12), 0.1418, 1e-3);
  EXPECT_NEAR(app::dashedRingSweep(30), -0.1953, 1e-3);

  struct Case {
    int dashes;
    double rotation;
  };
  for (const Case c : {Case{12, 0}, Case{12, 1.0}, Case{30, 0}, Case{30, -2.0}}) {
    QImage image = blank(200, 200);
    QPainter painter(&image);
    app::paintDashedRing(painter, QSizeF(200, 200), Qt::red, 6, c.rotation, c.dashes);
    painter.end();
    const double sweep = app::dashedRingSweep(c.dashes);
    const double r = 100 - 3;  // inset by half the stroke
    for (int i = 0; i < c.dashes; ++i) {
      // The middle of each dash is painted; the middle of each gap is not (clockwise angles,
      // y down, as the painter counts them).
      const double start = 2 * kPi * i / c.dashes + c.rotation;
      // For 12 dashes without rotation, dash 0 starts at 0, so its middle is at 0.0709 and the
      // middle of its gap at 0.3327. A negative sweep puts the middle before the start.
      const double mid = start + sweep / 2;
      // With many dashes each one runs back from its start and the round caps close the gaps.
      const double gap = start + sweep + (2 * kPi / c.dashes - sweep) / 2;
      // Both points lie one pixel inside the centre line, at radius 96 of a stroke that covers 94
      // to 100.
      const QPointF dash(100 + (r - 1) * std::cos(mid), 100 + (r - 1) * std::sin(mid));
      const QPointF hole(100 + (r - 1) * std::cos(gap), 100 + (r - 1) * std::sin(gap));
      EXPECT_TRUE(painted(image, dash)) << c.dashes << " dashes, dash " << i;
      // The whole stroke lies inside the box: its inner and outer parts are painted too.
      for (const double across : {-1.5, 1.5}) {
        // The radii are 95.5 and 98.5. A ring drawn on the box edge itself, at radius 100, would
        // cover 97 to 103 and fail at the inner point.
        const QPointF edge(100 + (r + across) * std::cos(mid), 100 + (r + across) * std::sin(mid));
        EXPECT_TRUE(painted(image, edge)) << c.dashes << " dashes, dash " << i << ", " << across;
      }
      if (sweep > 0) {
        EXPECT_FALSE(painted(image, hole)) << c.dashes << " dashes, gap " << i;
      }
    }
  }
}

TEST(PaintersTest, ZeroSizeBoxesPaintNothing) {
  QImage image = blank(50, 50);
  QPainter painter(&image);
  app::paintDashedRing(painter, QSizeF(0, 0), Qt::red, 6, 0, 12);
  app::paintWorldMap(painter, QSizeF(0, 0), Qt::red);
  app::paintGaugeIcon(painter, QSizeF(0, 0));
  // The glow is the case to watch: its blur and spread are not zero, yet an empty box must still
  // suppress them.
  app::paintGlow(painter, QSizeF(0, 0), QSizeF(0, 0), Qt::red, 20, 10, 150);
  painter.end();
  EXPECT_FALSE(anythingPainted(image));
}

TEST(PaintersTest, TheMapDotsFollowTheLandMask) {
  const char* mask = app::landMask();
  // The mask is a string of rows, 150 cells wide and 75 high, starting at the north, with '1' for
  // land. Everything below indexes it directly, so a wrong length has to stop the test.
  ASSERT_EQ(std::strlen(mask), 150u * 75u);
  EXPECT_GT(app::landCellCount(), 3000);
  for (int row : {0, 1, 73, 74})
    for (int column = 0; column < 150; ++column) EXPECT_EQ(mask[row * 150 + column], '0') << row;

  // At this size a cell is 10 by 10 pixels, so the centre of cell (i, j) lies at (j * 10 + 5, i *
  // 10 + 5).
  QImage image = blank(1500, 750);
  QPainter painter(&image);
  app::paintWorldMap(painter, QSizeF(1500, 750), Qt::black);
  painter.end();
  int checked = 0;
  for (int i = 0; i < 75; i += 3)
    for (int j = 0; j < 150; j += 7, ++checked)
      EXPECT_EQ(painted(image, QPointF(j * 10 + 5, i * 10 + 5)), mask[i * 150 + j] == '1')
          << i << "," << j;
  // 25 rows by 22 columns make 550 samples; the check guards against loops that ran over too
  // little.
  EXPECT_GT(checked, 500);
  // The dots have gaps between them: cell corners stay empty.
  EXPECT_FALSE(painted(image, QPointF(10, 10)));
  // Known places: central Africa and Brazil are land, the middle of the Pacific is not.
  auto cell = [&](double lat, double lon) {
    // A cell spans 2.4 degrees both ways. Latitude 0 and longitude 20 give row 37 and column 83,
    // both rounded down, so index 5633.
    return mask[static_cast<int>((90 - lat) / 2.4) * 150 + static_cast<int>((lon + 180) / 2.4)];
  };
  EXPECT_EQ(cell(0, 20), '1');
  EXPECT_EQ(cell(-10, -50), '1');
  EXPECT_EQ(cell(0, -150), '0');
}

TEST(PaintersTest, MarkerCornersAndBaseRadius) {
  const QSizeF size(300, 150);
  // The projection is linear in both directions: longitude -180 to 180 fills the width and
  // latitude 90 down to -90 the height, so the poles and the date line fall on the corners.
  EXPECT_EQ(app::markerPosition(size, 90, -180), QPointF(0, 0));
  EXPECT_EQ(app::markerPosition(size, -90, 180), QPointF(300, 150));
  EXPECT_EQ(app::markerPosition(size, 0, 0), QPointF(150, 75));
  EXPECT_DOUBLE_EQ(app::markerBaseRadius(QSizeF(300, 150)), 3.5)
      << "1.6 x 2 is below the least radius";
  // The radius is 1.6 times the width of a map cell: 1500 / 150 is 10, which gives 16, while a
  // width of 300 gives 3.2 and is raised to 3.5.
  EXPECT_DOUBLE_EQ(app::markerBaseRadius(QSizeF(1500, 750)), 16);

  QImage image = blank(300, 150);
  QPainter painter(&image);
  // Halfway through the pulse the marker must cover its centre but stay within 40 pixels of it.
  app::paintLocationMarker(painter, size, Qt::red, 0, 0, 0.5);
  painter.end();
  EXPECT_TRUE(painted(image, QPointF(150, 75)));
  EXPECT_FALSE(painted(image, QPointF(150, 75 + 40)));
}

TEST(PaintersTest, DashedLineDashesEveryEightPixels) {
  struct Case {
    int width;
    QList<int> on, off;
  };
  // A dash covers the first half of each eight pixels, so 0 to 3 and 8 to 11 are painted. Pixels 4
  // and 7 sit next to an edge and are not tested. A line narrower than one dash must still show.
  const Case cases[] = {{3, {0, 2}, {}}, {20, {0, 3, 8, 11, 16, 19}, {5, 6, 13, 14}}};
  for (const Case& c : cases) {
    QImage image = blank(c.width, 5);
    QPainter painter(&image);
    app::paintDashedLine(painter, QSizeF(c.width, 5), Qt::black);
    painter.end();
    for (int x : c.on) EXPECT_TRUE(qAlpha(image.pixel(x, 2)) > 0) << c.width << " at " << x;
    for (int x : c.off) EXPECT_EQ(qAlpha(image.pixel(x, 2)), 0) << c.width << " at " << x;
  }
}

TEST(PaintersTest, GaugeArcsAndNeedle) {
  QImage image = blank(240, 240);
  QPainter painter(&image);
  app::paintGaugeIcon(painter, QSizeF(240, 240));
  painter.end();
  const double s = 240 / 4.5;
  // Angles run clockwise because y points down: 4.45 rad is near the top, 1.7 near the bottom and
  // 0.37 at the right. With s about 53.3 the sampled radius is about 105.7.
  auto at = [&](double angle) {
    const double r = 120 - 1;  // on the stroke's inner half
    return image.pixel(QPoint(static_cast<int>(120 + (r - s / 4) * std::cos(angle)),
                              static_cast<int>(120 + (r - s / 4) * std::sin(angle))));
  };
  EXPECT_EQ(QColor(at(3.5 + 0.95)).rgb(), QColor(0xF44336).rgb());
  EXPECT_EQ(QColor(at(0.9 + 0.8)).rgb(), QColor(0x4CAF50).rgb());
  EXPECT_EQ(QColor(at(-0.18 + 0.55)).rgb(), QColor(0x2196F3).rgb());
  EXPECT_EQ(QColor(image.pixel(180, 120)).rgb(), QColor(0x2196F3).rgb()) << "the needle";
  EXPECT_EQ(qAlpha(image.pixel(120, 120 - static_cast<int>(s))), 0) << "above the needle";
}

TEST(PaintersTest, GlowIsSolidInsideAndFadesOutside) {
  QImage image = blank(220, 220);
  QPainter painter(&image);
  app::paintGlow(painter, QSizeF(220, 220), QSizeF(150, 150), QColor(0xFFF76525), 20, 10, 150);
  painter.end();
  EXPECT_EQ(qAlpha(image.pixel(110, 110)), 255);
  // The box is 75 pixels from centre to edge, so 85 is where a spread of 10 ends; colour there
  // shows that the glow reaches beyond the box.
  EXPECT_GT(qAlpha(image.pixel(110, 110 - 85)), 0) << "the spread";
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  // The image is replaced only after the first painter has ended, since a painter must not lose
  // its device while active.
  image = blank(220, 220);
  QPainter none(&image);
  app::paintGlow(none, QSizeF(220, 220), QSizeF(150, 150), Qt::transparent, 20, 10, 150);
  none.end();
  EXPECT_FALSE(anythingPainted(image));
}

class AnimatedVisualsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest can run the suite setup again in the same process, for instance when tests are
    // repeated, and the types are to be registered once.
    static bool done = false;
    if (!done) {
      qml_register_types_Plenvik_Core();
      qml_register_types_Plenvik_Shell();
      qml_register_types_Plenvik_Screens();
    }
    done = true;
  }
  void SetUp() override {
    // Services such as RootStatus outlive a single test, so they are dropped to keep a window
    // hidden in one test from affecting the next.
    app::ServiceLocator::instance().reset();
    harness_.engine().addImportPath("qrc:/qt/qml");
  }

  // The harness loads by URL, so the text goes through a file, which is closed first to flush it.
  // The window is shown because animations do not tick in a hidden one. The result is null when
  // loading fails, so callers check it.
  QQuickItem* load(const QByteArray& qml) {
    ASSERT_LOAD(dir_.isValid());
    QFile file(dir_.filePath("view.qml"));
    file.open(QIODevice::WriteOnly);
    file.write(qml);
    file.close();
    QQuickItem* root = harness_.load(QUrl::fromLocalFile(file.fileName()));
    harness_.window().show();
    return root;
  }
  // GoogleTest's own ASSERT macros return without a value and cannot be used in load(), which
  // returns a pointer. This one records the failure and lets the function go on.
  static void ASSERT_LOAD(bool ok) { EXPECT_TRUE(ok); }

  // Members are destroyed in reverse order, so the harness with its animated items goes first and
  // the virtual clock last.
  app::ScopedVirtualClock clock_;
  QTemporaryDir dir_;
  testsupport::QmlHarness harness_;
};

// A test changes the single property "word" and the bindings derive spinning, direction and dash
// count from it. "disconnecting" is the one word that reverses the spin.
constexpr const char* kRing = R"(
import QtQuick
import Plenvik.Screens
ConnectRing {
    objectName: "ring"
    property string word: "disconnected"
    size: 140
    spinning: word === "connecting" || word === "reconnecting" || word === "disconnecting"
    reverse: word === "disconnecting"
    dashCount: word === "connected" ? 30 : 12
}
)";

TEST_F(AnimatedVisualsTest, TheRingSpinsReversesAndStopsWhereItIs) {
  QQuickItem* ring = load(kRing);
  ASSERT_NE(ring, nullptr) << harness_.warningText().toStdString();
  auto* painter = ring->findChild<app::DashedRing*>("connectRingPainter");
  ASSERT_NE(painter, nullptr);
  EXPECT_FALSE(painter->ticking());
  EXPECT_DOUBLE_EQ(painter->angle(), -kPi);

  ring->setProperty("word", "connecting");
  EXPECT_TRUE(painter->spinning());
  EXPECT_TRUE(painter->ticking());
  clock_->advance(std::chrono::milliseconds(750));
  // Advancing the virtual clock moves nothing by itself; the tick has to be made by hand. A full
  // turn takes 3000 ms.
  painter->ticker().step();
  EXPECT_NEAR(painter->angle(), -kPi / 2, 1e-9) << "a quarter turn in 750 ms";

  // Connecting to disconnecting: still spinning, now backwards from the same controller value.
  ring->setProperty("word", "disconnecting");
  EXPECT_TRUE(painter->ticking());
  // Forwards the angle is -pi plus the turned part, backwards it is pi minus that part. A quarter
  // turn therefore reads -pi/2 before the change and pi/2 after it, without a tick in between.
  EXPECT_NEAR(painter->angle(), kPi / 2, 1e-9);
  clock_->advance(std::chrono::milliseconds(750));
  painter->ticker().step();
  EXPECT_NEAR(painter->angle(), 0, 1e-9);

  ring->setProperty("word", "connecting");
  // These 300 ms bring the turn from 0.5 to 0.6, so the ring stops at an angle of about 0.63,
  // which is neither its start nor a round position.
  clock_->advance(std::chrono::milliseconds(300));
  painter->ticker().step();
  const double before = painter->angle();
  ring->setProperty("word", "connected");
  EXPECT_FALSE(painter->ticking());
  EXPECT_EQ(painter->dashCount(), 30);
  clock_->advance(std::chrono::milliseconds(1000));
  painter->ticker().step();
  EXPECT_DOUBLE_EQ(painter->angle(), before) << "stopped where it was";
  EXPECT_TRUE(harness_.warnings().isEmpty()) << harness_.warningText().toStdString();
}

TEST_F(AnimatedVisualsTest, AHiddenWindowStopsTheTicksAndShowingResumesWithoutAJump) {
  QQuickItem* ring = load(kRing);
  ASSERT_NE(ring, nullptr) << harness_.warningText().toStdString();
  auto* painter = ring->findChild<app::DashedRing*>("connectRingPainter");
  ring->setProperty("word", "connecting");
  ASSERT_TRUE(painter->ticking());

  app::service<app::RootStatus>().hideSplash();
  app::service<app::RootStatus>().setWindowVisible(false);
  EXPECT_FALSE(painter->ticking()) << "the root says the window is hidden";
  const double hiddenAt = painter->angle();
  // If the hidden time counted, these 1500 ms would show as half a turn at the next step.
  clock_->advance(std::chrono::milliseconds(1500));
  app::service<app::RootStatus>().setWindowVisible(true);
  EXPECT_TRUE(painter->ticking());
  painter->ticker().step();
  EXPECT_DOUBLE_EQ(painter->angle(), hiddenAt) << "the hidden time does not count";

  // This is a second, separate condition: the root status still says visible while the window
  // itself is hidden.
  harness_.window().hide();
  EXPECT_FALSE(painter->ticking()) << "the window itself is hidden";
  const int paints = painter->paintCount();
  // Several rounds of event handling give a pending repaint the chance to arrive, so an unchanged
  // count means that none was requested.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(painter->paintCount(), paints);
  harness_.window().show();
  EXPECT_TRUE(painter->ticking());
}

TEST_F(AnimatedVisualsTest, TheMarkerPulsesOnlyWithBothCoordinates) {
  QQuickItem* root = load(R"(
import QtQuick
import Plenvik.Screens
Item {
    property alias latitude: indicator.latitude
    property alias longitude: indicator.longitude
    property alias mapColor: indicator.mapColor
    CheckIpIndicator { id: indicator; objectName: "indicator"; width: 300; latitude: 34.05 }
}
)");
  ASSERT_NE(root, nullptr) << harness_.warningText().toStdString();
  // The view sets no height; 150 follows from the width of 300 through the map's proportion of two
  // to one.
  EXPECT_EQ(harness_.item("indicator")->height(), 150);
  auto* marker = root->findChild<app::LocationMarker*>("locationMarker");
  auto* map = root->findChild<app::WorldMap*>("worldMap");
  ASSERT_NE(marker, nullptr);
  EXPECT_FALSE(marker->pulsing());
  root->setProperty("longitude", -118.24);
  EXPECT_TRUE(marker->pulsing());
  EXPECT_TRUE(marker->ticking());
  clock_->advance(std::chrono::milliseconds(900));
  marker->ticker().step();
  EXPECT_NEAR(marker->pulse(), 0.5, 1e-9);
  // An invalid QVariant takes the latitude away again, and one missing coordinate is enough to
  // stop the pulse.
  root->setProperty("latitude", QVariant());
  EXPECT_FALSE(marker->pulsing());

  // The map repaints only when its colour changes, not with the marker.
  harness_.capture();
  // The capture before this line lets outstanding paints finish, so the count is a steady base for
  // the comparisons.
  const int paints = map->paintCount();
  // The longitude is still set, so the marker is back at a new place and gets drawn while the map
  // must not be.
  root->setProperty("latitude", 10);
  harness_.capture();
  EXPECT_EQ(map->paintCount(), paints);
  root->setProperty("mapColor", QColor(Qt::blue));
  harness_.capture();
  EXPECT_EQ(map->paintCount(), paints + 1);
  harness_.savePng("app.screens", "check_ip_indicator");
}

TEST_F(AnimatedVisualsTest, TheGlowButtonTapsAndShowsItsGlow) {
  QQuickItem* root = load(R"(
import QtQuick
import Plenvik.Screens
Item {
    width: 420; height: 720
    property int taps: 0
    GlowButton {
        objectName: "glowButton"
        x: 135; y: 200
        glowColor: "#F76525"
        blurRadius: 20
        onTapped: parent.taps += 1
        ConnectRing { anchors.centerIn: parent; color: "#F76525"; size: 140; strokeWidth: 10; dashCount: 30 }
    }
}
)");
  ASSERT_NE(root, nullptr) << harness_.warningText().toStdString();
  // The click goes to an item inside GlowButton, found by object name, and must come out as the
  // button's tapped signal.
  ASSERT_TRUE(harness_.click("glowButtonTap"));
  EXPECT_EQ(root->property("taps").toInt(), 1);
  harness_.savePng("app.screens", "glow_button_connected");
  EXPECT_TRUE(harness_.warnings().isEmpty()) << harness_.warningText().toStdString();
}

}  // namespace
